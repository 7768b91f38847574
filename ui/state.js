// The page state and the commands that fill it. The native side owns every lasting state; the
// page mirrors what it draws and reaches the native side only through bridge.js.

import { invokeCommand } from './bridge.js';
import { errorText } from './format.js';

export const state = {
  jobs: new Map(), // job id -> job, in the engine's order (the order first queued)
  subtitles: [],
  providers: [],
  readiness: { ready: true, keyNeeded: null, message: '' },
  folders: [],
  settings: null,
  // Why the settings could not be read at start, shown in the dialog in place of its fields.
  settingsError: null,
  error: null,
};

export function provider(id) {
  if (id === null || id === undefined) return undefined;
  return state.providers.find((entry) => entry.id === id);
}

// Fire and forget: these answers are not shown, and a refusal changes nothing.
export function send(name, args) {
  invokeCommand(name, args).catch(() => {});
}

export function openUrl(url) {
  send('open_url', { url });
}

// The error store: the last failure of a save, shown at the foot of the Services tab. Gives the
// failure text, or null when the action went through.
export async function attempt(action) {
  try {
    await action();
    state.error = null;
  } catch (reason) {
    state.error = errorText(reason);
  }
  return state.error;
}

export async function refreshProviders() {
  const [providers, readiness] = await Promise.all([invokeCommand('providers'), invokeCommand('readiness')]);
  state.providers = providers;
  state.readiness = readiness;
}

// The settings as the native side reads them now, so a file mended (or broken) by hand since the
// last read shows without a restart. Gives whether what the page holds changed.
let settingsAsked = 0;

async function rereadSettings() {
  const asked = ++settingsAsked;
  let answer;
  let failure = null;
  try {
    answer = await invokeCommand('settings');
  } catch (reason) {
    failure = errorText(reason);
  }
  if (asked !== settingsAsked) return false; // a newer read is on its way
  if (failure !== null) {
    // Settings read before stay with the user's edits: the setup banner tells of the file.
    if (state.settings !== null || failure === state.settingsError) return false;
    state.settingsError = failure;
    return true;
  }
  if (state.settingsError === null && JSON.stringify(answer) === JSON.stringify(state.settings)) return false;
  state.settings = answer;
  state.settingsError = null;
  return true;
}

// Settings, then what the services can do with them; the window is drawn again only when either
// changed, so an open dialog keeps what is being typed into it.
export async function rereadFromDisk() {
  // Before the start has the settings answer there is nothing to compare with.
  if (state.settings === null && state.settingsError === null) return;
  const before = JSON.stringify([state.providers, state.readiness]);
  const changed = await rereadSettings();
  try {
    await refreshProviders();
  } catch {
    // the page keeps its old copies
  }
  if (changed || JSON.stringify([state.providers, state.readiness]) !== before) renderWindow();
}

// The whole window is drawn by the start module; the dialog asks for it after its saves.
let windowRenderer = () => {};

export function setWindowRenderer(render) {
  windowRenderer = render;
}

export function renderWindow() {
  windowRenderer();
}
