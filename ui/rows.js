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
    this.drawn = null; // the look the nodes show, once drawn
    if (from) {
      this.drawn = rowOf.get(from).drawn;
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

  // Only what differs from the look drawn before is touched: the values are compared, not
  // read back from the nodes (a copy of a row starts with the look of the row it copies).
  draw(look) {
    const was = this.drawn;
    this.drawn = look;
    if (!was || was.icon !== look.icon || was.tone !== look.tone) setGlyph(this.icon, look.icon, look.tone, 2.5);
    if (!was || was.name !== look.name) {
      const name = visible(look.name);
      setText(this.title, name);
      setAttr(this.titleBox, 'title', name);
    }
    if (!was || was.detail !== look.detail) setText(this.detail, visible(look.detail));
    if (!was || !sameBar(was.bar, look.bar)) this.drawBar(look.bar);
    if (!was || !sameActions(was.actions, look.actions)) this.drawActions(look.actions);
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

function sameBar(a, b) {
  if (!a || !b) return a === b;
  return a.length === b.length && a.every((fill, i) => fill.width === b[i].width && fill.pulsing === b[i].pulsing);
}

function sameActions(a, b) {
  return a.length === b.length && a.every((action, i) => action.every((part, j) => part === b[i][j]));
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
// first one drawn, and takes its own texts. Job rows start as a copy of a row of an "Up next"
// job of no name, made for it and never shown: most of a large queue is "Up next", and a copy
// of a drawn row would carry what its job showed (a working job's bar, taken away again from
// each copy).
let libraryTemplate = null;
let jobTemplate = null;

function jobRow(job) {
  if (!jobTemplate) {
    const blank = new Row(null);
    blank.draw(jobLook({ videoPath: '', status: { kind: 'queued' } }));
    jobTemplate = blank.node;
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
  const items = intake ? intake.records.length : state.subtitles.length;
  const empty = state.jobs.size === 0 && items === 0 && itemRows.size === 0;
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
// The jobs are reconciled with their rows at once (a map lookup a record); what that leaves to
// do, the rows to make and the rows to draw again, is a list in the list's order that the
// slices work through, so no slice's script costs more for the rows before it. The library,
// some 37,000 items at most, comes in parts (bridge.js) and is taken in by the slices too,
// record by record (see "The library's rows" below), so no task holds the whole list. A slice
// places the list's blocks (list.js) and lays out what it changed before it ends, so its rows
// are hit-testable as soon as they are in the list, and counts that layout in its time
// (estimated from the slices before it); the layout walks the list's blocks and the rows of
// the blocks near the view, not every row.
const SLICE_MS = 24;
// Rows per slice whatever the clock says: it ticks in whole milliseconds here.
const SLICE_AT_LEAST = 8;
let layoutPerRow = 0.25; // ms, as the last slices took

let painted = false;
let pendingPass = null;
// What the last reconcile of the jobs left to do, in list order: [rows, record, look, row or
// null (to make), the node a new row goes before]; `done` of them are done. Rows of jobs queued
// since go at its end, before `jobsEnd`, so those of a large drop are made in slices too.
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
    if (first) {
      reconcileAll();
      if (!intake) drawLibraryAgain();
    }
    slice();
  });
}

function allDone() {
  return painted && done === work.length && !pendingPass && !intake;
}

// Resolves once every job and library item of the state has its row.
export function queueBuilt() {
  return allDone() ? Promise.resolve() : new Promise((resolve) => whenBuilt.push(resolve));
}

// Brings the rows in line with the state: rows of gone jobs leave at once, the job rows left
// are put in order (moving only those out of place), and new rows are made and every row draws
// its record (only what changed is touched) over the slices that follow; the library's rows
// are drawn again from the list the page holds, unless a list is being taken in.
export function renderQueue() {
  showEmpty();
  if (!painted) {
    passLater();
    return;
  }
  reconcileAll();
  if (!intake) drawLibraryAgain();
  slice();
}

function reconcileAll() {
  const queue = $('queue');
  const focused = queue.contains(document.activeElement) ? document.activeElement : null;
  const order = [];
  const next = [];
  reconcile(jobRows, state.jobs.values(), jobLook, order, next);
  order.push(jobsEnd);
  let cursor = list.first();
  for (const node of order) {
    if (node === cursor) cursor = list.next(cursor);
    else list.insertBefore(node, cursor);
  }
  // The library's rows come after every job's.
  while (cursor && !rowOf.get(cursor)?.library) {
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
    entry[4] = order[entry[4]] ?? jobsEnd;
    waitingJobs.set(entry[1].id, entry);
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
  const spent = () => count >= SLICE_AT_LEAST && performance.now() - start + made * layoutPerRow >= SLICE_MS;
  while (done < work.length) {
    if (spent()) break;
    const entry = work[done];
    const [rows, record, look, kept, before] = entry;
    if (kept) {
      // A row that left since (its job was removed) is not drawn.
      if (rows.get(record.id) === kept && kept.record === record) kept.draw(look(record));
    } else if (waitingJobs.get(record.id) === entry) {
      if (before && !before.isConnected) {
        // The row it was to go before has left since (a removed job): the list is
        // reconciled again, and the slice goes on from there.
        reconcileAll();
        continue;
      }
      const row = jobRow(record);
      row.draw(look(record));
      rows.set(record.id, row);
      if (rows === jobRows) waitingJobs.delete(record.id);
      list.insertBefore(row.node, before);
      made += 1;
    }
    done += 1;
    count += 1;
  }
  while (intake && !spent()) {
    const step = intake.step();
    if (step === IDLE) break;
    if (step === MADE) made += 1;
    count += 1;
  }
  if (count) layOut(made);
  if (intake?.complete && !intake.busy()) {
    intake = null;
    showEmpty();
  }
  if (done < work.length || intake?.busy()) {
    passLater();
  } else if (!pendingPass && !intake) {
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

// ---- The library's rows ----
//
// A list of the library is taken in record by record, in its order, as its parts come: each
// record's row is claimed (kept in place, or moved, or marked to make), then, once the whole
// list is in and claimed, the rows no record claimed leave, and the slices make the new rows
// and draw the kept ones again. Claiming walks the rows once with a cursor: the first row not
// yet claimed. A row at the cursor is kept where it is; a row further on is reached by passing
// over the rows before it (set aside: gone, or claimed later), unless the cursor's own record
// is among those received and not yet claimed, in which case the row moved up and is put at
// the cursor. So a forgotten item, or a new one at the top, moves no row, and the rows a press
// or the pointer is on stay the same nodes. The rows left unclaimed go in one step, whole
// blocks at a time.

const IDLE = 0; // nothing to do before more of the list comes
const DONE = 1;
const MADE = 2;

let intake = null; // the list being taken in

class Intake {
  constructor() {
    this.records = []; // received, in order
    this.claimed = 0; // of `records`
    this.ahead = new Map(); // id -> records received and not yet claimed
    this.seen = new Set(); // ids claimed
    this.cursor = undefined; // the first library row not yet claimed (undefined: not begun)
    this.aside = new Set(); // rows passed over, not claimed since
    this.last = null; // the id of the last record claimed
    this.complete = false;
    this.keepUnclaimed = false; // an unfinished list: no row leaves for want of its record
    this.swept = false;
    this.work = []; // [record, kept row or null (to make), the id of the record before it]
    this.done = 0;
  }

  add(records) {
    if (intake !== this || this.complete) return;
    for (const record of records) {
      this.records.push(record);
      this.ahead.set(record.id, (this.ahead.get(record.id) ?? 0) + 1);
    }
    showEmpty();
    passLater();
  }

  // The whole list is in; `taken`: false when it could not be had whole (its rows all stay).
  end(taken = true) {
    if (intake !== this) return;
    this.complete = true;
    this.keepUnclaimed = !taken;
    showEmpty();
    passLater();
  }

  busy() {
    return this.claimed < this.records.length || (this.complete && !this.swept) || this.done < this.work.length;
  }

  // One record claimed, the rows no record claimed let go, or one row made or drawn.
  step() {
    if (this.cursor === undefined) this.cursor = libraryHead();
    if (this.claimed < this.records.length) {
      this.claimNext();
      return DONE;
    }
    if (this.complete && !this.swept) {
      this.sweep();
      return DONE;
    }
    if (this.done < this.work.length) return this.drawNext();
    return IDLE;
  }

  claimNext() {
    const record = this.records[this.claimed];
    this.claimed += 1;
    const { id } = record;
    const left = this.ahead.get(id) - 1;
    if (left) this.ahead.set(id, left);
    else this.ahead.delete(id);
    if (this.seen.has(id)) return; // one row per id
    this.seen.add(id);
    const row = itemRows.get(id);
    if (row) {
      row.record = record;
      this.place(row);
    }
    this.work.push([record, row ?? null, this.last]);
    this.last = id;
  }

  place(row) {
    const { node } = row;
    const cursorRow = this.cursor ? rowOf.get(this.cursor) : null;
    if (this.aside.delete(row) || !cursorRow || this.ahead.has(cursorRow.record.id)) {
      if (node === this.cursor) this.cursor = list.next(node);
      else moveKeepingFocus(node, this.cursor);
      return;
    }
    // At the cursor, or further on: the rows before it are passed over.
    let passed = this.cursor;
    while (passed && passed !== node) {
      this.aside.add(rowOf.get(passed));
      passed = list.next(passed);
    }
    if (passed) {
      this.cursor = list.next(node);
    } else {
      // Not after the cursor after all: every row from there on is passed over.
      this.cursor = null;
      moveKeepingFocus(node, null);
    }
  }

  sweep() {
    this.swept = true;
    if (this.keepUnclaimed) return;
    // Every row from the cursor on is unclaimed.
    const gone = this.cursor ? list.removeFrom(this.cursor).map((node) => rowOf.get(node)) : [];
    for (const row of this.aside) {
      list.remove(row.node);
      gone.push(row);
    }
    this.cursor = null;
    this.aside.clear();
    for (const row of gone) if (itemRows.get(row.record.id) === row) itemRows.delete(row.record.id);
  }

  drawNext() {
    const [record, kept, before] = this.work[this.done];
    this.done += 1;
    if (kept) {
      if (itemRows.get(record.id) === kept && kept.record === record) kept.draw(itemLook(record));
      return DONE;
    }
    if (itemRows.has(record.id)) return DONE;
    const row = libraryRow(record);
    row.draw(itemLook(record));
    // After the row of the record before it, in place by now; the first goes first.
    const previous = before === null ? null : itemRows.get(before);
    const next = previous ? list.next(previous.node) : libraryHead();
    itemRows.set(record.id, row);
    list.insertBefore(row.node, next);
    return MADE;
  }
}

// A moved node loses the focus; it goes back to where it was.
function moveKeepingFocus(node, before) {
  const focused = node.contains(document.activeElement) ? document.activeElement : null;
  list.insertBefore(node, before);
  if (focused && document.activeElement !== focused) focused.focus({ preventScroll: true });
}

// The library's first row (null: none): the library's rows come after the mark where the jobs
// end.
function libraryHead() {
  return list.next(jobsEnd);
}

// A new list of the library to take in: given its records part by part (`add`), then `end`.
// A list begun after it takes its place.
export function takeLibrary() {
  intake = new Intake();
  return intake;
}

// The list the page holds, taken in again: every row drawn again (its times move on).
function drawLibraryAgain() {
  if (state.subtitles.length === 0 && itemRows.size === 0) return;
  const again = takeLibrary();
  again.add(state.subtitles);
  again.end();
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
