// The page's behaviour. The native side owns every lasting state; this script mirrors
// what it needs, draws the window from it and turns clicks, drops and dialog choices into
// commands. It reaches the native side only through bridge.js.

import { invokeCommand, listenEvent, openDialog, saveDialog, onDragDrop } from './bridge.js';

// ---- Fixed tables ----

const VIDEO_EXTENSIONS = ['mp4', 'mkv', 'mov', 'avi', 'm4v', 'webm', 'ts', 'wmv', 'flv', 'mpeg', 'mpg', 'm2ts'];

// Translating and saving share the last segment: the bar has three, not four.
const STEP = { extracting: 0, transcribing: 1, translating: 2, saving: 2 };
const STAGE_LABEL = {
  extracting: 'Extracting audio',
  transcribing: 'Transcribing',
  translating: 'Translating',
  saving: 'Saving',
};
const STAGE_GLYPH = { extracting: 'wave', transcribing: 'bubble', translating: 'bubble', saving: 'check' };

const REDRAW_MS = 60000;

// Relative-time units, largest first, with their sizes in seconds.
const TIME_UNITS = [
  ['year', 31536000],
  ['month', 2592000],
  ['week', 604800],
  ['day', 86400],
  ['hour', 3600],
  ['minute', 60],
];

// ---- Page state ----

const state = {
  jobs: [],
  subtitles: [],
  providers: [],
  readiness: { ready: true, keyNeeded: null, message: '' },
  folders: [],
  settings: null,
  error: null,
};

const $ = (id) => document.getElementById(id);

// ---- Element builder ----

