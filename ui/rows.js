// The list: one row (one DOM node) per job id and per library item, kept while the job or the
// item lives and updated in place, so a press, the focus and the pointer's hover on a row
// survive the events that change it. The row menu of library rows is here too.

import { invokeCommand, saveDialog } from './bridge.js';
import { $, el, glyph, setAttr, setGlyph, setText } from './dom.js';
import { ago, fileName, length, parentName, visible } from './format.js';
import { attempt, provider, send, state } from './state.js';
import { openSettings } from './settings.js';
import { actOnFile, clearFailures, tellFailure } from './notice.js';
import { RowList } from './list.js';

// Translating and saving share the last segment: the bar has three, not four.
const STEP = { extracting: 0, transcribing: 1, translating: 2, saving: 2 };
const STAGE_LABEL = {
  extracting: 'Extracting audio',
  transcribing: 'Transcribing',
  translating: 'Translating',
  saving: 'Saving',
};
const STAGE_GLYPH = { extracting: 'wave', transcribing: 'bubble', translating: 'bubble', saving: 'check' };

const jobRows = new Map(); // job id -> Row
const itemRows = new Map(); // library item id -> Row

// ---- What a row shows ----

// Everything a row draws, as plain values; `actions` are [kind, text, glyph, command] entries
// whose command is looked up on the row's current record at click time.
function jobLook(job) {
  const status = job.status ?? {};
  const name = fileName(job.videoPath);
  if (status.kind === 'queued') {
    const detail = job.fromWatch ? `Up next · from ${parentName(job.videoPath)}` : 'Up next';
    return { icon: 'hourglass', tone: 'muted', name, detail, bar: null, actions: [['glyph', 'Remove from queue', 'close', 'cancel']] };
  }
  if (status.kind === 'working') {
    const label = STAGE_LABEL[status.stage] ?? String(status.stage);
    const fraction = typeof status.fraction === 'number' ? status.fraction : null;
    const detail =
      fraction !== null && status.stage !== 'saving' ? `${label} · ${Math.floor(fraction * 100)}%` : `${label}…`;
    return {
      icon: STAGE_GLYPH[status.stage] ?? 'hourglass',
      tone: 'accent',
      name,
      detail,
      bar: stageFills(status.stage, fraction),
      actions: [['glyph', 'Stop', 'close', 'cancel']],
    };
  }
  // Failed, and any kind this page does not know.
  let action;
  if (status.keyNeeded !== null && status.keyNeeded !== undefined) action = ['small', 'Add key', null, 'add-key'];
  else if (status.alreadySubtitled) action = ['small', 'Replace', null, 'replace'];
  else action = ['small', 'Try again', null, 'retry'];
  return {
    icon: status.alreadySubtitled ? 'bubble' : 'alert',
    tone: status.alreadySubtitled ? 'muted' : 'warn',
    name,
    detail: failedDetail(status),
    bar: null,
    actions: [action, ['glyph', 'Dismiss', 'close', 'cancel']],
  };
}

function failedDetail(status) {
  if (status.alreadySubtitled) return 'This video already has subtitles.';
  const needed = provider(status.keyNeeded);
  if (needed) {
    return needed.hasKey ? `${needed.name} didn't accept your API key.` : `Add your ${needed.name} API key to continue.`;
  }
  return `${status.message ?? ''}. Finished steps are saved.`;
}

// Fill widths of the three segments, and which one pulses.
function stageFills(stage, fraction) {
  const step = STEP[stage] ?? 0;
  return [0, 1, 2].map((i) => {
    let percent = 0;
    if (i < step) percent = 100;
    else if (i === step) percent = fraction === null ? 100 : fraction * 100;
    return { width: `${percent}%`, pulsing: i === step && fraction === null };
  });
}

function itemLook(item) {
  return {
    icon: 'check',
    tone: 'ok',
    name: fileName(item.videoPath),
    detail: `${length(item.durationSecs)} · ${ago(item.createdAt)}`,
    bar: null,
    actions: [['glyph', 'Show in folder', 'folder', 'reveal']],
  };
}

const COMMANDS = {
  cancel: (job) => send('cancel', { id: job.id }),
  retry: (job) => send('retry', { id: job.id, replace: false }),
  replace: (job) => send('retry', { id: job.id, replace: true }),
  'add-key': (job) => openSettings('services', job.status.keyNeeded ?? null),
  reveal: (item) => actOnFile('reveal', { path: item.srtPath }),
};

// ---- One row ----

// The list listens once for all its rows; each row's node finds its Row here.
const rowOf = new WeakMap(); // row node -> Row

