#pragma once
// The answer to one page call through the script message handler.

#include <webkit2/webkit2.h>

#include <memory>

#include "commands/platform.hpp"

namespace tessuro::shell {

// Answers one script message. Any thread may answer; the reply is handed to the main thread.
// A responder dropped without an answer answers with an error, so no page call hangs.
std::unique_ptr<Responder> make_script_responder(WebKitScriptMessageReply* reply);

}  // namespace tessuro::shell
