// Loaded by WebKit into the page's web process. The bridge's message handler is offered to
// every frame of the view, and the UI process cannot tell which frame posted a message; so
// every frame but the main frame on the own origin loses `window.webkit.messageHandlers` as
// its global object is made, before any script of that frame runs.

#include <webkit2/webkit-web-extension.h>

#include <string_view>

#include "page_origin.hpp"

namespace {

// `webkit` itself is a fixed property of the global; what it leads to, `messageHandlers`, is
// taken away in this frame's own realm (its prototypes belong to this frame alone).
constexpr const char* kHide = R"((() => {
  const ns = globalThis.webkit;
  if (ns === undefined || ns === null) return;
  for (let o = ns; o !== null; o = Object.getPrototypeOf(o)) {
    const own = Object.getOwnPropertyDescriptor(o, 'messageHandlers');
    if (own !== undefined && own.configurable) delete o.messageHandlers;
  }
  Object.defineProperty(ns, 'messageHandlers', {value: undefined, configurable: false});
})())";

// Scheme and host of the own origin, then the path (the main frame never leaves the origin).
bool on_own_origin(const char* uri) {
  if (uri == nullptr) return false;
  const std::string_view text(uri);
  const std::string_view origin = tessuro::shell::kPageOrigin;
  return text.size() > origin.size() && text.substr(0, origin.size()) == origin &&
         text[origin.size()] == '/';
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage*, WebKitFrame* frame,
                              gpointer) {
  if (webkit_frame_is_main_frame(frame) && on_own_origin(webkit_frame_get_uri(frame))) return;
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  JSCValue* done = jsc_context_evaluate(context, kHide, -1);
  if (done != nullptr) g_object_unref(done);
  g_object_unref(context);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension*) {
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(on_window_object_cleared), nullptr);
}
