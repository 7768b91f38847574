#pragma once
// The webview with its own origin and bridge, and the deliveries to the page. Main thread.

#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "commands/platform.hpp"

namespace tessuro::shell {

// Runs one page command; answers through the responder exactly once, now or later.
using CommandHandler =
    std::function<void(const std::string& name, nlohmann::json args, std::unique_ptr<Responder>)>;

struct WebViewHooks {
  CommandHandler commands;
  GtkWindow* dialog_parent = nullptr;  // set once the window exists
};

// The folder of the frame guard that WebKit loads into the web process (it hides the bridge
// from every frame but the main frame on the own origin): "web-extension" beside the program.
// None when the module is not there.
std::optional<std::string> frame_guard_folder();

// The web context with the own origin registered and the frame guard in `frame_guard`.
// `automation` lets WebDriver drive it.
WebKitWebContext* create_web_context(bool automation, const std::string& frame_guard);

// The one view, locked to the own origin, with the bridge handler attached. `hooks` must
// outlive the view.
WebKitWebView* create_web_view(WebKitWebContext* context, bool automation, WebViewHooks* hooks);

// Calls window.__tessuroDeliver(kind, name, json) in the page; a page that has not loaded
// bridge.js yet drops it. The values travel as arguments, never as script text.
void deliver_to_page(WebKitWebView* view, const char* kind, const std::string& name,
                     const std::string& json);

}  // namespace tessuro::shell
