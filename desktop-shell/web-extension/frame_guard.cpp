// Loaded by WebKit into the page's web process. The bridge's message handler is offered to
// every frame of the view, and the UI process cannot tell which frame posted a message; so
// every frame but the main frame on the own origin loses `window.webkit.messageHandlers` as
// its global object is made, before any script of that frame runs.

#include <webkit2/webkit-web-extension.h>

#include <cstdio>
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

// Read through the API, not through a script: a frame whose scripts fail still gets a true
// answer. A getter that throws counts as handlers still there, and so does a `webkit` that is
// not there yet: it may come with its handlers once the frame is further along.
bool handlers_gone(JSCContext* context) {
  jsc_context_clear_exception(context);
  JSCValue* global = jsc_context_get_global_object(context);
  JSCValue* ns = jsc_value_object_get_property(global, "webkit");
  bool gone = false;
  if (jsc_value_is_object(ns)) {
    JSCValue* handlers = jsc_value_object_get_property(ns, "messageHandlers");
    gone = jsc_value_is_undefined(handlers);
    g_object_unref(handlers);
  }
  if (jsc_context_get_exception(context) != nullptr) gone = false;
  g_object_unref(ns);
  g_object_unref(global);
  return gone;
}

// `messageHandlers` is taken from every object on `webkit`'s prototype chain, which belong to
// this frame's realm and live as long as it; then an own property that cannot be changed or
// deleted hides whatever is left. That own property alone would not hold: `webkit` is a
// wrapper the collector may drop, and the next one is made without it.
void shadow_handlers(JSCContext* context) {
  jsc_context_clear_exception(context);
  JSCValue* global = jsc_context_get_global_object(context);
  JSCValue* ns = jsc_value_object_get_property(global, "webkit");
  if (jsc_value_is_object(ns)) {
    auto* o = JSC_VALUE(g_object_ref(ns));
    for (int depth = 0; depth < 32 && jsc_value_is_object(o); ++depth) {
      (void)jsc_value_object_delete_property(o, "messageHandlers");
      JSCValue* next = jsc_value_object_get_property(o, "__proto__");
      g_object_unref(o);
      o = next;
    }
    g_object_unref(o);
    JSCValue* nothing = jsc_value_new_undefined(context);
    jsc_value_object_define_property_data(ns, "messageHandlers",
                                          static_cast<JSCValuePropertyFlags>(0), nothing);
    g_object_unref(nothing);
  }
  jsc_context_clear_exception(context);
  g_object_unref(ns);
  g_object_unref(global);
}

// The automation build can ask for a guard script that throws, so a test can show that such a
// frame is still kept from the bridge; the program for users never sends that request.
bool g_fault_for_tests = false;

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage*, WebKitFrame* frame,
                              gpointer) {
  if (webkit_frame_is_main_frame(frame) && on_own_origin(webkit_frame_get_uri(frame))) return;
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  const char* script = g_fault_for_tests ? "throw new Error('frame guard fault')" : kHide;
  JSCValue* done = jsc_context_evaluate(context, script, -1);
  if (done != nullptr) g_object_unref(done);
  // Fail closed: a frame that keeps the handlers has them shadowed through the API (no script
  // of ours needs to run for that) and gets no document, so none of its scripts runs.
  if (!handlers_gone(context)) {
    shadow_handlers(context);
    const char* uri = webkit_frame_get_uri(frame);
    (void)std::fprintf(
        stderr, "Tessuro: the bridge could not be taken from the frame %s; its load is stopped\n",
        uri != nullptr ? uri : "(no address)");
    JSCValue* stopped = jsc_context_evaluate(context, "window.stop()", -1);
    if (stopped != nullptr) g_object_unref(stopped);
  }
  g_object_unref(context);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(
    WebKitWebExtension*, const GVariant* data) {
  // GVariant's readers take a non-const pointer but change nothing.
  auto* options = const_cast<GVariant*>(data);  // NOLINT(cppcoreguidelines-pro-type-const-cast)
  g_fault_for_tests = options != nullptr && g_variant_is_of_type(options, G_VARIANT_TYPE_BOOLEAN) &&
                      g_variant_get_boolean(options) != FALSE;
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(on_window_object_cleared), nullptr);
}
