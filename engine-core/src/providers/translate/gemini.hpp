#pragma once
// Google Gemini content generation, shared by the Gemini translator and transcriber, and
// GeminiTranslator itself.
//
// The API key travels only in the x-goog-api-key header, never in the address, so it cannot
// end up in a log line or an error text that quotes the address. Errors name the service
// "Gemini".
//
// All calls block and may run on any thread, several at once. GeminiTranslator is immutable
// after construction.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include <tessuro/translator.hpp>

#include "providers/reply_rules.hpp"
#include "providers/service_client.hpp"

namespace tessuro {

// The provider name carried by the errors of every Gemini request.
inline constexpr std::string_view kGeminiName = "Gemini";

// POSTs the body (written compactly, keys in byte order) to
// "<base_url>/models/<model>:generateContent" under the retry rule and returns the texts of the
// first candidate's parts joined. An answer without text is a decline: BadReply naming the
// block reason, the finish reason or "no content".
Result<std::string> gemini_generate(std::string_view base_url, std::string_view model,
                                    std::string_view api_key, const nlohmann::json& body,
                                    const std::stop_token& stop,
                                    const Sleeper& sleeper = sleep_for);

// The answer text of a generateContent reply, or the decline error. Pure.
Result<std::string> read_gemini_reply(std::string_view reply);

// The four harm categories, none blocked: subtitles of any film must come through.
nlohmann::json gemini_safety_settings();

class GeminiTranslator final : public ServiceTranslator {
 public:
  // `base_url` has no trailing "/". The sleeper serves the waits between retries.
  GeminiTranslator(std::string api_key, std::string model, std::string base_url,
                   Sleeper sleeper = sleep_for);

  std::string describe() const override;  // "gemini:<model>"
  Result<std::string> translate(std::string_view system, std::string_view user,
                                std::stop_token stop) const override;

  // The generateContent body for one translation request.
  static nlohmann::json request_body(std::string_view system, std::string_view user);
};

}  // namespace tessuro
