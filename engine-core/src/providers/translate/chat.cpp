/*
 * Sends one system-and-user message pair to an OpenAI-compatible chat-completions endpoint and
 * returns the text of the first choice. request_body writes the JSON body. translate wraps that
 * body in a POST that is retried through send_with_retry, parses the reply and walks
 * choices[0].message.content. The provider name and id given at construction label the errors and
 * the describe string.
 */
#include "providers/translate/chat.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <tessuro/json_text.hpp>
#include <tessuro/trim.hpp>

namespace tessuro {

ChatTranslator::ChatTranslator(std::string api_key, std::string model, std::string base_url,
                               std::optional<std::string> reasoning_effort,
                               std::string provider_name, std::string provider_id, Sleeper sleeper)
    : ServiceTranslator(std::move(api_key), std::move(model), std::move(base_url),
                        std::move(sleeper)),
      reasoning_effort_(std::move(reasoning_effort)),
      provider_name_(std::move(provider_name)),
      provider_id_(std::move(provider_id)) {}

std::string ChatTranslator::describe() const {
  return fmt::format("{}:{}", provider_id_, model());
}

// response_format json_object asks the model for a JSON object answer, and stream false asks for
// one whole reply instead of chunks.
std::string ChatTranslator::request_body(std::string_view system, std::string_view user) const {
  // nlohmann's json keeps object members in key order: the body comes out sorted.
  nlohmann::json body = {
      {"messages", nlohmann::json::array({{{"content", system}, {"role", "system"}},
                                          {{"content", user}, {"role", "user"}}})},
      {"model", model()},
      {"response_format", {{"type", "json_object"}}},
      {"stream", false},
  };
  // When unset, the field is left out of the body entirely instead of being sent as null.
  if (reasoning_effort_) body["reasoning_effort"] = *reasoning_effort_;
  return to_json_text(body);
}

Result<std::string> ChatTranslator::translate(std::string_view system, std::string_view user,
                                              std::stop_token stop) const {
  HttpRequest request;
  request.method = "POST";
  request.url = fmt::format("{}/chat/completions", base_url());
  request.headers.emplace_back("Content-Type", "application/json");
  // An empty key sends no Authorization header, but request.key is still set to it.
  if (!api_key().empty()) request.headers.emplace_back("Authorization", "Bearer " + api_key());
  request.key = api_key();
  request.body = request_body(system, user);
  // The limit is 600 seconds for the whole exchange, separate from the waits between retries.
  request.time_limit = kChatTimeLimit;
  const std::string reply =
      TRY(send_with_retry(request, {provider_name_, provider_id_}, stop, sleeper()));
  const nlohmann::json json = TRY(parse_json_reply(provider_name_, reply));
  // Each link of choices[0].message.content is type-checked. A missing or mistyped link leaves
  // content null and ends in the same BadReply as a blank answer.
  const nlohmann::json* content = nullptr;
  if (json.is_object()) {
    const auto choices = json.find("choices");
    if (choices != json.end() && choices->is_array() && !choices->empty() &&
        choices->front().is_object()) {
      const auto message = choices->front().find("message");
      if (message != choices->front().end() && message->is_object()) {
        const auto c = message->find("content");
        if (c != message->end() && c->is_string()) content = &*c;
      }
    }
  }
  if (content == nullptr || is_blank(content->get_ref<const std::string&>())) {
    return fail(errors::BadReply{fmt::format("{} sent an empty translation", provider_name_)});
  }
  return content->get<std::string>();
}

}  // namespace tessuro
