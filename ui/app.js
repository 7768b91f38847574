// The page's start sequence and event handlers, and the drawing of the window around the list.
// The native side owns every lasting state; a reload of the page starts from it again.

import { invokeCommand, listenEvent, openDialog, onDragDrop } from './bridge.js';
import { $, glyph, hydrateGlyphs, setText } from './dom.js';
import { errorText, fileName, visible } from './format.js';
import { actOnFile, onFileWaiting } from './notice.js';
import { dropJob, drawJob, queueBuilt, renderQueue, takeLibrary } from './rows.js';
import { closeSettings, openSettings, renderSettings, settingsOpen } from './settings.js';
import { openUrl, provider, refreshProviders, rereadFromDisk, send, setWindowRenderer, state } from './state.js';

const VIDEO_EXTENSIONS = ['mp4', 'mkv', 'mov', 'avi', 'm4v', 'webm', 'ts', 'wmv', 'flv', 'mpeg', 'mpg', 'm2ts'];

const REDRAW_MS = 60000;

// ---- Drawing ----

function render() {
  renderSetup();
  renderQueue();
  renderFooter();
  if (settingsOpen()) renderSettings();
}

function renderSetup() {
  const { readiness } = state;
  const banner = $('setup');
  if (readiness.ready) {
    banner.hidden = true;
    return;
  }
  banner.hidden = false;
  const needed = provider(readiness.keyNeeded);
  const text = $('setup-text');
  setText(text, visible(needed ? `Add your ${needed.name} API key to start making subtitles.` : readiness.message));
  // A settings error quotes the offending line with carets under it: its lines are kept.
  text.classList.toggle('quoted', text.textContent.includes('\n'));
  const signup = $('setup-signup');
  const signupUrl = needed ? needed.signupUrl : '';
  signup.hidden = !signupUrl;
  signup.onclick = signupUrl ? () => openUrl(signupUrl) : null;
}

function renderFooter() {
  const { folders } = state;
  let summary = 'Subtitle new videos in a folder automatically';
  if (folders.length === 1) summary = `Watching ${visible(fileName(folders[0].path))}`;
  else if (folders.length > 1) summary = `Watching ${visible(fileName(folders[0].path))} and ${folders.length - 1} more`;
  setText($('watch-summary'), summary);
  setText($('watch-edit'), folders.length ? 'Edit' : 'Watch a folder…');
  $('watch-glyph').replaceChildren(glyph(folders.length ? 'eye' : 'folder', 'muted'));
}

// ---- Actions of the window ----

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
  if (paths.length) actOnFile('add', { paths });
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

// ---- Events ----

function onDrag({ payload }) {
  const type = payload?.type;
  document.body.classList.toggle('dropping', type === 'enter' || type === 'over');
  // The add command expands folders and keeps the videos; the page sends the drop as it came.
  if (type === 'drop' && Array.isArray(payload.paths) && payload.paths.length) actOnFile('add', { paths: payload.paths });
}

// Ids removed while the start's `jobs` answer is on its way: that answer may still hold them.
let removedWhileLoading = null;

// A drop or a watched folder may queue thousands of jobs, each its own event: an event costs
// the same whatever the number of jobs before it (a changed job keeps its place in the map).
function onJobChanged({ payload }) {
  state.jobs.set(payload.id, payload);
  drawJob(payload);
}

function onJobRemoved({ payload }) {
  removedWhileLoading?.add(payload);
  state.jobs.delete(payload);
  dropJob(payload);
}

// Each library change asks for the list again; an answer older than the last one applied is
// dropped, so the newest list wins whatever order the answers come in. The rows take in each
// part of the list as it comes; the page holds the whole list once it is in.
let subtitlesAsked = 0;
let subtitlesApplied = 0;

function readSubtitles() {
  const asked = ++subtitlesAsked;
  let taking = null;
  const taken = () => {
    if (asked < subtitlesApplied) return null;
    subtitlesApplied = asked;
    taking ??= takeLibrary();
    return taking;
  };
  return invokeCommand('subtitles', undefined, (part) => taken()?.add(part)).then(
    (subtitles) => {
      const list = taken();
      if (!list) return;
      state.subtitles = subtitles;
      list.end();
    },
    (reason) => {
      taking?.end(false);
      throw reason;
    },
  );
}

function onLibraryChanged() {
  readSubtitles().catch(() => {});
}

// ---- Start ----

function listen(name, handler) {
  Promise.resolve(listenEvent(name, handler)).catch(() => {});
}

function wire() {
  hydrateGlyphs();
  setWindowRenderer(render);

  $('add-video').addEventListener('click', chooseVideos);
  $('choose-video').addEventListener('click', chooseVideos);
  $('open-settings').addEventListener('click', () => openSettings('services'));
  $('setup-add').addEventListener('click', () => openSettings('services', state.readiness.keyNeeded ?? null));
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
  listen('library-changed', onLibraryChanged);
  listen('file-waiting', onFileWaiting);

  setInterval(renderQueue, REDRAW_MS);

  // Back from an editor where the settings file may have been mended: read it again.
  window.addEventListener('focus', (event) => {
    if (event.target === window) rereadFromDisk();
  });
}

// Each answer is taken as it comes, so an event that arrives after it is applied on top and
// never undone by a later answer of the start sequence.
async function load() {
  removedWhileLoading = new Set();
  const jobs = invokeCommand('jobs').then((answer) => {
    const removed = removedWhileLoading;
    removedWhileLoading = null;
    // The answer is at least as new as the events that came before it, but a job removed in
    // the meantime must not come back; jobs it does not know yet stay as their events drew them.
    const jobs = new Map();
    for (const job of answer) if (!removed.has(job.id)) jobs.set(job.id, job);
    const answered = new Set(answer.map((job) => job.id));
    for (const [id, job] of state.jobs) if (!answered.has(id)) jobs.set(id, job);
    state.jobs = jobs;
    renderQueue();
  });
  const subtitles = readSubtitles();
  // Asked at once: the services' answers may wait on the key store, the list's on the files.
  const services = refreshProviders();
  // The list and the footer need nothing of the services: each is drawn when its answer
  // comes, not held behind a key store that may take seconds to answer `providers`.
  const folders = invokeCommand('watched_folders').then((answer) => {
    state.folders = answer;
    renderFooter();
  });
  // A settings file that cannot be read still leaves a window to draw: its text is shown in the
  // setup banner (from readiness) and in the dialog.
  const settings = invokeCommand('settings').then(
    (answer) => {
      state.settings = answer;
    },
    (reason) => {
      state.settingsError = errorText(reason);
      settingsFailedAtStart = true;
    },
  );
  try {
    await Promise.all([jobs, subtitles, folders, settings]);
  } finally {
    removedWhileLoading = null;
  }
  await services;
  render();
  // The rows are made after the first frame and over the frames after it.
  await queueBuilt();
  // The whole window is drawn, the services' state and every row with it: what a reader of the
  // page waits on.
  document.body.dataset.drawn = 'true';
}

// A settings file that cannot be read at start makes no update check.
let settingsFailedAtStart = false;

wire();
load().then(() => {
  if (!settingsFailedAtStart) checkForUpdate();
}, () => {});
