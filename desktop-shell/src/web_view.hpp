#pragma once
// The webview with its own origin and bridge, and the deliveries to the page. Main thread.

#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "commands/platform.hpp"

namespace tessuro::shell {

// Runs one page command; answers through the responder exactly once, now or later.
using CommandHandler =
    std::function<void(const std::string& name, nlohmann::json args, std::unique_ptr<Responder>)>;

struct WebViewHooks {
  CommandHandler commands;
  GtkWindow* dialog_parent = nullptr;  // set once the window exists
};

// The folders where the frame guard that WebKit loads into the web process (it hides the
// bridge from every frame but the main frame on the own origin) may be, in the order they are
// tried: "web-extension" beside the program (the build tree), then the installed place
// derived from the program's own folder (<prefix>/lib/tessuro/web-extension).
std::vector<std::string> frame_guard_places();

// The first of those folders that holds the module; none when no folder does.
std::optional<std::string> frame_guard_folder();

// The web context with the own origin registered and the frame guard in `frame_guard`.
// `automation` lets WebDriver drive it.
WebKitWebContext* create_web_context(bool automation, const std::string& frame_guard);

// The one view, locked to the own origin, with the bridge handler attached. `hooks` must
// outlive the view.
WebKitWebView* create_web_view(WebKitWebContext* context, bool automation, WebViewHooks* hooks);

// Calls window.__tessuroDeliver(kind, name, json) in the main frame of the page, if it is on
// the own origin; a page that has not loaded bridge.js yet drops it. Events, drops and the
// answers to page calls (kind "answer", the call's id for `name`) all go this way, in the order
// sent. The values travel as arguments, never as script text. Events wait a millisecond, or
// until 16 ms after the last send, and go as one call, each still its own
// delivery in the page; anything else sends the waiting events first. A list's parts (kind
// "part") go one at a time, each once the page has run the one before, and the call's answer
// after them. Main thread only.
void deliver_to_page(WebKitWebView* view, const char* kind, const std::string& name,
                     const std::string& json);

}  // namespace tessuro::shell
