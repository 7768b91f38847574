/*
 * Tests the shared reply rules that provider clients rely on: retrying and waiting in
 * send_with_retry and send_upload, turning responses into bodies or Http errors, picking an error
 * message out of a body, reading Retry-After, and parsing JSON replies. Each retry test queues
 * canned answers on a FakeServer, which hands them out in order and records every request. A
 * RecordingSleeper stands in for real sleeping, so each test can compare the exact list of
 * requested waits. The third argument of send_with_retry is a stop token, and `{}` means nothing
 * cancels.
 */
#include "providers/reply_rules.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include "fakes/fake_server.hpp"
#include "fakes/json_post.hpp"
#include "providers/transcribe/stt_test_util.hpp"

namespace tessuro {
namespace {

using namespace std::chrono_literals;
using test::FakeReply;
using test::FakeServer;
using test::json_post;
using test::RecordingSleeper;

// Returns the Http alternative of a failed result, or a static empty Http when the result
// succeeded or holds another error. Each mismatch is reported through EXPECT, and the caller can
// still read the fields without touching a missing value.
const errors::Http& http_error(const Result<std::string>& r) {
  EXPECT_FALSE(r.has_value());
  static const errors::Http kNone{};
  if (r.has_value()) return kNone;
  const auto* e = std::get_if<errors::Http>(&r.error());
  EXPECT_NE(e, nullptr) << display(r.error());
  return e != nullptr ? *e : kNone;
}

// Five attempts leave four waits between them, and no wait follows the last answer; the backoff
// starts at 2 s and doubles: 2, 4, 8, 16.
TEST(SendWithRetry, five_503s_make_five_requests_with_doubling_waits) {
  FakeServer server;
  for (int i = 0; i < 5; ++i)
    server.push(FakeReply::json(R"({"error":"busy )" + std::to_string(i) + "\"}", 503));
  RecordingSleeper sleeper;
  const auto r = send_with_retry(json_post(server), "xAI", {}, sleeper.fn());
  const auto& e = http_error(r);
  EXPECT_EQ(e.status, 503);
  EXPECT_EQ(e.provider_name, "xAI");
  EXPECT_EQ(e.message, "busy 4");  // the fifth answer is the one read
  EXPECT_EQ(server.request_count(), 5u);
  EXPECT_EQ(sleeper.waits, (std::vector<std::chrono::nanoseconds>{2s, 4s, 8s, 16s}));
  // Every attempt carries the same body.
  for (const auto& req : server.requests()) EXPECT_EQ(req.body, R"({"a":1})");
}

// Every tested retryable status gets one retry after a single 2 s backoff, and the second answer's
// body comes back unchanged.
TEST(SendWithRetry, retryable_statuses_then_success_returns_the_body) {
  for (const int status : {429, 500, 502, 503, 504}) {
    FakeServer server;
    server.push(FakeReply::json("{}", status));
    server.push(FakeReply::json(R"({"ok":true})"));
    RecordingSleeper sleeper;
    const auto r = send_with_retry(json_post(server), "OpenAI", {}, sleeper.fn());
    ASSERT_TRUE(r.has_value()) << status << ": " << display(r.error());
    EXPECT_EQ(*r, R"({"ok":true})");
    EXPECT_EQ(server.request_count(), 2u) << status;
    EXPECT_EQ(sleeper.waits, std::vector<std::chrono::nanoseconds>{2s}) << status;
  }
}

// These statuses end the call on the first answer with no wait; the message comes from
// error.message, trimmed from "  no  " to "no".
TEST(SendWithRetry, other_statuses_are_not_retried) {
  for (const int status : {400, 401, 402, 403, 404, 501}) {
    FakeServer server;
    server.push(FakeReply::json(R"({"error":{"message":"  no  "}})", status));
    RecordingSleeper sleeper;
    const auto r = send_with_retry(json_post(server), "DeepSeek", {}, sleeper.fn());
    const auto& e = http_error(r);
    EXPECT_EQ(e.status, status);
    EXPECT_EQ(e.message, "no");
    EXPECT_EQ(server.request_count(), 1u) << status;
    EXPECT_TRUE(sleeper.waits.empty());
  }
}

// One case per run: a nullopt entry queues a 429 with no Retry-After header, and waits is the
// exact sleep list expected before the final success.
struct WaitCase {
  std::vector<std::optional<std::string>> retry_after;  // per retryable answer
  std::vector<std::chrono::nanoseconds> waits;
};

// Traced cases: 120 s is capped to 60 s, and 1.5 becomes 1500 ms. An HTTP date is not read, so the
// 2 s backoff applies. "0" waits zero. After "3" the next backoff is 4 s, because the backoff
// follows the attempt number rather than the last wait. A huge value caps at 60 s, and the four
// unreadable values fall back to 2, 4, 8 and 16 s.
TEST(SendWithRetry, waits_follow_retry_after_and_the_backoff) {
  const WaitCase cases[] = {
      {{"120"}, {60s}},
      {{"1.5"}, {1500ms}},
      {{"Wed, 21 Oct 2015 07:28:00 GMT"}, {2s}},
      {{"0"}, {0s}},
      {{"3", std::nullopt}, {3s, 4s}},  // the backoff doubles after a Retry-After wait too
      {{std::nullopt, "100000000000000000000"}, {2s, 60s}},
      {{"-1", "inf", "nan", "0x10"}, {2s, 4s, 8s, 16s}},
  };
  for (const auto& c : cases) {
    FakeServer server;
    for (const auto& value : c.retry_after) {
      FakeReply reply = FakeReply::json("{}", 429);
      if (value) reply.header("Retry-After", *value);
      server.push(std::move(reply));
    }
    // A final success ends each case, so the result must have a value once all retries are spent.
    server.push(FakeReply::json("done"));
    RecordingSleeper sleeper;
    const auto r = send_with_retry(json_post(server), "xAI", {}, sleeper.fn());
    ASSERT_TRUE(r.has_value()) << display(r.error());
    // Labels a failing case by its first header value, or "none" when that answer had no header.
    EXPECT_EQ(sleeper.waits, c.waits) << (c.retry_after[0] ? *c.retry_after[0] : "none");
  }
}

// An upload retries a 429 only, under the same caps: five attempts at most, no wait over 60 s.
TEST(SendUpload, five_429s_make_five_attempts_with_waits_capped_at_sixty_seconds) {
  FakeServer server;
  // The first two waits come from Retry-After: 120 s and a value too large for a duration are both
  // cut to 60 s.
  server.push(FakeReply::json("{}", 429).header("Retry-After", "120"));
  server.push(FakeReply::json("{}", 429).header("Retry-After", "100000000000000000000"));
  for (int i = 0; i < 3; ++i) server.push(FakeReply::json("{}", 429));
  server.push(FakeReply::json("late"));  // a sixth attempt would get this
  int built = 0;
  // Called once per attempt, so each upload is rebuilt from scratch; built reaching 5 proves a
  // request is never reused.
  const auto build = [&]() -> Result<MultipartRequest> {
    ++built;
    MultipartRequest req;
    req.url = server.url() + "/v1/speech-to-text";
    req.parts.push_back({"model_id", std::string("scribe_v2")});
    return req;
  };
  RecordingSleeper sleeper;
  // After the attempts run out, send_upload returns the last 429 response as a value rather than
  // an error. The third wait is 8 s because the backoff still counts the earlier Retry-After
  // attempts.
  const auto r = send_upload(build, {}, sleeper.fn());
  ASSERT_TRUE(r.has_value()) << display(r.error());
  EXPECT_EQ(r->status, 429);
  EXPECT_EQ(server.request_count(), 5u);
  EXPECT_EQ(built, 5);
  EXPECT_EQ(sleeper.waits, (std::vector<std::chrono::nanoseconds>{60s, 60s, 8s, 16s}));
}

// A dropped connection is a Network error straight away; the queued second answer is never fetched
// and no wait is recorded.
TEST(SendWithRetry, transport_failure_is_not_retried) {
  FakeServer server;
  server.push(FakeReply::drop());
  server.push(FakeReply::json("unused"));
  RecordingSleeper sleeper;
  const auto r = send_with_retry(json_post(server), "xAI", {}, sleeper.fn());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(holds<errors::Network>(r.error())) << display(r.error());
  EXPECT_EQ(server.request_count(), 1u);
  EXPECT_TRUE(sleeper.waits.empty());
}

// The scoped server is destroyed before use, so its port is closed and the connection is refused.
TEST(SendWithRetry, refused_connection_is_a_network_error) {
  std::string url;
  {
    FakeServer gone;
    url = gone.url();
  }
  HttpRequest req;
  req.url = url + "/x";
  // Uses the default sleeper, and a refused connection fails at once, so no real wait happens.
  const auto r = send_with_retry(req, "xAI", {});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(holds<errors::Network>(r.error()));
  EXPECT_TRUE(display(r.error()).starts_with("network: ")) << display(r.error());
}

// A 30 s Retry-After puts the worker into a long wait. Finishing in under 5 s, with only one
// request made, shows that the stop ends the wait instead of starting a retry.
TEST(SendWithRetry, stop_during_the_wait_is_cancelled) {
  FakeServer server;
  server.push(FakeReply::json("{}", 503).header("Retry-After", "30"));
  server.push(FakeReply::json("unused"));
  std::stop_source stop;
  auto done = std::async(std::launch::async, [&] {
    return send_with_retry(json_post(server), "xAI", stop.get_token());
  });
  ASSERT_TRUE(server.wait_for_requests(1, 5s));
  // Gives the worker time to enter its wait before the stop is requested.
  std::this_thread::sleep_for(50ms);
  const auto start = std::chrono::steady_clock::now();
  stop.request_stop();
  const auto r = done.get();
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(holds<errors::Cancelled>(r.error())) << display(r.error());
  EXPECT_LT(took, 5s);
  EXPECT_EQ(server.request_count(), 1u);
}

// A 2xx status, including 299, yields the body with invalid UTF-8 replaced: 0xFF becomes EF BF BD,
// the bytes of U+FFFD. A 302 is an Http error whose text is the provider name, the status and the
// body.
TEST(ReadResponse, success_body_is_lossy_utf8_and_failure_is_http) {
  HttpResponse ok{200,
                  {},
                  "a\xff"
                  "b"};
  EXPECT_EQ(read_response(ok, "X").value(),
            "a\xEF\xBF\xBD"
            "b");
  HttpResponse created{299, {}, "x"};
  EXPECT_TRUE(read_response(created, "X").has_value());
  HttpResponse bad{302, {}, "<html><body>Moved</body></html>"};
  const auto r = read_response(bad, "ElevenLabs");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(display(r.error()), "ElevenLabs returned 302: <html><body>Moved</body></html>");
}

// A 5 MiB body survives in full on success. The sleeper lambda returns true at once, and the 500
// answer is left unread here.
TEST(ReadResponse, five_megabyte_bodies_are_read_whole) {
  FakeServer server;
  std::string big(std::size_t{5} * 1024 * 1024, 'a');
  server.push(FakeReply::text(big, 200));
  server.push(FakeReply::text(big, 500));
  const auto r = send_with_retry(json_post(server), "X", {}, [](auto, auto) { return true; });
  EXPECT_EQ(r.value().size(), big.size());
  HttpRequest req = json_post(server);
  // Fetches the queued 500 directly, skipping retries, so read_response sees the large failing
  // body; its message is cut to 300 characters.
  const auto resp = http_client().send(req, {});
  const auto e = read_response(resp.value(), "X");
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(std::get<errors::Http>(e.error()).message, std::string(300, 'a'));
}

// A raw reply body and the message error_message should derive from it.
struct MessageCase {
  std::string body;
  std::string message;
};

// The order traced by the cases is error.message, error as a string, detail.message, detail as a
// string, then message. A non-string value at one place falls through to the next. With none
// present, the whole body is trimmed and cut to 300 characters, so a JSON array or HTML comes back
// as is.
TEST(ErrorMessage, takes_the_first_string_of_the_five_places) {
  const std::string thousand(1000, 'z');
  const MessageCase cases[] = {
      {R"({"error":{"message":"  Incorrect API key provided  "}})", "Incorrect API key provided"},
      {R"({"error":"plain string"})", "plain string"},
      {R"({"error":{"code":5},"detail":{"message":"from detail"}})", "from detail"},
      {R"({"error":{"code":5}})", R"({"error":{"code":5}})"},
      {R"({"detail":"just detail","message":"m"})", "just detail"},
      {R"({"message":"only message"})", "only message"},
      {R"({"error":{"message":7},"message":"fallthrough"})", "fallthrough"},
      {R"({"error":{"message":"esc \"q\" \u00e9"}})", "esc \"q\" \u00e9"},
      {R"(["error"])", R"(["error"])"},
      {"Bad gateway\n", "Bad gateway"},
      {"", ""},
      {"  \t\n ", ""},
      {"<html><head><title>502</title></head></html>",
       "<html><head><title>502</title></head></html>"},
      {thousand, std::string(300, 'z')},
      {R"({"error":{"message":")" + std::string(400, 'e') + "\"}}", std::string(300, 'e')},
  };
  for (const auto& c : cases) EXPECT_EQ(error_message(c.body), c.message) << c.body;
}

