// The page state and the commands that fill it. The native side owns every lasting state; the
// page mirrors what it draws and reaches the native side only through bridge.js.

import { invokeCommand } from './bridge.js';
import { errorText } from './format.js';

export const state = {
  jobs: [],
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

// The whole window is drawn by the start module; the dialog asks for it after its saves.
let windowRenderer = () => {};

export function setWindowRenderer(render) {
  windowRenderer = render;
}

export function renderWindow() {
  windowRenderer();
}
