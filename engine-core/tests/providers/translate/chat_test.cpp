/*
 * Tests the chat-completions translator against the fake server. It checks the exact request sent,
 * how the reply is read or rejected, the result of an address without a scheme, and retries
 * through an injected sleeper. Replies are queued in order and requests are read back from the
 * server.
 */
#include "providers/translate/chat.hpp"

#include <gtest/gtest.h>

#include <tessuro/version.hpp>

#include "providers/translate/chat_fake.hpp"

namespace tessuro {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::chat_for;
using test::chat_reply;
using test::FakeReply;
using test::FakeServer;
using test::SharedSleeper;

TEST(ChatTranslator, request_body_and_headers) {
  FakeServer server;
  server.push(chat_reply("  {\"translations\":[]}  "));
  server.push(chat_reply("ok"));
  const auto with_effort = chat_for(server, "sk-1", "low");
  // The effort "low" adds reasoning_effort to the body. Keys below are in alphabetical order, as
  // nlohmann::json writes objects.
  const auto answer = with_effort.translate("S \"1\"", "U\u00e9", {});
  ASSERT_TRUE(answer.has_value()) << display(answer.error());
  EXPECT_EQ(*answer, "  {\"translations\":[]}  ");  // returned exactly, not trimmed
  const auto req = server.request(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/v1/chat/completions");
  EXPECT_EQ(req.header("Authorization"), "Bearer sk-1");
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_EQ(req.header("User-Agent"), "tessuro/" + std::string(kVersion));
  EXPECT_EQ(
      req.body,
      "{\"messages\":[{\"content\":\"S \\\"1\\\"\",\"role\":\"system\"},{\"content\":\"U\u00e9\","
      "\"role\":\"user\"}],\"model\":\"grok-4.5\",\"reasoning_effort\":\"low\","
      "\"response_format\":{\"type\":\"json_object\"},\"stream\":false}");

  // An empty key sends no Authorization header. Without an effort, the reasoning_effort field is
  // left out.
  const auto no_key = chat_for(server, "");
  ASSERT_TRUE(no_key.translate("S", "U", {}).has_value());
  const auto plain = server.request(1);
  EXPECT_FALSE(plain.header("Authorization").has_value());
  EXPECT_EQ(plain.body,
            "{\"messages\":[{\"content\":\"S\",\"role\":\"system\"},{\"content\":\"U\",\"role\":"
            "\"user\"}],\"model\":\"grok-4.5\",\"response_format\":{\"type\":\"json_object\"},"
            "\"stream\":false}");
  // describe joins the provider id and the model, not the display name.
  EXPECT_EQ(no_key.describe(), "xai:grok-4.5");
}

TEST(ChatTranslator, unusable_replies_are_bad_replies) {
  // Valid JSON without a usable string content, including whitespace-only content, is an empty
  // translation. A body that won't parse is not JSON; this includes one with an invalid byte and
  // one made of 5 MiB of opening braces. Messages use the name passed to chat_for.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"choices":[]})", "DeepSeek sent an empty translation"},
      {R"({"choices":[{}]})", "DeepSeek sent an empty translation"},
      {R"({"choices":[{"message":{"content":null}}]})", "DeepSeek sent an empty translation"},
      {R"({"choices":[{"message":{"content":5}}]})", "DeepSeek sent an empty translation"},
      {R"({"choices":[{"message":{"content":" \n\t "}}]})", "DeepSeek sent an empty translation"},
      {R"({"choices":{"message":{"content":"x"}}})", "DeepSeek sent an empty translation"},
      {R"([1,2])", "DeepSeek sent an empty translation"},
      {"<html><body>Welcome</body></html>", "DeepSeek sent a reply that isn't JSON"},
      {"", "DeepSeek sent a reply that isn't JSON"},
      {"{\"choices\":[{\"message\":{\"content\":\"\xff\"", "DeepSeek sent a reply that isn't JSON"},
      {std::string(std::size_t{5} * 1024 * 1024, '{'), "DeepSeek sent a reply that isn't JSON"},
  };
  for (const auto& [body, text] : cases) {
    FakeServer server;
    server.push(FakeReply::text(body, 200));
    const auto t = chat_for(server, "k", std::nullopt, "DeepSeek");
    const auto r = t.translate("S", "U", {});
    ASSERT_FALSE(r.has_value()) << body;
    EXPECT_TRUE(holds<errors::BadReply>(r.error()));
    EXPECT_EQ(display(r.error()), text) << body;
  }
}

TEST(ChatTranslator, invalid_utf8_in_a_reply_becomes_replacement_characters) {
  FakeServer server;
  server.push(FakeReply::json("{\"choices\":[{\"message\":{\"content\":\"ok \xff\"}}]}"));
  const auto t = chat_for(server);
  // Invalid UTF-8 in the content is replaced rather than rejected: the bad byte becomes a
  // three-byte replacement sequence.
  EXPECT_EQ(t.translate("S", "U", {}).value(), "ok \xEF\xBF\xBD");
}

TEST(ChatTranslator, address_without_scheme_sends_nothing) {
  FakeServer server;
  // The address has no scheme, so the call fails as a Network error without reaching the server.
  ChatTranslator t("k", "m", "127.0.0.1:" + std::to_string(server.port()) + "/v1", std::nullopt,
                   "Custom (OpenAI-compatible)", "custom");
  const auto r = t.translate("S", "U", {});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(holds<errors::Network>(r.error())) << display(r.error());
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(ChatTranslator, retries_rate_limits_with_the_injected_sleeper) {
  FakeServer server;
  // The 429 with Retry-After 7 leads to a 7 s wait. The 502 after it has no header and leads to a
  // 4 s wait. The sleeper only records the waits, so the test runs at once.
  server.push(FakeReply::json(R"({"error":{"message":"slow"}})", 429).header("Retry-After", "7"));
  server.push(FakeReply::json("{}", 502));
  server.push(chat_reply("done"));
  SharedSleeper sleeper;
  const auto t = chat_for(server, "k", std::nullopt, "xAI", sleeper);
  EXPECT_EQ(t.translate("S", "U", {}).value(), "done");
  EXPECT_EQ(*sleeper.waits, (std::vector<std::chrono::nanoseconds>{7s, 4s}));
  EXPECT_EQ(server.request_count(), 3u);
}

}  // namespace
}  // namespace tessuro