// 400 three-byte characters are cut to 300 characters, which is 900 bytes, so no sequence is
// split.
TEST(ErrorMessage, cuts_by_characters_never_inside_a_sequence) {
  std::string body;
  for (int i = 0; i < 400; ++i) body += "\xE3\x81\x82";  // あ
  const std::string m = error_message(body);
  EXPECT_EQ(m.size(), 900u);
  // Invalid bytes become U+FFFD before cutting.
  EXPECT_EQ(error_message("\xff"), "\xEF\xBF\xBD");
}

// wait is nullopt where the value must be rejected.
struct RetryAfterCase {
  std::string value;
  std::optional<std::chrono::nanoseconds> wait;
};

// Traced rules: surrounding spaces and tabs are trimmed, one leading plus is allowed, and
// decimals, exponents and fractions down to 1 ns are read. "-0" counts as zero. Negatives,
// infinities, NaN, hex, empty or blank values, inner spaces, dates, control or non-ASCII bytes and
// a doubled sign all yield nullopt.
TEST(RetryAfter, reads_decimal_seconds_only) {
  const RetryAfterCase cases[] = {
      {"120", 120s},
      {"1.5", 1500ms},
      {" 2 ", 2s},
      {"\t3\t", 3s},
      {"+4", 4s},
      {"0", 0s},
      {"-0", 0s},
      {"1e1", 10s},
      {".25", 250ms},
      {"0.000000001", 1ns},
      {"-1", std::nullopt},
      {"inf", std::nullopt},
      {"Infinity", std::nullopt},
      {"nan", std::nullopt},
      {"0x10", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"1 2", std::nullopt},
      {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
      {"5\x01", std::nullopt},
      {"5\xc3\xa9", std::nullopt},
      {"++1", std::nullopt},
  };
  for (const auto& c : cases) {
    // The header is written in lower case here and in mixed case below, so the name match ignores
    // case.
    HttpResponse r{429, {{"retry-after", c.value}}, ""};
    EXPECT_EQ(retry_after_secs(r), c.wait) << c.value;
  }
  HttpResponse none{429, {}, ""};
  EXPECT_EQ(retry_after_secs(none), std::nullopt);
  // The first header decides.
  HttpResponse two{429, {{"Retry-After", "x"}, {"Retry-After", "1"}}, ""};
  EXPECT_EQ(retry_after_secs(two), std::nullopt);
  // Huge values saturate rather than overflow; the caller caps them at 60 s.
  HttpResponse huge{429, {{"Retry-After", "1e300"}}, ""};
  ASSERT_TRUE(retry_after_secs(huge).has_value());
  EXPECT_GT(*retry_after_secs(huge), 60s);
}

// Empty input, HTML, truncated JSON, two concatenated values and invalid UTF-8 all give the same
// BadReply text, naming the provider.
TEST(ParseJsonReply, not_json_is_a_bad_reply_naming_the_provider) {
  for (const std::string& text :
       std::vector<std::string>{"", "<html>oops</html>", "{\"a\":", "{} {}", "\xff"}) {
    const auto r = parse_json_reply("DeepSeek", text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(display(r.error()), "DeepSeek sent a reply that isn't JSON");
  }
  EXPECT_EQ(parse_json_reply("X", R"({"a":[1]})").value()["a"][0], 1);
  // Deep nesting is parsed without recursion and freed without a crash.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  EXPECT_TRUE(parse_json_reply("X", deep).has_value());
}

}  // namespace
}  // namespace tessuro