class Row {
  // `from`: a drawn row node to start as a copy of (its glyphs, buttons and texts), which costs
  // a fraction of building and drawing the nodes one by one; the first draw then changes only
  // what differs.
  constructor(record, library = false, from = null) {
    this.record = record;
    this.library = library;
    this.bar = null;
    if (from) {
      this.node = from.cloneNode(true);
      const [iconBox, body, actions] = this.node.children;
      this.icon = iconBox.firstChild;
      this.body = body;
      [this.titleBox, this.detailBox] = body.children;
      this.title = this.titleBox.firstChild;
      this.detail = this.detailBox.firstChild;
      this.actions = actions;
      if (body.children[2]) this.bar = body.children[2];
    } else {
      this.icon = glyph('hourglass', 'muted', 2.5);
      // Names are isolated from the text around them and show their bidirectional controls.
      this.title = el('bdi');
      this.titleBox = el('div', { class: 'row-title' }, this.title);
      this.detail = el('bdi');
      this.detailBox = el('div', { class: 'row-detail' }, this.detail);
      this.body = el('div', { class: 'row-body' }, this.titleBox, this.detailBox);
      this.actions = el('div', { class: 'row-actions' });
      this.node = el(
        'div',
        { class: 'row', role: 'listitem' },
        el('div', { class: 'row-icon' }, this.icon),
        this.body,
        this.actions,
      );
    }
    rowOf.set(this.node, this);
  }

  draw(look) {
    setGlyph(this.icon, look.icon, look.tone, 2.5);
    const name = visible(look.name);
    setText(this.title, name);
    setAttr(this.titleBox, 'title', name);
    setText(this.detail, visible(look.detail));
    this.drawBar(look.bar);
    this.drawActions(look.actions);
  }

  // The segments stay while the job works, so a new fill eases from the width drawn before.
  drawBar(fills) {
    if (!fills) {
      if (this.bar) this.bar.remove();
      this.bar = null;
      return;
    }
    if (!this.bar) {
      this.bar = el('div', { class: 'stages' }, [0, 1, 2].map(() => el('div', { class: 'stage' }, el('div'))));
      this.body.append(this.bar);
    }
    fills.forEach(({ width, pulsing }, i) => {
      const segment = this.bar.children[i];
      segment.classList.toggle('pulsing', pulsing);
      if (segment.firstChild.style.width !== width) segment.firstChild.style.width = width;
    });
  }

  // A button of the same kind and glyph is kept and relabelled, so a press on it survives.
  drawActions(actions) {
    const buttons = [...this.actions.children];
    actions.forEach(([kind, text, glyphName, command], i) => {
      let button = buttons[i];
      if (!button || button.dataset.kind !== kind || button.dataset.glyph !== (glyphName ?? '')) {
        const fresh = actionButton(kind, glyphName);
        if (button) button.replaceWith(fresh);
        else this.actions.append(fresh);
        button = fresh;
      }
      button.dataset.command = command;
      if (kind === 'glyph') {
        setAttr(button, 'title', text);
        setAttr(button, 'aria-label', text);
      } else {
        setText(button, text);
      }
    });
    for (const extra of buttons.slice(actions.length)) extra.remove();
  }
}

function actionButton(kind, glyphName) {
  const button =
    kind === 'glyph'
      ? el('button', { type: 'button', class: 'glyph' }, glyph(glyphName, 'muted'))
      : el('button', { type: 'button', class: 'pixel compact' });
  button.dataset.kind = kind;
  button.dataset.glyph = glyphName ?? '';
  return button;
}

// Every library row draws the same glyphs and button: each new one starts as a copy of the
// first one drawn, and takes its own texts. Job rows likewise, from the first job row drawn
// (most of a large queue is "Up next"); a copy redraws only what its own job shows otherwise.
let libraryTemplate = null;
let jobTemplate = null;

function jobRow(job) {
  if (!jobTemplate) {
    const first = new Row(job);
    first.draw(jobLook(job));
    jobTemplate = first.node;
  }
  return new Row(job, false, jobTemplate);
}

function libraryRow(item) {
  if (!libraryTemplate) {
    const first = new Row(item, true);
    first.draw(itemLook(item));
    libraryTemplate = first.node;
  }
  return new Row(item, true, libraryTemplate);
}

function rowAt(target) {
  const node = target instanceof Element ? target.closest('#queue .row') : null;
  return node ? rowOf.get(node) : undefined;
}

