// Texts the page makes from the native records: names from paths, lengths, relative times.

// Paths are the shell's, so POSIX ones: a backslash is a character of a name there.
function pathPieces(path) {
  return String(path).split('/').filter((piece) => piece !== '');
}

export function fileName(path) {
  const pieces = pathPieces(path);
  return pieces.length ? pieces[pieces.length - 1] : String(path);
}

export function parentName(path) {
  const pieces = pathPieces(path);
  return pieces.length >= 2 ? pieces[pieces.length - 2] : '';
}

// Embeddings, overrides and isolates in a name reorder what follows them
// ("holiday\u202Egnp.exe.mp4" reads as a .png): each is shown as its code point instead, so the
// name reads as it is stored. The plain marks (LRM, RLM, ALM) only lean neutral characters to a
// side, never reverse a run of letters, and Arabic and Hebrew names carry them: they stay.
const BIDI_CONTROLS = /[\u202A-\u202E\u2066-\u2069]/g;

export function visible(text) {
  return String(text).replace(
    BIDI_CONTROLS,
    (c) => `[U+${c.codePointAt(0).toString(16).toUpperCase().padStart(4, '0')}]`,
  );
}

export function length(durationSecs) {
  const total = Number.isFinite(durationSecs) ? Math.round(durationSecs) : 0;
  if (total < 60) return `${total}s`;
  const hours = Math.floor(total / 3600);
  const minutes = Math.floor((total % 3600) / 60);
  return hours > 0 ? `${hours}h ${minutes}m` : `${minutes}m`;
}

// Relative-time units, largest first, with their sizes in seconds.
const TIME_UNITS = [
  ['year', 31536000],
  ['month', 2592000],
  ['week', 604800],
  ['day', 86400],
  ['hour', 3600],
  ['minute', 60],
];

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
export function ago(createdAt, nowSecs = Math.floor(Date.now() / 1000)) {
  const d = createdAt - nowSecs;
  for (const [unit, size] of TIME_UNITS) {
    // Math.round takes halves toward positive infinity: -1.5 minutes reads as one minute ago.
    if (size <= Math.abs(d)) return relative.format(Math.round(d / size), unit);
  }
  return 'just now';
}

// Whether `text` is whole: a lone UTF-16 surrogate, half of a character, has no form in the
// shell's JSON or in a file, so a value holding one cannot be saved.
export function wellFormed(text) {
  return !/\p{Cs}/u.test(String(text));
}

export function errorText(reason) {
  if (typeof reason === 'string') return reason;
  if (reason instanceof Error) return reason.message;
  return String(reason);
}
