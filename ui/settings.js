// The settings dialog. Every edit is sent at once as a whole record and read back after it,
// success or not, so the dialog has no OK button and closing it needs no step of its own.

import { invokeCommand, openDialog } from './bridge.js';
import { $, el, glyph } from './dom.js';
import { errorText, fileName, visible, wellFormed } from './format.js';
import { attempt, openUrl, provider, refreshProviders, renderWindow, rereadFromDisk, state } from './state.js';

let settingsTab = 'services';

// `keyFor`: the service whose key row is brought into view and given the focus, as the setup
// banner's "Add key" asks; that row sits below the fold of a small window.
export function openSettings(tab, keyFor = null) {
  // The panes are drawn from the settings, or from why they could not be read; before the start
  // sequence knows either, the dialog does not open.
  if (state.settings === null && state.settingsError === null) return;
  settingsTab = tab;
  const dialog = $('settings');
  if (!dialog.open) refusedKeys.clear();
  renderSettings();
  if (!dialog.open) {
    dialog.showModal();
    const row = keyFor === null ? null : keyRowOf(keyFor);
    if (row) {
      row.scrollIntoView({ block: 'center' });
      row.querySelector('input, button')?.focus({ preventScroll: true });
    } else {
      // The dialog would put the focus on its first control, the Services tab, whatever is open.
      $(`tab-${settingsTab}`).focus();
    }
    // The file may have been mended by hand since it was last read.
    rereadFromDisk();
  }
}

function keyRowOf(id) {
  return [...$(`pane-${settingsTab}`).querySelectorAll('[data-key-for]')].find((row) => row.dataset.keyFor === id);
}

export function closeSettings() {
  $('settings').close();
}

export function settingsOpen() {
  return $('settings').open;
}

export function renderSettings() {
  for (const tab of ['services', 'folders']) {
    const button = $(`tab-${tab}`);
    button.setAttribute('aria-selected', String(tab === settingsTab));
    button.tabIndex = tab === settingsTab ? 0 : -1;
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
  renderWindow();
}

async function saveSettings() {
  await attempt(() => invokeCommand('save_settings', { settings: state.settings }));
  await rereadServices();
}

// ---- Field building blocks ----

function field(name, control, help) {
  return el('label', { class: 'field' }, el('span', { class: 'field-label' }, name), control, help && el('small', {}, help));
}

// The settings whose typed values the page refused, each told under its own field until that
// field's next change.
const refusedKeys = new Set();

function textInput(key, placeholder) {
  const input = el('input', {
    type: 'text',
    value: state.settings[key] ?? '',
    placeholder,
    spellcheck: 'false',
    autocomplete: 'off',
    onchange: (event) => {
      const value = event.target.value.trim();
      // Kept out of the record, which goes whole with every save: one broken value there
      // would have every later change refused with it.
      if (!wellFormed(value)) {
        refusedKeys.add(key);
        redrawSettings();
        return;
      }
      refusedKeys.delete(key);
      state.settings[key] = value;
      saveSettings(); // drawn again after it, without the refusal
    },
  });
  return [input, refusedKeys.has(key) && errorParagraph('Not saved: the text holds a broken character. Type it again.')];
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

export function smallButton(text, onclick, prominent = false) {
  return el('button', { type: 'button', class: ['pixel', 'compact', prominent && 'prominent'], onclick }, text);
}

// A failure text from the native side: it may quote the offending line with carets under it.
export function errorParagraph(text) {
  return el('p', { class: ['error', text.includes('\n') && 'quoted'], role: 'alert' }, el('bdi', {}, visible(text)));
}

// ---- Key rows ----

// Identifiers whose saved key the user asked to replace; kept while the page lives.
const replacing = new Set();

// Per service, the key save on its way ({saving: true, key}) or the last one that failed
// ({error, key}): shown in that service's row, which keeps the typed key for another try.
const keySaves = new Map();

function keyRow(p) {
  const label = p.id === 'custom' ? 'API key (optional)' : `${p.name} API key`;
  const save = keySaves.get(p.id);

  // A stored key, or one the keychain could not tell of: replacing it stays one click away. For
  // the latter a paste field would invite a second copy of a key that may well be stored.
  if ((p.hasKey || p.keyUnavailable) && !replacing.has(p.id) && !save) {
    const replace = () => {
      replacing.add(p.id);
      renderSettings();
    };
    const status = p.hasKey
      ? el('span', { class: 'saved' }, glyph('check', 'ok'), 'Saved')
      : el('span', { class: 'error grow' }, "The keychain didn't answer, so Tessuro can't tell whether a key is saved");
    return el(
      'div',
      { class: 'field', 'data-key-for': p.id },
      el('span', { class: 'field-label' }, label),
      el(
        'div',
        { class: 'inline' },
        status,
        el('button', { type: 'button', class: 'link', onclick: replace }, 'Replace…'),
      ),
    );
  }

  // A service that needs no key and has none (the local server) shows nothing.
  if (!p.needsKey && p.id !== 'custom') return null;

  const saving = save?.saving === true;
  const input = el('input', {
    type: 'password',
    placeholder: 'Paste your key',
    autocomplete: 'off',
    spellcheck: 'false',
    disabled: saving,
    'aria-label': label,
    onkeydown: (event) => {
      if (event.key !== 'Enter') return;
      event.preventDefault();
      saveKey(p, input);
    },
  });
  // As a property, not an attribute: the key stays out of the page's markup.
  input.value = save?.key ?? '';
  const button = smallButton(saving ? 'Saving…' : 'Save', () => saveKey(p, input), true);
  button.disabled = saving;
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
    { class: 'field', 'data-key-for': p.id },
    el('span', { class: 'field-label' }, label),
    el('div', { class: 'inline' }, input, button),
    save?.error && errorParagraph(save.error),
    links,
  );
}

function redrawSettings() {
  if (settingsOpen()) renderSettings();
}

async function saveKey(p, input) {
  const key = input.value.trim();
  // A blank key would delete the stored one on the native side: the page never sends it.
  if (key === '' || keySaves.get(p.id)?.saving) return;
  if (!wellFormed(key)) {
    keySaves.set(p.id, { error: 'This key holds a broken character and was not saved. Paste it again.', key });
    redrawSettings();
    return;
  }
  keySaves.set(p.id, { saving: true, key });
  redrawSettings();
  try {
    await invokeCommand('set_key', { provider: p.id, key });
    keySaves.delete(p.id);
    replacing.delete(p.id);
  } catch (reason) {
    keySaves.set(p.id, { error: errorText(reason), key });
  }
  redrawSettings();
  await rereadServices();
}

// ---- Services pane ----

function renderServices() {
  const s = state.settings;
  if (s === null) {
    // Nothing can be edited from a settings file that cannot be read: only why is shown.
    $('pane-services').replaceChildren(errorParagraph(state.error ?? state.settingsError));
    return;
  }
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

  const error = state.error !== null && errorParagraph(state.error);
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
  const name = visible(fileName(folder.path));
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
      el('strong', { class: 'ellipsis grow', title: visible(folder.path) }, el('bdi', {}, name)),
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
  renderWindow();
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
