// Element and glyph helpers. Every text reaches the page through here, as a text node or an
// attribute, never as markup.

export const $ = (id) => document.getElementById(id);

// A property that is absent, null or false is skipped; "on…" becomes a listener; `class` takes
// a list; a non-text value of a property the element has is set as that property; anything else
// becomes an attribute. Children are flattened; absent, null and false ones are skipped.
export function el(tag, props, ...children) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(props ?? {})) {
    if (value === undefined || value === null || value === false) continue;
    if (name.startsWith('on')) {
      node.addEventListener(name.slice(2), value);
    } else if (name === 'class') {
      node.className = Array.isArray(value) ? value.filter(Boolean).join(' ') : value;
    } else if (typeof value !== 'string' && name in node) {
      node[name] = value;
    } else {
      node.setAttribute(name, value === true ? '' : String(value));
    }
  }
  for (const child of children.flat(Infinity)) {
    if (child === undefined || child === null || child === false) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}

// Sets a node's text only when it differs, so an unchanged row costs no layout.
export function setText(node, text) {
  if (node.textContent !== text) node.textContent = text;
}

export function setAttr(node, name, value) {
  if (value === null || value === undefined) {
    if (node.hasAttribute(name)) node.removeAttribute(name);
  } else if (node.getAttribute(name) !== value) {
    node.setAttribute(name, value);
  }
}

// ---- Pixel glyphs ----

const GLYPHS = {
  cat: [
    '.X........X.',
    'XWX......XWX',
    'XWWXXXXXXWWX',
    'XWWWWWWWWWWX',
    'XWWBWWWWBWWX',
    'XWWWWWWWWWWX',
    'XWWWWPPWWWWX',
    '.XWWWWWWWWX.',
    '..XRRRRRRX..',
    '...XXXXXX...',
  ],
  check: ['......X', '.....XX', 'X...XX.', 'XX.XX..', '.XXX...', '..X....'],
  hourglass: ['XXXXXX', 'X....X', '.X..X.', '..XX..', '.X..X.', 'X....X', 'XXXXXX'],
  alert: ['..XX..', '..XX..', '..XX..', '..XX..', '......', '..XX..'],
  close: ['X...X', '.X.X.', '..X..', '.X.X.', 'X...X'],
  folder: ['XXX.....', 'XXXXXXXX', 'X......X', 'X......X', 'X......X', 'XXXXXXXX'],
  eye: ['..XXXX..', '.X....X.', 'X..XX..X', '.X....X.', '..XXXX..'],
  key: ['.XX.....', 'X..XXXXX', 'X..X.X.X', '.XX.....'],
  wave: ['...X....', '.X.X..X.', '.X.XX.X.', 'XXXXXXXX', '.X.XX.X.', '.X.X..X.', '...X....'],
  bubble: ['XXXXXXXX', 'X......X', 'X.XXXX.X', 'X......X', 'XXXXXXXX', '.XX.....', '.X......'],
  gear: ['.X.XX.X.', 'XXXXXXXX', '.XX..XX.', 'XX....XX', 'XX....XX', '.XX..XX.', 'XXXXXXXX', '.X.XX.X.'],
};

// The cat keeps its own colours; every other glyph takes its tone from the style sheet.
const CAT_COLOURS = { X: 'var(--ink)', B: 'var(--ink)', W: 'var(--text)', P: '#f9a8b4', R: 'var(--accent)' };

const SVG_NS = 'http://www.w3.org/2000/svg';

// One path per colour: each run of filled cells in a row is one rectangle of the path.
function glyphPaths(rows) {
  const paths = new Map(); // letter (or '' for one-colour glyphs) -> path data
  rows.forEach((row, y) => {
    let x = 0;
    while (x < row.length) {
      const cell = row[x];
      if (cell === '.') {
        x += 1;
        continue;
      }
      let end = x + 1;
      while (end < row.length && row[end] === cell) end += 1;
      paths.set(cell, `${paths.get(cell) ?? ''}M${x} ${y}h${end - x}v1h${x - end}z`);
      x = end;
    }
  });
  return paths;
}

// A one-colour glyph is a box masked by its image over the current colour: each glyph's image
// is made once, as a rule of the page's glyph sheet, and every box that shows it shares it. An
// inline <svg> with a <use> costs its own shadow copy of the glyph, some 7 KiB a box, and the
// list has two boxes a row. The cat keeps its own colours, from the page's palette, so it is
// drawn as inline SVG: it shows once.
let sheet = null;
const masked = new Set();

function maskRule(name) {
  if (masked.has(name)) return;
  masked.add(name);
  if (!sheet) {
    sheet = new CSSStyleSheet();
    document.adoptedStyleSheets = [...document.adoptedStyleSheets, sheet];
  }
  const rows = GLYPHS[name] ?? [];
  const columns = rows.length ? rows[0].length : 0;
  const d = [...glyphPaths(rows).values()].join('');
  const image =
    `<svg xmlns='${SVG_NS}' viewBox='0 0 ${columns} ${rows.length}' shape-rendering='crispEdges'>` +
    `<path d='${d}'/></svg>`;
  const url = `url("data:image/svg+xml,${encodeURIComponent(image)}")`;
  sheet.insertRule(`.px[data-glyph-name="${name}"] { -webkit-mask-image: ${url}; mask-image: ${url}; }`);
}

function catGlyph(scale) {
  const rows = GLYPHS.cat;
  const svg = document.createElementNS(SVG_NS, 'svg');
  svg.setAttribute('class', 'px cat');
  svg.setAttribute('viewBox', `0 0 ${rows[0].length} ${rows.length}`);
  svg.setAttribute('width', String(rows[0].length * scale));
  svg.setAttribute('height', String(rows.length * scale));
  svg.setAttribute('shape-rendering', 'crispEdges');
  svg.setAttribute('aria-hidden', 'true');
  svg.setAttribute('focusable', 'false');
  for (const [cell, d] of glyphPaths(rows)) {
    const path = document.createElementNS(SVG_NS, 'path');
    path.setAttribute('d', d);
    path.style.fill = CAT_COLOURS[cell];
    svg.append(path);
  }
  return svg;
}

// A glyph: its own box of columns × rows cells at `scale` CSS pixels a cell,
// crisp, hidden from assistive technology, coloured by its tone.
export function glyph(name, tone, scale = 2) {
  if (name === 'cat') return catGlyph(scale);
  const box = document.createElement('span');
  box.className = 'px';
  box.setAttribute('aria-hidden', 'true');
  setGlyph(box, name, tone, scale);
  return box;
}

// Points an existing glyph at another glyph, tone or scale; what is unchanged is left alone.
export function setGlyph(box, name, tone, scale = 2) {
  maskRule(name);
  const rows = GLYPHS[name] ?? [];
  const columns = rows.length ? rows[0].length : 0;
  setAttr(box, 'data-glyph-name', name);
  setAttr(box, 'data-tone', tone || null);
  const width = `${columns * scale}px`;
  const height = `${rows.length * scale}px`;
  if (box.style.width !== width) box.style.width = width;
  if (box.style.height !== height) box.style.height = height;
}

export function hydrateGlyphs() {
  for (const slot of document.querySelectorAll('[data-glyph]')) {
    const scale = Number(slot.dataset.pixel) || 2;
    slot.replaceChildren(glyph(slot.dataset.glyph, slot.dataset.tone, scale));
  }
}