// Every text reaches the page through here, as a text node or an attribute, never as markup.
function el(tag, props, ...children) {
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

function glyph(name, tone, scale = 2) {
  const rows = GLYPHS[name] ?? [];
  const columns = rows.length ? rows[0].length : 0;
  const svg = document.createElementNS(SVG_NS, 'svg');
  svg.setAttribute('class', 'px');
  svg.setAttribute('viewBox', `0 0 ${columns} ${rows.length}`);
  svg.setAttribute('width', String(columns * scale));
  svg.setAttribute('height', String(rows.length * scale));
  svg.setAttribute('shape-rendering', 'crispEdges');
  svg.setAttribute('aria-hidden', 'true');
  svg.setAttribute('focusable', 'false');
  if (tone) svg.setAttribute('data-tone', tone);
  rows.forEach((row, y) => {
    [...row].forEach((cell, x) => {
      if (cell === '.') return;
      const square = document.createElementNS(SVG_NS, 'rect');
      square.setAttribute('x', String(x));
      square.setAttribute('y', String(y));
      square.setAttribute('width', '1');
      square.setAttribute('height', '1');
      if (name === 'cat') square.style.fill = CAT_COLOURS[cell];
      svg.append(square);
    });
  });
  return svg;
}

function hydrateGlyphs() {
  for (const slot of document.querySelectorAll('[data-glyph]')) {
    const scale = Number(slot.dataset.pixel) || 2;
    slot.replaceChildren(glyph(slot.dataset.glyph, slot.dataset.tone, scale));
  }
}

// ---- Lookups and texts ----

function pathPieces(path) {
  return String(path).split(/[\\/]/).filter((piece) => piece !== '');
}

function fileName(path) {
  const pieces = pathPieces(path);
  return pieces.length ? pieces[pieces.length - 1] : String(path);
}

function parentName(path) {
  const pieces = pathPieces(path);
  return pieces.length >= 2 ? pieces[pieces.length - 2] : '';
}

function provider(id) {
  return state.providers.find((entry) => entry.id === id);
}

function length(durationSecs) {
  const total = Number.isFinite(durationSecs) ? Math.round(durationSecs) : 0;
  if (total < 60) return `${total}s`;
  const hours = Math.floor(total / 3600);
  const minutes = Math.floor((total % 3600) / 60);
  return hours > 0 ? `${hours}h ${minutes}m` : `${minutes}m`;
}

function relativeFormatter() {
  try {
    return new Intl.RelativeTimeFormat(undefined, { numeric: 'auto' });
  } catch {
    // A webview whose default locale the formatter cannot take still shows English.
    return new Intl.RelativeTimeFormat('en', { numeric: 'auto' });
  }
}

const relative = relativeFormatter();

// createdAt is in whole seconds, so the clock is read in whole seconds too.
function ago(createdAt, nowSecs = Math.floor(Date.now() / 1000)) {
  const d = createdAt - nowSecs;
  for (const [unit, size] of TIME_UNITS) {
    // Math.round takes halves toward positive infinity: -1.5 minutes reads as one minute ago.
    if (size <= Math.abs(d)) return relative.format(Math.round(d / size), unit);
  }
  return 'just now';
}

function errorText(reason) {
  if (typeof reason === 'string') return reason;
  if (reason instanceof Error) return reason.message;
  return String(reason);
}

// ---- Commands ----

// Fire and forget: these answers are not shown, and a refusal changes nothing.
function send(name, args) {
  invokeCommand(name, args).catch(() => {});
}

function openUrl(url) {
  send('open_url', { url });
}

// The error store: the last failure of a save, shown at the foot of the Services tab.
async function attempt(action) {
  try {
    await action();
    state.error = null;
  } catch (reason) {
    state.error = errorText(reason);
  }
}

async function refreshProviders() {
  const [providers, readiness] = await Promise.all([invokeCommand('providers'), invokeCommand('readiness')]);
  state.providers = providers;
  state.readiness = readiness;
}

function refreshSubtitles() {
  invokeCommand('subtitles').then(
    (subtitles) => {
      state.subtitles = subtitles;
      renderQueue();
    },
    () => {},
  );
}

async function chooseVideos() {
  let picked;
  try {
    picked = await openDialog({
      title: 'Choose videos',
      multiple: true,
      directory: false,
      filters: [{ name: 'Videos', extensions: VIDEO_EXTENSIONS }],
    });
  } catch {
    return;
  }
  if (picked === null || picked === undefined) return;
  const paths = Array.isArray(picked) ? picked : [picked];
  if (paths.length) send('add', { paths });
}

async function saveCopy(item) {
  let to;
  try {
    to = await saveDialog({
      defaultPath: fileName(item.srtPath),
      filters: [{ name: 'Subtitles', extensions: ['srt'] }],
    });
  } catch {
    return;
  }
  if (to === null || to === undefined) return;
  await attempt(() => invokeCommand('save_copy', { from: item.srtPath, to }));
}

// ---- Drawing ----

function render() {
  renderSetup();
  renderQueue();
  renderFooter();
  if ($('settings').open) renderSettings();
}

function renderSetup() {
  const { readiness } = state;
  const banner = $('setup');
  if (readiness.ready) {
    banner.hidden = true;
    return;
  }
  banner.hidden = false;
  const needed = readiness.keyNeeded === null || readiness.keyNeeded === undefined ? undefined : provider(readiness.keyNeeded);
  $('setup-text').textContent = needed
    ? `Add your ${needed.name} API key to start making subtitles.`
    : readiness.message;
  const signup = $('setup-signup');
  const signupUrl = needed ? needed.signupUrl : '';
  signup.hidden = !signupUrl;
  signup.onclick = signupUrl ? () => openUrl(signupUrl) : null;
}

// Fill widths of the progress segments as last drawn, so a rebuilt bar eases from there.
let lastFills = new Map();
let pendingFills = [];

function renderQueue() {
  const empty = state.jobs.length === 0 && state.subtitles.length === 0;
  $('empty').hidden = !empty;
  const queue = $('queue');
  queue.hidden = empty;
  const previous = lastFills;
  lastFills = new Map();
  pendingFills = [];
  const rows = document.createDocumentFragment();
  for (const job of state.jobs) rows.append(jobRow(job, previous));
  for (const item of state.subtitles) rows.append(subtitleRow(item));
  queue.replaceChildren(rows);
  if (pendingFills.length) {
    void queue.offsetWidth; // start each transition from the width drawn before
    for (const [fill, width] of pendingFills) fill.style.width = width;
  }
  pendingFills = [];
}

function row(icon, tone, title, detail, bar, actions, props) {
  return el(
    'li',
    { ...props, class: 'row' },
    el('div', { class: 'row-icon' }, glyph(icon, tone, 2.5)),
    el(
      'div',
      { class: 'row-body' },
      el('div', { class: 'row-title', title }, title),
      el('div', { class: 'row-detail' }, detail),
      bar,
    ),
    el('div', { class: 'row-actions' }, actions),
  );
}

function glyphButton(title, glyphName, onclick) {
  return el('button', { type: 'button', class: 'glyph', title, 'aria-label': title, onclick }, glyph(glyphName, 'muted'));
}

function smallButton(text, onclick, prominent = false) {
  return el('button', { type: 'button', class: ['pixel', 'compact', prominent && 'prominent'], onclick }, text);
}

function jobRow(job, previousFills = new Map()) {
  const status = job.status ?? {};
  const name = fileName(job.videoPath);
  const cancel = () => send('cancel', { id: job.id });

  if (status.kind === 'queued') {
    const detail = job.fromWatch ? `Up next · from ${parentName(job.videoPath)}` : 'Up next';
    return row('hourglass', 'muted', name, detail, null, [glyphButton('Remove from queue', 'close', cancel)]);
  }

  if (status.kind === 'working') {
    const label = STAGE_LABEL[status.stage] ?? String(status.stage);
    const fraction = typeof status.fraction === 'number' ? status.fraction : null;
    const detail =
      fraction !== null && status.stage !== 'saving' ? `${label} · ${Math.floor(fraction * 100)}%` : `${label}…`;
    return row(
      STAGE_GLYPH[status.stage] ?? 'hourglass',
      'accent',
      name,
      detail,
      stageBar(job.id, status.stage, fraction, previousFills),
      [glyphButton('Stop', 'close', cancel)],
    );
  }

  // Failed, and any kind this page does not know.
  let action;
  if (status.keyNeeded !== null && status.keyNeeded !== undefined) {
    action = smallButton('Add key', () => openSettings('services'));
  } else if (status.alreadySubtitled) {
    action = smallButton('Replace', () => send('retry', { id: job.id, replace: true }));
  } else {
    action = smallButton('Try again', () => send('retry', { id: job.id, replace: false }));
  }
  return row(
    status.alreadySubtitled ? 'bubble' : 'alert',
    status.alreadySubtitled ? 'muted' : 'warn',
    name,
    failedDetail(status),
    null,
    [action, glyphButton('Dismiss', 'close', cancel)],
  );
}

function failedDetail(status) {
  if (status.alreadySubtitled) return 'This video already has subtitles.';
  const needed = status.keyNeeded === null || status.keyNeeded === undefined ? undefined : provider(status.keyNeeded);
  if (needed) {
    return needed.hasKey ? `${needed.name} didn't accept your API key.` : `Add your ${needed.name} API key to continue.`;
  }
  return `${status.message ?? ''}. Finished steps are saved.`;
}

function stageBar(jobId, stage, fraction, previousFills) {
  const step = STEP[stage] ?? 0;
  const segments = [0, 1, 2].map((i) => {
    let percent = 0;
    if (i < step) percent = 100;
    else if (i === step) percent = fraction === null ? 100 : fraction * 100;
    const width = `${percent}%`;
    const key = `${jobId}:${i}`;
    const before = previousFills.get(key);
    lastFills.set(key, width);
    const fill = el('div');
    fill.style.width = before ?? width;
    if (before !== undefined && before !== width) pendingFills.push([fill, width]);
    return el('div', { class: i === step && fraction === null ? 'stage pulsing' : 'stage' }, fill);
  });
  return el('div', { class: 'stages' }, segments);
}

function subtitleRow(item) {
  return row(
    'check',
    'ok',
    fileName(item.videoPath),
    `${length(item.durationSecs)} · ${ago(item.createdAt)}`,
    null,
    [glyphButton('Show in folder', 'folder', () => send('reveal', { path: item.srtPath }))],
    {
      ondblclick: () => send('open_file', { path: item.srtPath }),
      oncontextmenu: (event) => {
        event.preventDefault();
        showMenu(event.clientX, event.clientY, item);
      },
    },
  );
}

function renderFooter() {
  const { folders } = state;
  let summary = 'Subtitle new videos in a folder automatically';
  if (folders.length === 1) summary = `Watching ${fileName(folders[0].path)}`;
  else if (folders.length > 1) summary = `Watching ${fileName(folders[0].path)} and ${folders.length - 1} more`;
  $('watch-summary').textContent = summary;
  $('watch-edit').textContent = folders.length ? 'Edit' : 'Watch a folder…';
  $('watch-glyph').replaceChildren(glyph(folders.length ? 'eye' : 'folder', 'muted'));
}

// ---- Row menu ----

let closeOpenMenu = null;

function showMenu(x, y, item) {
  if (closeOpenMenu) closeOpenMenu();

  const entry = (text, action) =>
    el(
      'button',
      {
        type: 'button',
        role: 'menuitem',
        onclick: () => {
          dismiss();
          action();
        },
      },
      text,
    );
  const menu = el(
    'div',
    { class: 'menu', role: 'menu' },
    entry('Show in folder', () => send('reveal', { path: item.srtPath })),
    entry('Open subtitles', () => send('open_file', { path: item.srtPath })),
    entry('Save a copy…', () => saveCopy(item)),
    el('hr', { role: 'separator' }),
    entry('Remove from list', () => send('forget', { subtitleId: item.id })),
  );

  // mousedown, not pointerdown: after the right-click that opened the menu, WebKit may still
  // count that button as held and report the next press as a pointer move.
  const onPress = (event) => {
    if (!menu.contains(event.target)) dismiss();
  };
  const onKey = (event) => {
    if (event.key === 'Escape') dismiss();
  };
  function dismiss() {
    menu.remove();
    document.removeEventListener('mousedown', onPress, true);
    document.removeEventListener('keydown', onKey, true);
    if (closeOpenMenu === dismiss) closeOpenMenu = null;
  }

  document.body.append(menu);
  const left = Math.min(x, window.innerWidth - menu.offsetWidth - 8);
  const top = Math.min(y, window.innerHeight - menu.offsetHeight - 8);
  menu.style.left = `${Math.max(0, left)}px`;
  menu.style.top = `${Math.max(0, top)}px`;
  document.addEventListener('mousedown', onPress, true);
  document.addEventListener('keydown', onKey, true);
  closeOpenMenu = dismiss;
  menu.querySelector('button').focus();
}

// ---- Drag and drop, events, update ----

function onDrag({ payload }) {
  const type = payload?.type;
  document.body.classList.toggle('dropping', type === 'enter' || type === 'over');
  // The add command expands folders and keeps the videos; the page sends the drop as it came.
  if (type === 'drop' && Array.isArray(payload.paths) && payload.paths.length) send('add', { paths: payload.paths });
}

function onJobChanged({ payload }) {
  const index = state.jobs.findIndex((job) => job.id === payload.id);
  if (index >= 0) state.jobs[index] = payload;
  else state.jobs.push(payload);
  renderQueue();
}

function onJobRemoved({ payload }) {
  state.jobs = state.jobs.filter((job) => job.id !== payload);
  renderQueue();
}

function checkForUpdate() {
  invokeCommand('check_for_update').then(
    (update) => {
      if (update === null || update === undefined) return;
      $('update-text').textContent = `Tessuro ${update.version} is out.`;
      $('update-get').onclick = () => openUrl(update.url);
      $('update').hidden = false;
    },
    () => {},
  );
}

// ---- Start ----

function listen(name, handler) {
  Promise.resolve(listenEvent(name, handler)).catch(() => {});
}

function wire() {
  hydrateGlyphs();

  $('add-video').addEventListener('click', chooseVideos);
  $('choose-video').addEventListener('click', chooseVideos);
  $('open-settings').addEventListener('click', () => openSettings('services'));
  $('setup-add').addEventListener('click', () => openSettings('services'));
  $('watch-edit').addEventListener('click', () => openSettings('folders'));
  $('close-settings').addEventListener('click', closeSettings);
  $('tab-services').addEventListener('click', () => openSettings('services'));
  $('tab-folders').addEventListener('click', () => openSettings('folders'));
  $('settings').addEventListener('click', (event) => {
    if (event.target === event.currentTarget) closeSettings();
  });

  Promise.resolve(onDragDrop(onDrag)).catch(() => {});

  listen('job-changed', onJobChanged);
  listen('job-removed', onJobRemoved);
  listen('library-changed', refreshSubtitles);

  setInterval(renderQueue, REDRAW_MS);
}

async function load() {
  const [jobs, subtitles, folders, settings] = await Promise.all([
    invokeCommand('jobs'),
    invokeCommand('subtitles'),
    invokeCommand('watched_folders'),
    invokeCommand('settings'),
  ]);
  state.jobs = jobs;
  state.subtitles = subtitles;
  state.folders = folders;
  state.settings = settings;
  await refreshProviders();
  render();
}

// ---- Settings dialog ----
//
// Every edit is sent at once as a whole record and read back after it, success or not, so the
// dialog has no OK button and closing it needs no step of its own.

let settingsTab = 'services';

function openSettings(tab) {
  // The panes are drawn from the settings: without them the dialog does not open.
  if (state.settings === null) return;
  settingsTab = tab;
  renderSettings();
  const dialog = $('settings');
  if (!dialog.open) dialog.showModal();
}

function closeSettings() {
  $('settings').close();
}

function renderSettings() {
  for (const tab of ['services', 'folders']) {
    $(`tab-${tab}`).setAttribute('aria-selected', String(tab === settingsTab));
    $(`pane-${tab}`).hidden = tab !== settingsTab;
  }
  if (settingsTab === 'services') renderServices();
  else renderFolders();
}

// After a change of settings or keys: what the services can do now, then the whole window.
async function rereadServices() {
  try {
    await refreshProviders();
  } catch {
    return; // the page keeps its old copies
  }
  render();
}

async function saveSettings() {
  await attempt(() => invokeCommand('save_settings', { settings: state.settings }));
  await rereadServices();
}

// ---- Field building blocks ----

function field(name, control, help) {
  return el('label', { class: 'field' }, el('span', { class: 'field-label' }, name), control, help && el('small', {}, help));
}

function textInput(key, placeholder) {
  return el('input', {
    type: 'text',
    value: state.settings[key] ?? '',
    placeholder,
    spellcheck: 'false',
    autocomplete: 'off',
    onchange: (event) => {
      state.settings[key] = event.target.value.trim();
      saveSettings();
    },
  });
}

function select(key, choices, followUp) {
  const current = state.settings[key];
  return el(
    'select',
    {
      onchange: (event) => {
        state.settings[key] = event.target.value;
        if (followUp) followUp();
        saveSettings();
      },
    },
    choices.map(([value, label]) => el('option', { value, selected: value === current }, label)),
  );
}

function checkbox(text, checked, onchange) {
  return el('label', { class: 'check' }, el('input', { type: 'checkbox', checked, onchange }), text);
}

// ---- Key rows ----

function keyRow(p) {
  const label = p.id === 'custom' ? 'API key (optional)' : `${p.name} API key`;

  if (p.hasKey && !keyRow.replacing.has(p.id)) {
    const replace = () => {
      keyRow.replacing.add(p.id);
      renderSettings();
    };
    return el(
      'div',
      { class: 'field' },
      el('span', { class: 'field-label' }, label),
      el(
        'div',
        { class: 'inline' },
        el('span', { class: 'saved' }, glyph('check', 'ok'), 'Saved'),
        el('button', { type: 'button', class: 'link', onclick: replace }, 'Replace…'),
      ),
    );
  }

  // A service that needs no key and has none (the local server) shows nothing.
  if (!p.needsKey && p.id !== 'custom') return null;

  const input = el('input', {
    type: 'password',
    placeholder: 'Paste your key',
    autocomplete: 'off',
    spellcheck: 'false',
    'aria-label': label,
    onkeydown: (event) => {
      if (event.key !== 'Enter') return;
      event.preventDefault();
      saveKey(p, input);
    },
  });
  const links = [];
  if (p.signupUrl) {
    links.push(
      el('button', { type: 'button', class: 'link', onclick: () => openUrl(p.signupUrl) }, `New to ${p.name}? Create an account`),
      el('small', {}, 'Tessuro earns a commission if you sign up through this link.'),
    );
  }
  if (p.keyUrl) {
    const text = p.signupUrl ? 'Already have an account? Find your key' : `Get a key from ${p.name}`;
    links.push(el('button', { type: 'button', class: 'link', onclick: () => openUrl(p.keyUrl) }, text));
  }
  return el(
    'div',
    { class: 'field' },
    el('span', { class: 'field-label' }, label),
    el('div', { class: 'inline' }, input, smallButton('Save', () => saveKey(p, input), true)),
    links,
  );
}

// Identifiers whose saved key the user asked to replace; kept while the page lives.
keyRow.replacing = new Set();

async function saveKey(p, input) {
  const key = input.value.trim();
  // A blank key would delete the stored one on the native side: the page never sends it.
  if (key === '') return;
  input.value = '';
  keyRow.replacing.delete(p.id);
  await attempt(() => invokeCommand('set_key', { provider: p.id, key }));
  await rereadServices();
}

// ---- Services pane ----

function renderServices() {
  const s = state.settings;
  const t = provider(s.transcribeProvider);
  const r = provider(s.translateProvider);
  const f = provider(s.fallbackProvider);
  const same = (a, b) => a !== undefined && b !== undefined && a.id === b.id;
  const translating = state.providers.filter((entry) => entry.translates);
  const customInUse = [s.transcribeProvider, s.translateProvider, s.fallbackProvider].includes('custom');

  const transcription = el(
    'fieldset',
    {},
    el('legend', {}, 'Transcription'),
    field('Service', el('output', {}, t ? t.name : s.transcribeProvider)),
    field('Spoken language', textInput('language', 'ja'), 'The language code of the speech, such as ja, ko or zh'),
    t && keyRow(t),
    el('small', {}, `Audio is extracted on this computer and sent to ${t ? t.name : 'the service'}, using your own account.`),
  );

  const serviceChoices = [['none', 'Off'], ...translating.map((entry) => [entry.id, entry.name])];
  const translation = el(
    'fieldset',
    {},
    el('legend', {}, 'Translation'),
    // Another service's model means nothing to the new one.
    field('Service', select('translateProvider', serviceChoices, () => (s.translateModel = ''))),
    r && [
      field('Model', textInput('translateModel', r.translateModel || 'Required'), "Leave empty to use the service's usual model"),
      field('Translate into', textInput('targetLanguage', 'English')),
      !same(r, t) && keyRow(r),
      field(
        'If that fails',
        select('fallbackProvider', [
          ['', 'Stop'],
          ...translating.filter((entry) => entry.id !== r.id).map((entry) => [entry.id, `Use ${entry.name}`]),
        ]),
        'A second service to use when the first rejects your account or runs out of credit',
      ),
      // A fallback equal to the chosen service is ignored, and its key row is already above.
      f && !same(f, t) && !same(f, r) && keyRow(f),
    ],
  );

  const custom =
    customInUse &&
    el(
      'fieldset',
      {},
      el('legend', {}, 'Custom server'),
      field('Address', textInput('customUrl', 'http://localhost:8080/v1'), 'The base address of an OpenAI-compatible server'),
    );

  const keepOriginal = checkbox('Also save subtitles in the spoken language', s.keepOriginal, (event) => {
    s.keepOriginal = event.target.checked;
    saveSettings();
  });

  const error = state.error !== null && el('p', { class: 'error', role: 'alert' }, state.error);
  $('pane-services').replaceChildren(...[transcription, translation, custom, keepOriginal, error].filter(Boolean));
}

// ---- Watch folders pane ----

function renderFolders() {
  const { folders } = state;
  $('pane-folders').replaceChildren(
    folders.length === 0 ? el('p', { class: 'muted' }, 'No folders yet') : el('ul', { class: 'folders' }, folders.map(folderCard)),
    el('button', { type: 'button', class: 'pixel', onclick: addFolder }, 'Add folder…'),
    el('small', {}, 'New videos in these folders get subtitles automatically while Tessuro is open.'),
  );
}

function folderCard(folder) {
  const name = fileName(folder.path);
  const remove = () => sendFolders(state.folders.filter((entry) => entry.path !== folder.path));
  const toggle = (key) => (event) => {
    const on = event.target.checked;
    sendFolders(state.folders.map((entry) => (entry.path === folder.path ? { ...entry, [key]: on } : entry)));
  };
  return el(
    'li',
    { class: 'folder' },
    el(
      'div',
      { class: 'inline' },
      glyph('folder', 'muted'),
      el('strong', { class: 'ellipsis grow', title: folder.path }, name),
      el('button', { type: 'button', class: 'link', 'aria-label': `Stop watching ${name}`, onclick: remove }, 'Remove'),
    ),
    checkbox('Include videos already in the folder', folder.includeExisting, toggle('includeExisting')),
    checkbox('Only files named with a product code, like ABC-123', folder.javOnly, toggle('javOnly')),
  );
}

// The whole list goes, each folder with exactly the three members the command reads; then the
// list the native side keeps is read back, so a refused change shows as no change.
async function sendFolders(list) {
  const folders = list.map(({ path, includeExisting, javOnly }) => ({ path, includeExisting, javOnly }));
  await attempt(() => invokeCommand('set_watched_folders', { folders }));
  let read;
  try {
    read = await invokeCommand('watched_folders');
  } catch {
    return;
  }
  state.folders = read;
  render();
}

async function addFolder() {
  let picked;
  try {
    picked = await openDialog({ title: 'Watch a folder', multiple: true, directory: true });
  } catch {
    return;
  }
  if (picked === null || picked === undefined) return;
  const list = [...state.folders];
  for (const path of Array.isArray(picked) ? picked : [picked]) {
    if (!list.some((entry) => entry.path === path)) list.push({ path, includeExisting: false, javOnly: false });
  }
  // Sent also when nothing was new: the read-back shows the list as the native side keeps it.
  await sendFolders(list);
}

wire();
load().then(checkForUpdate, () => {});
