#pragma once
// The chat-completions service as the translation tests script it: replies, the texts a batch
// request carries, an echoing handler, and a chat translator pointed at the fake server.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/fake_server.hpp"
#include "providers/translate/chat.hpp"

namespace tessuro::test {

using nlohmann::json;

inline std::string chat_reply_body(std::string_view content) {
  return json{
      {"choices", json::array({{{"message", {{"role", "assistant"}, {"content", content}}}}})}}
      .dump();
}

inline FakeReply chat_reply(std::string_view content) {
  return FakeReply::json(chat_reply_body(content));
}

// The texts of the user message of a chat request, by index.
inline std::vector<std::string> sent_texts(const ReceivedRequest& req) {
  const json body = json::parse(req.body);
  const json user = json::parse(body["messages"][1]["content"].get<std::string>());
  std::vector<std::string> texts;
  int expected = 1;
  for (const auto& c : user["cues"]) {
    EXPECT_EQ(c["index"], expected++);
    texts.push_back(c["text"]);
  }
  return texts;
}

// Answers every text T with "T!" except the ones `skip` names.
inline FakeServer::Handler echo_handler(const std::function<bool(const std::string&)>& skip = {}) {
  return [skip](const ReceivedRequest& req) {
    json out = json::array();
    int i = 1;
    for (const auto& text : sent_texts(req)) {
      if (!skip || !skip(text)) out.push_back({{"index", i}, {"text", text + "!"}});
      ++i;
    }
    return chat_reply(json{{"translations", out}}.dump());
  };
}

// Records the waits instead of sleeping; copies share one record.
struct SharedSleeper {
  std::shared_ptr<std::vector<std::chrono::nanoseconds>> waits =
      std::make_shared<std::vector<std::chrono::nanoseconds>>();
  Sleeper fn() const {
    return [w = waits](std::chrono::nanoseconds d, const std::stop_token&) {
      w->push_back(d);
      return true;
    };
  }
};

inline ChatTranslator chat_for(const FakeServer& server, std::string key = "sk-test",
                               std::optional<std::string> effort = std::nullopt,
                               std::string name = "xAI", const SharedSleeper& sleeper = {}) {
  return ChatTranslator(std::move(key), "grok-4.5", server.url() + "/v1", std::move(effort),
                        std::move(name), "xai", sleeper.fn());
}

}  // namespace tessuro::test
