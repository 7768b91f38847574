/*
 * Tests the translator that asks a primary chat translator first and turns to a second one only
 * for certain errors. hands_over decides which errors move the call: a missing key, statuses 401,
 * 402, 403 and 429, and a 400 whose message mentions an API key. Any other failure returns the
 * primary's error. Every call starts with the primary again.
 */
#include "providers/translate/fallback.hpp"

#include <gtest/gtest.h>

#include <future>

#include "providers/translate/chat_fake.hpp"

namespace tessuro {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::chat_reply;
using test::FakeReply;
using test::FakeServer;
using test::SharedSleeper;

// Two fake servers behind translators with different keys, models and efforts. They share one
// recording sleeper, so retries never really wait.
struct Pair {
  FakeServer primary_server;
  FakeServer fallback_server;
  SharedSleeper sleeper;
  FallbackTranslator translator{
      std::make_unique<ChatTranslator>("k1", "grok-4.5", primary_server.url() + "/v1", "low", "xAI",
                                       "xai", sleeper.fn()),
      std::make_unique<ChatTranslator>("k2", "gpt-5-mini", fallback_server.url() + "/v1",
                                       std::nullopt, "OpenAI", "openai", sleeper.fn())};
};

TEST(FallbackTranslator, hands_over_on_key_payment_and_rate_limit) {
  const std::pair<int, std::string> cases[] = {
      {401, "unauthorized"},
      {402, "pay up"},
      {403, "forbidden"},
      {429, "slow down"},
      {400, "Incorrect API key provided"},
  };
  for (const auto& [status, message] : cases) {
    Pair p;
    p.primary_server.set_default(
        FakeReply::json(json{{"error", {{"message", message}}}}.dump(), status));
    p.fallback_server.push(chat_reply("from fallback"));
    const auto r = p.translator.translate("S", "U", {});
    ASSERT_TRUE(r.has_value()) << status << ": " << display(r.error());
    EXPECT_EQ(*r, "from fallback");
    // A 429 is retried by the primary, five requests in all, before handing over. The other
    // statuses hand over after one request.
    EXPECT_EQ(p.primary_server.request_count(), status == 429 ? 5u : 1u);
    EXPECT_EQ(p.fallback_server.request_count(), 1u);
    // The fallback sends its own key and model.
    const auto req = p.fallback_server.request(0);
    EXPECT_EQ(req.header("Authorization"), "Bearer k2");
    EXPECT_EQ(json::parse(req.body)["model"], "gpt-5-mini");
    // The fallback was built without an effort, so its body has no reasoning_effort.
    EXPECT_FALSE(json::parse(req.body).contains("reasoning_effort"));
  }
}

TEST(FallbackTranslator, keeps_the_primary_error_for_server_and_network_failures) {
  const FakeReply failures[] = {
      FakeReply::json(R"({"error":{"message":"internal"}})", 500),
      FakeReply::json(R"({"error":{"message":"bad"}})", 400),
      FakeReply::drop(),
      FakeReply::text("<html>not json</html>", 200),
  };
  for (const auto& failure : failures) {
    Pair p;
    // set_default gives every retry the same failure. None of these hand over, so the primary's
    // error comes back.
    p.primary_server.set_default(failure);
    const auto r = p.translator.translate("S", "U", {});
    ASSERT_FALSE(r.has_value());
    EXPECT_FALSE(FallbackTranslator::hands_over(r.error())) << display(r.error());
    EXPECT_EQ(p.fallback_server.request_count(), 0u) << display(r.error());
  }
}

TEST(FallbackTranslator, fallback_error_is_returned_and_primary_is_asked_every_time) {
  Pair p;
  p.primary_server.set_default(FakeReply::json(R"({"error":"no credit"})", 402));
  p.fallback_server.push(FakeReply::json(R"({"error":{"message":"bad key"}})", 401));
  p.fallback_server.push(chat_reply("second"));
  auto r = p.translator.translate("S", "U", {});
  ASSERT_FALSE(r.has_value());
  // The fallback's own error is returned, under the fallback's name.
  EXPECT_EQ(display(r.error()), "OpenAI returned 401: bad key");
  r = p.translator.translate("S", "U", {});
  EXPECT_EQ(r.value(), "second");
  // The second call asks the primary again, so a hand-over never sticks.
  EXPECT_EQ(p.primary_server.request_count(), 2u);
  EXPECT_EQ(p.translator.describe(), "xai:grok-4.5 then openai:gpt-5-mini");
}

TEST(FallbackTranslator, hand_over_rule) {
  // A 400 hands over only when its message contains "API key" in any case. "apikey" without the
  // space doesn't match.
  const std::pair<EngineError, bool> cases[] = {
      {errors::NeedsKey{"xai"}, true},
      {errors::Http{"xAI", "", 401}, true},
      {errors::Http{"xAI", "", 402}, true},
      {errors::Http{"xAI", "", 403}, true},
      {errors::Http{"xAI", "", 429}, true},
      {errors::Http{"xAI", "Your API KEY is wrong", 400}, true},
      {errors::Http{"xAI", "", 500}, false},
      {errors::Http{"xAI", "apikey", 400}, false},
      {errors::Network{"Timeout was reached"}, false},
      {errors::Cancelled{}, false},
      {errors::BadReply{"xAI sent an empty translation"}, false},
      {errors::Settings{"x"}, false},
  };
  for (const auto& [error, expected] : cases) {
    EXPECT_EQ(FallbackTranslator::hands_over(error), expected) << display(error);
  }
}

TEST(FallbackTranslator, cancel_does_not_start_the_fallback) {
  Pair p;
  p.primary_server.push(FakeReply::stall());
  std::stop_source stop;
  auto done = std::async(std::launch::async,
                         [&] { return p.translator.translate("S", "U", stop.get_token()); });
  ASSERT_TRUE(p.primary_server.wait_for_requests(1, 5s));
  // A stop while the primary waits gives Cancelled, which doesn't hand over.
  stop.request_stop();
  const auto r = done.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(holds<errors::Cancelled>(r.error()));
  EXPECT_EQ(p.fallback_server.request_count(), 0u);
}

}  // namespace
}  // namespace tessuro
