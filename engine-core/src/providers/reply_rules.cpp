/*
 * Sends provider requests with bounded retries and turns replies into texts or errors.
 * send_with_retry resends an in-memory request on status 429, 500, 502, 503 or 504, then reads the
 * final reply with read_response. send_upload rebuilds a multipart request for each attempt,
 * retries only on 429, and returns the raw reply. Both wait by Retry-After when it parses and
 * otherwise by a doubling backoff, capped at kMaxWait, through a sleeper that stops early on
 * cancellation; error_message picks a provider's error text out of a JSON body.
 */
#include "providers/reply_rules.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <mutex>

#include <tessuro/trim.hpp>
#include <tessuro/utf8.hpp>

#include "base/utf8.hpp"

namespace tessuro {

namespace {

constexpr std::size_t kMessageChars = 300;
constexpr auto kMaxWait = std::chrono::seconds(60);
constexpr int kMaxAttempts = 5;

}  // namespace

// The predicate never holds, so the wait lasts the full duration unless a stop is requested; the
// result is false only when a stop was requested.
bool sleep_for(std::chrono::nanoseconds duration, const std::stop_token& stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_for(lock, stop, duration, [] { return false; });
  return !stop.stop_requested();
}

Result<std::string> send_with_retry(const HttpRequest& request, ReplySource provider,
                                    const std::stop_token& stop, const Sleeper& sleeper) {
  std::chrono::nanoseconds backoff = std::chrono::seconds(2);
  // Transport failures and cancellation return at once through TRY; only retryable statuses loop.
  // Without Retry-After the waits are 2, 4, 8 and 16 seconds, and the fifth answer is read
  // whatever its status.
  for (int attempt = 1;; ++attempt) {
    // Each attempt sends the same request; the caller's copy is never consumed.
    HttpResponse response = TRY(http_client().send(request, stop));
    const std::uint16_t s = response.status;
    const bool retryable = s == 429 || s == 500 || s == 502 || s == 503 || s == 504;
    if (!retryable || attempt >= kMaxAttempts) {
      return read_response(response, {provider.name, provider.id, request.key});
    }
    std::chrono::nanoseconds wait = retry_after_secs(response).value_or(backoff);
    wait = std::min<std::chrono::nanoseconds>(wait, kMaxWait);
    if (!sleeper(wait, stop)) return fail(errors::Cancelled{});
    backoff = std::min<std::chrono::nanoseconds>(backoff * 2, kMaxWait);
  }
}

Result<HttpResponse> send_upload(const std::function<Result<MultipartRequest>()>& build,
                                 const std::stop_token& stop, const Sleeper& sleeper) {
  std::chrono::nanoseconds backoff = std::chrono::seconds(2);
  for (int attempt = 1;; ++attempt) {
    // The request is rebuilt each time because sending consumes the file part; a failure to build
    // ends the loop with that error.
    MultipartRequest request = TRY(build());
    HttpResponse response = TRY(http_client().send(std::move(request), stop));
    if (response.status != 429 || attempt >= kMaxAttempts) return response;
    std::chrono::nanoseconds wait = retry_after_secs(response).value_or(backoff);
    wait = std::min<std::chrono::nanoseconds>(wait, kMaxWait);
    if (!sleeper(wait, stop)) return fail(errors::Cancelled{});
    backoff = std::min<std::chrono::nanoseconds>(backoff * 2, kMaxWait);
  }
}

namespace {

// Most bodies are valid already: skip the character-by-character copy then.
std::string as_text(std::string_view bytes) {
  return is_valid_utf8(bytes) ? std::string(bytes) : utf8_lossy(bytes);
}

}  // namespace

Result<std::string> read_response(const HttpResponse& response, ReplySource provider) {
  std::string text = as_text(response.body);
  if (response.status >= 200 && response.status <= 299) return text;
  return fail(errors::Http{std::string(provider.name), error_message(text, provider.key),
                           response.status, std::string(provider.id)});
}

// Example: {"error":{"message":"bad key"}} gives bad key; {"error":"quota"} fails the first
// pointer because error is not an object, and matches the third. A body that is not JSON, or has
// none of these strings, is used whole, then masked, trimmed and cut to kMessageChars.
std::string error_message(std::string_view body, std::string_view key) {
  const std::string text = as_text(body);
  std::string_view chosen = text;
  const nlohmann::json json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  std::string found;
  if (!json.is_discarded()) {
    static constexpr std::array<std::array<std::string_view, 2>, 5> kPointers = {{
        {"error", "message"},
        {"detail", "message"},
        {"error", ""},
        {"detail", ""},
        {"message", ""},
    }};
    for (const auto& pointer : kPointers) {
      const nlohmann::json* node = &json;
      for (const std::string_view key : pointer) {
        // An empty second step marks a one-key pointer.
        if (key.empty()) break;
        if (!node->is_object()) {
          node = nullptr;
          break;
        }
        const auto it = node->find(key);
        if (it == node->end()) {
          node = nullptr;
          break;
        }
        node = &*it;
      }
      if (node != nullptr && node->is_string()) {
        found = node->get<std::string>();
        chosen = found;
        break;
      }
    }
  }
  const std::string masked = mask_key(std::string(chosen), key);
  return std::string(utf8_prefix(trim(masked), kMessageChars));
}

std::optional<std::chrono::nanoseconds> retry_after_secs(const HttpResponse& response) {
  const auto raw = response.header("Retry-After");
  if (!raw) return std::nullopt;
  for (const char ch : *raw) {
    const auto c = static_cast<unsigned char>(ch);
    if (!(c == '\t' || (c >= 32 && c <= 126))) return std::nullopt;
  }
  std::string_view v = trim(*raw);
  // from_chars takes no leading plus sign.
  if (v.size() > 1 && v.front() == '+' && v[1] != '-' && v[1] != '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  double seconds = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), seconds);
  // Only a plain number of seconds is accepted; an HTTP-date or trailing text gives none, and the
  // caller falls back to its backoff.
  if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  if (!std::isfinite(seconds) || seconds < 0) return std::nullopt;
  // Saturate: any value above a day is already far past the 60-second cap.
  const double capped = std::fmin(seconds, 86400.0);
  // Example: 1.5 becomes 1500000000 nanoseconds.
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(capped * 1e9)));
}

Result<nlohmann::json> parse_json_reply(std::string_view provider, std::string_view text) {
  nlohmann::json json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded()) {
    return fail(errors::BadReply{fmt::format("{} sent a reply that isn't JSON", provider)});
  }
  return json;
}

}  // namespace tessuro
