#pragma once
// What every provider client does with a request and its answer: sending with the retry rule,
// turning an answer into text or a provider error, the error message of a failed request, the
// Retry-After wait and reading a reply as JSON. Any thread, several at once; the waits watch the
// stop token as the sends do.

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <tessuro/result.hpp>

#include "providers/http.hpp"

namespace tessuro {

// The service a request goes to, as its errors name it: the display name shown in texts and the
// catalog identifier that a refused key is stored under (empty: none); and the key the request
// carried, masked in the decoded error message before it is cut.
struct ReplySource {
  ReplySource(const char* name) : name(name) {}
  ReplySource(const std::string& name) : name(name) {}
  ReplySource(std::string_view name, std::string_view id = {}, std::string_view key = {})
      : name(name), id(id), key(key) {}
  std::string_view name;
  std::string_view id;
  std::string_view key;
};

// Sleeps for the duration unless a stop is requested first; false when stopped.
using Sleeper = std::function<bool(std::chrono::nanoseconds, std::stop_token)>;
bool sleep_for(std::chrono::nanoseconds duration, const std::stop_token& stop);

// Sends up to five times: status 429, 500, 502, 503 or 504 on attempts 1 to 4 waits for the
// Retry-After seconds or else the backoff (2 s, doubling after every wait), at most 60 s, then
// sends again. Transport failures are not retried. Returns read_response of the last answer,
// with the request's key masked in its message.
Result<std::string> send_with_retry(const HttpRequest& request, ReplySource provider,
                                    const std::stop_token& stop,
                                    const Sleeper& sleeper = sleep_for);

// Sends an upload that `build` makes afresh for each attempt, so its file is streamed from disk
// again: a 429 (the service took nothing) on attempts 1 to 4 waits as send_with_retry does and
// sends again. Any other status, and a transport failure, is not retried. Returns the last
// answer unread.
Result<HttpResponse> send_upload(const std::function<Result<MultipartRequest>()>& build,
                                 const std::stop_token& stop, const Sleeper& sleeper = sleep_for);

// The body as text (invalid UTF-8 replaced by U+FFFD) for status 200 to 299; otherwise Http
// with the provider's name and identifier, error_message of the body and the status.
Result<std::string> read_response(const HttpResponse& response, ReplySource provider);

// The message shown for a failed request: the first string at /error/message, /detail/message,
// /error, /detail or /message of a JSON body, else the whole body; trimmed and cut to 300
// characters. `key` is masked in the chosen text before it is cut, so no part of it is left.
std::string error_message(std::string_view body, std::string_view key = {});

// The wait a Retry-After header asks for, in decimal seconds (fractions allowed); none for an
// absent, malformed, negative or non-finite value, or an HTTP date.
std::optional<std::chrono::nanoseconds> retry_after_secs(const HttpResponse& response);

// The text as JSON, or BadReply "<provider> sent a reply that isn't JSON".
Result<nlohmann::json> parse_json_reply(std::string_view provider, std::string_view text);

}  // namespace tessuro
