// The page's one way to the native side. Nothing else in the page touches window.webkit.
//
// Requests go to the shell's script message handler as JSON text, each with an id of its call
// as its first member.
// The shell answers through the delivery function below, kind "answer", with that id and one
// JSON text, {"ok":true,"value":…} or {"ok":false,"error":"…"}, parsed here so that records
// keep their member order and a failure rejects with the plain text the page shows.
// A long list may come in parts before its answer, kind "part": each a JSON array whose items
// come before those of the next part and of the answer's own array. Each is read in a task of
// its own, so no task reads the whole list; the call resolves with all their items in order.

const eventHandlers = new Map(); // event name -> Set of handlers
const dropHandlers = new Set();
const pendingCalls = new Map(); // call id -> {resolve, reject, onPart, parts}

// Ids unique to this page: a page loaded again never takes an answer meant for the one before.
const pageKey = Array.from(crypto.getRandomValues(new Uint32Array(2)), (n) => n.toString(36))
  .join("");
let lastCall = 0;

function post(request, onPart = null) {
  const handler = globalThis.webkit?.messageHandlers?.tessuro;
  if (!handler) return Promise.reject("Tessuro's native side is not available");
  lastCall += 1;
  const id = `${pageKey}.${lastCall}`;
  return new Promise((resolve, reject) => {
    pendingCalls.set(id, { resolve, reject, onPart, parts: [] });
    try {
      // The id first: a text the shell cannot read whole (a lone surrogate in a value) is still
      // refused under it rather than left unanswered.
      handler.postMessage(JSON.stringify({ id, ...request }));
    } catch (error) {
      pendingCalls.delete(id);
      reject(error instanceof Error ? error.message : String(error));
    }
  });
}

const UNREADABLE = "Tessuro sent an answer the page could not read";

function givePart(call, items) {
  if (!call.onPart) return;
  try {
    call.onPart(items);
  } catch (error) {
    console.error(error);
  }
}

function part(id, text) {
  const call = pendingCalls.get(id);
  if (!call || call.parts === null) return;
  let items;
  try {
    items = JSON.parse(text);
  } catch {
    items = null;
  }
  if (!Array.isArray(items)) {
    // The whole list can no longer be given: the answer is refused when it comes.
    call.parts = null;
    return;
  }
  call.parts.push(items);
  givePart(call, items);
}

function answer(id, text) {
  const call = pendingCalls.get(id);
  if (!call) return;
  pendingCalls.delete(id);
  let reply;
  try {
    reply = JSON.parse(text);
  } catch {
    call.reject(UNREADABLE);
    return;
  }
  if (!reply.ok) {
    call.reject(String(reply.error));
    return;
  }
  const { parts } = call;
  if (parts === null || (parts.length && !Array.isArray(reply.value))) {
    call.reject(UNREADABLE);
    return;
  }
  if (Array.isArray(reply.value)) givePart(call, reply.value);
  call.resolve(parts.length ? parts.concat([reply.value]).flat() : reply.value);
}

function register(set, handler) {
  set.add(handler);
  return Promise.resolve(() => set.delete(handler));
}

/** Runs a native command; resolves with its JSON answer or rejects with its error text. An
 *  answer that is a list is also given to `onPart(items)` as it comes, part by part, in order,
 *  each part in a task of its own (a short list in one part, when the answer comes). */
export function invokeCommand(name, args, onPart = null) {
  const request = { op: "invoke", name };
  if (args !== undefined) request.args = args;
  return post(request, onPart);
}

/** Calls `handler({payload})` for every event `name`; resolves with a function that stops it. */
export function listenEvent(name, handler) {
  if (!eventHandlers.has(name)) eventHandlers.set(name, new Set());
  return register(eventHandlers.get(name), handler);
}

/** Native open dialog: {title, multiple, directory, filters:[{name, extensions}]}.
 *  Resolves with null (cancelled), a path, or a list of paths when `multiple`. */
export function openDialog(options = {}) {
  return post({ op: "openDialog", options });
}

/** Native save dialog: {defaultPath, filters}. Resolves with null (cancelled) or the path. */
export function saveDialog(options = {}) {
  return post({ op: "saveDialog", options });
}

/** Calls `handler({payload:{type, paths?}})` for file drags over the window: "enter", "over",
 *  "drop" (with absolute `paths`) and "leave". Resolves with a function that stops it. */
export function onDragDrop(handler) {
  return register(dropHandlers, handler);
}

function call(handler, payload) {
  try {
    handler({ payload });
  } catch (error) {
    console.error(error);
  }
}

// The shell's way in: kind "event" or "drop", the name, and the payload as JSON text; or kind
// "part" or "answer", the call's id, and the part's or the answer's JSON text.
Object.defineProperty(globalThis, "__tessuroDeliver", {
  value(kind, name, json) {
    if (kind === "answer") {
      answer(name, json);
      return;
    }
    if (kind === "part") {
      part(name, json);
      return;
    }
    const payload = JSON.parse(json);
    const handlers = kind === "drop" ? dropHandlers : eventHandlers.get(name);
    for (const handler of [...(handlers ?? [])]) call(handler, payload);
  },
  writable: false,
  configurable: false,
});
