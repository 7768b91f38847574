#pragma once
// The answer to one page call: handed back to the page that made the call, under the call's id.

#include <webkit2/webkit2.h>

#include <memory>
#include <string>

#include "commands/platform.hpp"

namespace tessuro::shell {

// Counts the pages `view` shows: each committed load is a new page, whose calls start afresh.
// Main thread, once per view, before its first load.
void track_pages(WebKitWebView* view);

// Answers the call `id` of the page `view` shows now. Made on the main thread; any thread may
// answer. The answer is handed to the main thread and delivered there through the page's
// delivery function, so no JavaScript value is made on the native side; a page loaded since
// the call (a reload, or a new web process) does not get it. A responder dropped without an
// answer answers with an error, so no page call hangs.
std::unique_ptr<Responder> make_script_responder(WebKitWebView* view, std::string id);

}  // namespace tessuro::shell