// A button's command is looked up on its row's current record at click time.
function wireQueue(queue) {
  queue.addEventListener('click', (event) => {
    const button = event.target instanceof Element ? event.target.closest('button[data-command]') : null;
    const row = button ? rowAt(button) : undefined;
    if (row) COMMANDS[button.dataset.command]?.(row.record);
  });
  queue.addEventListener('dblclick', (event) => {
    const row = rowAt(event.target);
    if (row?.library) actOnFile('open_file', { path: row.record.srtPath });
  });
  queue.addEventListener('contextmenu', (event) => {
    const row = rowAt(event.target);
    if (!row?.library) return;
    event.preventDefault();
    showMenu(event.clientX, event.clientY, row.record);
  });
}

wireQueue($('queue'));
const list = new RowList($('queue'), $('main'));
// Where the job rows end and the library rows begin: a row for a newly queued job goes before
// it, without looking for the last job row among all those before it.
const jobsEnd = document.createElement('div');
jobsEnd.hidden = true;
jobsEnd.setAttribute('role', 'none');
list.insertBefore(jobsEnd, null);

// ---- The whole list ----

function showEmpty() {
  const empty = state.jobs.size === 0 && state.subtitles.length === 0;
  $('empty').hidden = !empty;
  if ($('queue').hidden !== empty) {
    $('queue').hidden = empty;
    list.placeSoon();
  }
}

// Rows are made after the window's first frame, then in slices with a task between them, so
// input and frames come in between and none waits on more than a slice. The next slice is the
// next task, not the next frame: on a busy machine frames come far apart, and rows would wait
// on them with the page idle. Without a GPU a frame after a change costs about as much as a
// short slice, so a slice of about a frame and a half fills the list as fast as one long task
// would, while a press still waits no more than a slice and a frame.
//
// An answer is reconciled with the rows once, in the task it comes in (a map lookup a record);
// what that leaves to do, the rows to make and the rows to draw again, is a list in the
// list's order that the slices work through, so no slice's script costs more for the rows
// before it. A slice places the list's blocks (list.js) and lays out what it changed before it
// ends, so its rows are hit-testable as soon as they are in the list, and counts that layout in
// its time (estimated from the slices before it); the layout walks the list's blocks and the
// rows of the blocks near the view, not every row.
const SLICE_MS = 24;
// Rows per slice whatever the clock says: it ticks in whole milliseconds here.
const SLICE_AT_LEAST = 8;
let layoutPerRow = 0.25; // ms, as the last slices took

let painted = false;
let pendingPass = null;
// What the last reconcile left to do, in list order: [rows, record, look, row or null (to
// make), the node a new row goes before (null: the end)]; `done` of them are done. Rows of jobs
// queued since go at its end, before `jobsEnd`, so those of a large drop are made in slices too.
let work = [];
let done = 0;
// Job id -> its entry in `work` while its row is still to be made: a change of the job before
// then goes into the entry, and a removal takes it out.
const waitingJobs = new Map();
let whenBuilt = [];

// A frame, then a task: the frame is painted before the first rows are made. A hidden window
// draws no frames; its rows are made all the same.
function afterFrame() {
  return new Promise((resolve) => {
    requestAnimationFrame(() => setTimeout(resolve, 0));
    if (document.visibilityState === 'hidden') setTimeout(resolve, 100);
  });
}

// The next task, without the clamp that nested timeouts get.
const slices = new MessageChannel();
let sliceDone = null;
slices.port1.onmessage = () => sliceDone?.();
function nextTask() {
  return new Promise((resolve) => {
    sliceDone = resolve;
    slices.port2.postMessage(null);
  });
}

function passLater() {
  pendingPass ??= (painted ? nextTask() : afterFrame()).then(() => {
    const first = !painted;
    painted = true;
    pendingPass = null;
    if (first) reconcileAll();
    slice();
  });
}

function allDone() {
  return painted && done === work.length && !pendingPass;
}

// Resolves once every job and library item of the state has its row.
export function queueBuilt() {
  return allDone() ? Promise.resolve() : new Promise((resolve) => whenBuilt.push(resolve));
}

// Brings the rows in line with the state: rows of gone records leave at once, the rows left
// are put in order (moving only those out of place), and new rows are made and every row draws
// its record (only what changed is touched) over the slices that follow.
export function renderQueue() {
  showEmpty();
  if (!painted) {
    passLater();
    return;
  }
  reconcileAll();
  slice();
}

