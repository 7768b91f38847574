// The notice under the header: the failures of actions on files, each kept until the person
// dismisses it or the same action on the same files succeeds, and the files an action is
// waiting for while it waits.

import { invokeCommand } from './bridge.js';
import { $, el, glyph } from './dom.js';
import { errorText, visible } from './format.js';

// Newest first: {action, files, text, node}.
const failures = [];
// Path -> node, while the shell waits on it.
const waits = new Map();
// The element the focus had before it entered the notice: it goes back there when the notice
// has no Dismiss left to take it.
let cameFrom = null;

// What the person did, above its failure: two failures on one file read apart.
const ACTIONS = { add: 'Adding videos', reveal: 'Show in folder', open_file: 'Open subtitles', save_copy: 'Save a copy' };

// The shell names each path an action could not take on a line of its own.
const NO_ANSWER = / did not answer within \d+ seconds$/;

$('notice').addEventListener('focusin', (event) => {
  const from = event.relatedTarget;
  if (from instanceof Element && !$('notice').contains(from)) cameFrom = from;
});

// Entries come and go around the others, which stay where they are, and the focused one never
// moves: a node taken out of the document, even to be put back, loses the focus, and a keyboard
// user's Dismiss with it.
function redraw() {
  const list = $('notice-list');
  const focused = list.contains(document.activeElement) ? document.activeElement : null;
  const before = [...list.children];
  const wanted = [...waits.values(), ...failures.map((failure) => failure.node)];
  const kept = new Set(wanted);
  for (const node of before) {
    if (!kept.has(node)) node.remove();
  }
  const held = focused?.closest('.notice-entry');
  if (held?.isConnected) {
    const at = wanted.indexOf(held);
    place(list, wanted.slice(0, at), list.firstElementChild);
    place(list, wanted.slice(at + 1), held.nextElementSibling);
  } else {
    place(list, wanted, list.firstElementChild);
  }
  $('notice').hidden = wanted.length === 0;
  if (focused === null) return;
  if (!focused.isConnected) refocus(before, before.indexOf(held));
  if ($('notice').contains(document.activeElement)) keepInView(document.activeElement);
}

// Puts `nodes` in order from `next` on, moving only those out of place.
function place(list, nodes, next) {
  for (const node of nodes) {
    if (node === next) next = next.nextElementSibling;
    else list.insertBefore(node, next);
  }
}

// The focused entry went: the focus goes to the Dismiss below it, else the one above, else back
// where it came from; never to the page's body, from where the keys reach nothing.
function refocus(before, at) {
  const dismissOf = (node) => (node.isConnected ? node.querySelector('.notice-close') : null);
  const target =
    before.slice(at + 1).map(dismissOf).find(Boolean) ??
    before.slice(0, at).reverse().map(dismissOf).find(Boolean) ??
    (cameFrom?.isConnected ? cameFrom : null);
  target?.focus({ preventScroll: true });
  // Hidden or gone since: the list takes it, so the keys that scroll still scroll.
  if (target === null || document.activeElement !== target) $('main').focus({ preventScroll: true });
}

// Entries that come above the focused Dismiss push it down: the notice scrolls, not the page.
function keepInView(node) {
  const notice = $('notice');
  const view = notice.getBoundingClientRect();
  const box = node.getBoundingClientRect();
  if (box.top < view.top) notice.scrollTop -= view.top - box.top;
  else if (box.bottom > view.bottom) notice.scrollTop += box.bottom - view.bottom;
}

function sameFiles(a, b) {
  return a.length === b.length && a.every((file, i) => file === b[i]);
}

// Told until dismissed, or until the same action on the same files succeeds; the same failure
// told again moves to the top.
export function tellFailure(action, files, text) {
  const same = failures.find((failure) => failure.action === action && sameFiles(failure.files, files) && failure.text === text);
  if (same) {
    forget((failure) => failure === same);
    failures.unshift(same);
    redraw();
    return;
  }
  const entry = { action, files, text };
  const dismiss = el(
    'button',
    { class: 'glyph notice-close', type: 'button', title: 'Dismiss', 'aria-label': 'Dismiss' },
    glyph('close', 'muted'),
  );
  entry.node = el(
    'li',
    { class: 'notice-entry' },
    glyph('alert', 'warn', 3),
    el('div', { class: 'notice-body' }, el('p', { class: 'notice-action muted' }, ACTIONS[action] ?? action), el('p', { class: 'notice-text' }, visible(text))),
    dismiss,
  );
  dismiss.addEventListener('click', () => {
    forget((failure) => failure === entry);
    redraw();
  });
  failures.unshift(entry);
  redraw();
}

function forget(matches) {
  for (let i = failures.length - 1; i >= 0; i -= 1) {
    if (matches(failures[i])) failures.splice(i, 1);
  }
}

// The action on `files` went through: its failures on those files are told no more.
export function clearFailures(action, files) {
  forget((failure) => failure.action === action && failure.files.every((file) => files.includes(file)));
  redraw();
}

// The files a failure is about: for `add`, the dropped paths the shell named as not taken
// (a drop's others were queued), else every file the action was given.
function failedFiles(name, files, text) {
  if (name !== 'add') return files;
  const named = new Set(text.split('\n').filter((line) => NO_ANSWER.test(line)).map((line) => line.replace(NO_ANSWER, '')));
  const failed = files.filter((file) => named.has(file));
  return failed.length ? failed : files;
}

function filesOf(name, args) {
  if (name === 'add') return [...args.paths];
  if (name === 'save_copy') return [args.from, args.to];
  return [args.path];
}

// A file that does not answer, or a missing one, is told where the person acted.
export function actOnFile(name, args) {
  const files = filesOf(name, args);
  invokeCommand(name, args).then(
    () => clearFailures(name, files),
    (reason) => {
      const text = errorText(reason);
      tellFailure(name, failedFiles(name, files, text), text);
    },
  );
}

// The shell's "file-waiting" event: an action waits on `path` (for longer than a moment).
export function onFileWaiting({ payload }) {
  const path = String(payload?.path ?? '');
  if (payload?.waiting) {
    if (!waits.has(path)) {
      waits.set(
        path,
        el('li', { class: 'notice-entry held' }, glyph('hourglass', 'muted', 3), el('p', { class: 'notice-text' }, visible(`Waiting for ${path}…`))),
      );
    }
  } else {
    waits.delete(path);
  }
  redraw();
}
