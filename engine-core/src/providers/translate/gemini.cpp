/*
 * Builds Gemini generateContent requests and reads their replies. gemini_generate posts a prepared
 * body with retries and passes the reply to read_gemini_reply. read_gemini_reply joins the text
 * parts of the first candidate, or turns an answer with no text into a BadReply naming a reason.
 * GeminiTranslator supplies only the body, from request_body, plus its stored address, model, key
 * and sleeper.
 */
#include "providers/translate/gemini.hpp"

#include <fmt/format.h>

#include <array>

#include <tessuro/json_text.hpp>

namespace tessuro {

// Example: "HARASSMENT" becomes {"category":"HARM_CATEGORY_HARASSMENT","threshold":"BLOCK_NONE"}.
// The list keeps the array order.
nlohmann::json gemini_safety_settings() {
  static constexpr std::array<std::string_view, 4> kCategories = {
      "HARASSMENT", "HATE_SPEECH", "SEXUALLY_EXPLICIT", "DANGEROUS_CONTENT"};
  nlohmann::json list = nlohmann::json::array();
  for (const std::string_view category : kCategories) {
    list.push_back(
        {{"category", fmt::format("HARM_CATEGORY_{}", category)}, {"threshold", "BLOCK_NONE"}});
  }
  return list;
}

Result<std::string> read_gemini_reply(std::string_view reply) {
  const nlohmann::json json = TRY(parse_json_reply(kGeminiName, reply));
  // Only the first candidate counts; a later one is never a stand-in for it.
  const nlohmann::json* first = nullptr;
  if (json.is_object()) {
    const auto candidates = json.find("candidates");
    if (candidates != json.end() && candidates->is_array() && !candidates->empty()) {
      first = &candidates->front();
    }
  }
  // The string texts of all parts are appended in order, and parts without one are skipped. A
  // reply whose parts are all empty strings therefore counts as having no text.
  std::string text;
  if (first != nullptr && first->is_object()) {
    const auto content = first->find("content");
    if (content != first->end() && content->is_object()) {
      const auto parts = content->find("parts");
      if (parts != content->end() && parts->is_array()) {
        for (const nlohmann::json& part : *parts) {
          if (!part.is_object()) continue;
          const auto t = part.find("text");
          if (t != part.end() && t->is_string()) text += t->get_ref<const std::string&>();
        }
      }
    }
  }
  if (!text.empty()) return text;

  // The reason is chosen in this order: promptFeedback.blockReason, then the first candidate's
  // finishReason, then "no content". Example: no candidates and blockReason "SAFETY" gives "Gemini
  // declined this request (SAFETY). Try another provider."
  std::string reason = "no content";
  bool found = false;
  if (json.is_object()) {
    const auto feedback = json.find("promptFeedback");
    if (feedback != json.end() && feedback->is_object()) {
      const auto block = feedback->find("blockReason");
      if (block != feedback->end() && block->is_string()) {
        reason = block->get<std::string>();
        found = true;
      }
    }
  }
  // found keeps a finishReason from replacing a block reason that was already read.
  if (!found && first != nullptr && first->is_object()) {
    const auto finish = first->find("finishReason");
    if (finish != first->end() && finish->is_string()) reason = finish->get<std::string>();
  }
  return fail(errors::BadReply{
      fmt::format("Gemini declined this request ({}). Try another provider.", reason)});
}

Result<std::string> gemini_generate(std::string_view base_url, std::string_view model,
                                    std::string_view api_key, const nlohmann::json& body,
                                    const std::stop_token& stop, const Sleeper& sleeper) {
  HttpRequest request;
  request.method = "POST";
  request.url = fmt::format("{}/models/{}:generateContent", base_url, model);
  request.headers.emplace_back("x-goog-api-key", std::string(api_key));
  request.key = std::string(api_key);
  request.headers.emplace_back("Content-Type", "application/json");
  // Written once; every retry resends these bytes. Invalid UTF-8 in a text is replaced rather
  // than thrown on.
  request.body = to_json_text(body);
  // Named "Gemini", not the catalog's "Google Gemini", and with no identifier: a refused key
  // here names no provider to store a key for.
  const std::string reply = TRY(send_with_retry(request, kGeminiName, stop, sleeper));
  return read_gemini_reply(reply);
}

GeminiTranslator::GeminiTranslator(std::string api_key, std::string model, std::string base_url,
                                   Sleeper sleeper)
    : ServiceTranslator(std::move(api_key), std::move(model), std::move(base_url),
                        std::move(sleeper)) {}

std::string GeminiTranslator::describe() const {
  return fmt::format("gemini:{}", model());
}

// The system text goes in systemInstruction. Only the user text is placed in contents, under the
// role user.
nlohmann::json GeminiTranslator::request_body(std::string_view system, std::string_view user) {
  // nlohmann's json keeps object members in key order: the body comes out sorted.
  nlohmann::json user_part = {{"text", user}};
  nlohmann::json system_part = {{"text", system}};
  return {
      {"contents",
       nlohmann::json::array({{{"parts", nlohmann::json::array({user_part})}, {"role", "user"}}})},
      {"generationConfig", {{"responseMimeType", "application/json"}}},
      {"safetySettings", gemini_safety_settings()},
      {"systemInstruction", {{"parts", nlohmann::json::array({system_part})}}},
  };
}

Result<std::string> GeminiTranslator::translate(std::string_view system, std::string_view user,
                                                std::stop_token stop) const {
  // A new body is built on every call. The address, model, key and sleeper come from the
  // ServiceTranslator base.
  return gemini_generate(base_url(), model(), api_key(), request_body(system, user), stop,
                         sleeper());
}

}  // namespace tessuro