function reconcileAll() {
  const queue = $('queue');
  const focused = queue.contains(document.activeElement) ? document.activeElement : null;
  const order = [];
  const next = [];
  reconcile(jobRows, state.jobs.values(), jobLook, order, next);
  order.push(jobsEnd);
  reconcile(itemRows, state.subtitles, itemLook, order, next);
  let cursor = list.first();
  for (const node of order) {
    if (node === cursor) cursor = list.next(cursor);
    else list.insertBefore(node, cursor);
  }
  while (cursor) {
    const after = list.next(cursor);
    list.remove(cursor);
    cursor = after;
  }
  // A moved node loses the focus; it goes back to where it was.
  if (focused && focused.isConnected && document.activeElement !== focused) focused.focus({ preventScroll: true });
  // A new row goes before the first kept row after it in the list.
  waitingJobs.clear();
  for (const entry of next) {
    if (entry[3] !== null) continue;
    entry[4] = order[entry[4]] ?? null;
    if (entry[0] === jobRows) waitingJobs.set(entry[1].id, entry);
  }
  work = next;
  done = 0;
  list.place();
}

// Rows of gone records leave; a kept row takes its new record at once (a press acts on it),
// and is drawn again by a slice.
function reconcile(rows, records, look, order, next) {
  const keep = new Set();
  for (const record of records) {
    const { id } = record;
    if (keep.has(id)) continue; // one row per id
    keep.add(id);
    const row = rows.get(id);
    if (row) {
      row.record = record;
      next.push([rows, record, look, row, null]);
      order.push(row.node);
    } else {
      next.push([rows, record, look, null, order.length]);
    }
  }
  for (const [id, row] of rows) {
    if (!keep.has(id)) {
      list.remove(row.node);
      rows.delete(id);
    }
  }
}

// One slice of the work: rows made and drawn until the budget is spent, then placed and laid out.
function slice() {
  const start = performance.now();
  let count = 0;
  let made = 0;
  while (done < work.length) {
    if (count >= SLICE_AT_LEAST && performance.now() - start + made * layoutPerRow >= SLICE_MS) break;
    const entry = work[done];
    const [rows, record, look, kept, before] = entry;
    if (kept) {
      // A row that left since (its job was removed) is not drawn.
      if (rows.get(record.id) === kept && kept.record === record) kept.draw(look(record));
    } else if (rows === jobRows ? waitingJobs.get(record.id) === entry : !rows.has(record.id)) {
      if (before && !before.isConnected) {
        // The row it was to go before has left since (a removed job): the list is
        // reconciled again, and the slice goes on from there.
        reconcileAll();
        continue;
      }
      const row = rows === itemRows ? libraryRow(record) : jobRow(record);
      row.draw(look(record));
      rows.set(record.id, row);
      if (rows === jobRows) waitingJobs.delete(record.id);
      list.insertBefore(row.node, before);
      made += 1;
    }
    done += 1;
    count += 1;
  }
  if (count) layOut(made);
  if (done < work.length) {
    passLater();
  } else if (!pendingPass) {
    work = [];
    done = 0;
    const waiting = whenBuilt;
    whenBuilt = [];
    for (const resolve of waiting) resolve();
  }
}

// The slice's layout, timed for the next slices' estimate. The clock ticks in whole
// milliseconds here, so the estimate follows the last slices, not the last one alone.
function layOut(made) {
  const start = performance.now();
  list.place();
  void $('queue').offsetHeight;
  if (made) layoutPerRow = (layoutPerRow + (performance.now() - start) / made) / 2;
}

// A job's change touches only its own row. A new job's row goes after the other jobs, made by
// the next slice with the others that came meanwhile: a drop of thousands of videos is
// thousands of events, and a row made and laid out in each would lay out the list each time.
export function drawJob(job) {
  showEmpty();
  const row = jobRows.get(job.id);
  if (row) {
    row.record = job;
    row.draw(jobLook(job));
    return;
  }
  const waiting = waitingJobs.get(job.id);
  if (waiting) {
    waiting[1] = job;
    return;
  }
  // Before the first frame the first pass reconciles the whole state, this job with it.
  if (!painted) {
    passLater();
    return;
  }
  const entry = [jobRows, job, jobLook, null, jobsEnd];
  waitingJobs.set(job.id, entry);
  work.push(entry);
  passLater();
}

export function dropJob(id) {
  const row = jobRows.get(id);
  if (row) {
    list.remove(row.node);
    jobRows.delete(id);
    list.place();
  }
  waitingJobs.delete(id);
  showEmpty();
}

// ---- Save a copy, and its failure where the person acted ----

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
  const failure = await attempt(() => invokeCommand('save_copy', { from: item.srtPath, to }));
  if (failure === null) clearFailures('save_copy', [item.srtPath]);
  else tellFailure('save_copy', [item.srtPath], failure);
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
    entry('Show in folder', () => actOnFile('reveal', { path: item.srtPath })),
    entry('Open subtitles', () => actOnFile('open_file', { path: item.srtPath })),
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
