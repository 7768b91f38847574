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

// Each glyph is drawn once, as a <symbol> of one hidden sprite; every use of it is a <use>.
let sprite = null;
const drawn = new Set();

function symbolId(name) {
  return `glyph-${name}`;
}

function ensureSymbol(name) {
  if (!sprite) {
    sprite = document.createElementNS(SVG_NS, 'svg');
    sprite.setAttribute('id', 'glyphs');
    sprite.setAttribute('aria-hidden', 'true');
    sprite.setAttribute('width', '0');
    sprite.setAttribute('height', '0');
    sprite.classList.add('sprite');
    document.body.prepend(sprite);
  }
  if (drawn.has(name)) return;
  drawn.add(name);
  const id = symbolId(name);
  const rows = GLYPHS[name] ?? [];
  const symbol = document.createElementNS(SVG_NS, 'symbol');
  symbol.setAttribute('id', id);
  symbol.setAttribute('viewBox', `0 0 ${rows.length ? rows[0].length : 0} ${rows.length}`);
  for (const [cell, d] of glyphPaths(rows)) {
    const path = document.createElementNS(SVG_NS, 'path');
    path.setAttribute('d', d);
    if (name === 'cat') path.style.fill = CAT_COLOURS[cell];
    symbol.append(path);
  }
  sprite.append(symbol);
}

// A glyph: its own box of columns × rows cells at `scale` CSS pixels a cell,
// crisp, hidden from assistive technology, coloured by its tone.
export function glyph(name, tone, scale = 2) {
  const svg = document.createElementNS(SVG_NS, 'svg');
  svg.setAttribute('class', 'px');
  svg.setAttribute('shape-rendering', 'crispEdges');
  svg.setAttribute('aria-hidden', 'true');
  svg.setAttribute('focusable', 'false');
  svg.append(document.createElementNS(SVG_NS, 'use'));
  setGlyph(svg, name, tone, scale);
  return svg;
}

// Points an existing glyph at another glyph, tone or scale; unchanged attributes are left alone.
export function setGlyph(svg, name, tone, scale = 2) {
  ensureSymbol(name);
  const rows = GLYPHS[name] ?? [];
  const columns = rows.length ? rows[0].length : 0;
  setAttr(svg, 'viewBox', `0 0 ${columns} ${rows.length}`);
  setAttr(svg, 'width', String(columns * scale));
  setAttr(svg, 'height', String(rows.length * scale));
  setAttr(svg, 'data-tone', tone || null);
  setAttr(svg.firstChild, 'href', `#${symbolId(name)}`);
}

export function hydrateGlyphs() {
  for (const slot of document.querySelectorAll('[data-glyph]')) {
    const scale = Number(slot.dataset.pixel) || 2;
    slot.replaceChildren(glyph(slot.dataset.glyph, slot.dataset.tone, scale));
  }
}
