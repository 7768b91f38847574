#pragma once
// The JSON that crosses the page bridge, in both directions. Pure code: the GTK side hands
// texts in and out, the tests check them without a display.
//
// Requests (one JSON text each): {"op":"invoke","name":…,"args":{…}} (args may be absent),
// {"op":"openDialog","options":{…}}, {"op":"saveDialog","options":{…}}, each with the "id"
// the page gave the call.
// Replies (one JSON text each): {"ok":true,"value":…} or {"ok":false,"error":"<text>"}, handed
// to the page under the call's id. The page parses the text itself, so member order inside the
// value stays as the command wrote it.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <tessuro/json_text.hpp>

namespace tessuro::shell {

struct InvokeRequest {
  std::string name;
  nlohmann::json args;  // always an object; empty when the page sent none
};
struct OpenDialogRequest {
  nlohmann::json options;  // an object
};
struct SaveDialogRequest {
  nlohmann::json options;  // an object
};
struct BadRequest {
  std::string error;  // the text the page's call rejects with
};

using BridgeRequest = std::variant<InvokeRequest, OpenDialogRequest, SaveDialogRequest, BadRequest>;

BridgeRequest parse_bridge_request(std::string_view text);

// A request with the id its answer goes back under. Without a readable id (a string of 1 to
// kMaxCallIdBytes bytes) the call cannot be answered; the request itself is read as ever. A text
// that is not JSON at all (a lone UTF-16 surrogate, which JSON.stringify writes as "\ud800")
// still gives the id written before the fault, and is refused under it.
struct BridgeCall {
  std::optional<std::string> id;
  BridgeRequest request;
};
inline constexpr std::size_t kMaxCallIdBytes = 64;

BridgeCall parse_bridge_call(std::string_view text);

// `value_json` is the compact JSON text of the answer. A text that is not one JSON value
// turns into an error reply, so the page never receives something it cannot parse.
std::string success_reply(std::string_view value_json);
// Whether `json` can go to the page as a part of a list answer: one JSON array, nothing the
// page's parser reads otherwise (see success_reply).
bool is_list_part(std::string_view json);
std::string error_reply(std::string_view text);

}  // namespace tessuro::shell
