/*
 * Checks the Gemini translator and its reply reader against a local fake server. One test pins the
 * exact request: a POST to a path built from the base address and model, the key sent only in the
 * x-goog-api-key header, and a JSON body whose keys come out in sorted order. A table of cases
 * drives read_gemini_reply through joined text, declines and bodies that aren't JSON. The last two
 * tests cover the retry of busy answers with the waits this causes, and the refusal of a key that
 * would add a header line.
 */
#include "providers/translate/gemini.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "fakes/fake_server.hpp"
#include "providers/transcribe/stt_test_util.hpp"
#include "support/temp_dir.hpp"

namespace tessuro {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::answer_with_text;
using test::error_of;
using test::FakeReply;
using test::FakeServer;
using test::kSafety;
using test::RecordingSleeper;

TEST(GeminiTranslator, sends_the_body_with_the_key_in_its_header_only) {
  FakeServer server;
  server.push(FakeReply::json(answer_with_text(R"({"1":"Hello"})")));
  // The third argument is the base address; the model name goes between it and ":generateContent"
  // to make the path checked below.
  const GeminiTranslator t("gk-secret", "gemini-flash-latest", server.url() + "/v1beta");
  const auto r = t.translate("S", "U", {});
  ASSERT_TRUE(r.has_value()) << display(r.error());
  EXPECT_EQ(*r, R"({"1":"Hello"})");

  ASSERT_EQ(server.request_count(), 1u);
  const auto req = server.request(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/v1beta/models/gemini-flash-latest:generateContent");
  EXPECT_EQ(req.header("x-goog-api-key"), "gk-secret");
  EXPECT_EQ(req.header_count("Authorization"), 0u);
  // These two checks keep the key out of the request line, so it never shows up in a URL or query
  // string; it travels only in the header checked above.
  EXPECT_EQ(req.target.find("gk-secret"), std::string::npos);
  EXPECT_EQ(req.target.find('?'), std::string::npos);
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  // The body is compared as one exact string, which works because its keys are in sorted order:
  // contents, generationConfig, safetySettings, systemInstruction. The system text goes to
  // systemInstruction and the user text to a single user part. kSafety is the shared
  // safety-settings JSON from the test helpers.
  EXPECT_EQ(req.body, std::string(R"({"contents":[{"parts":[{"text":"U"}],"role":"user"}],)"
                                  R"("generationConfig":{"responseMimeType":"application/json"},)"
                                  R"("safetySettings":)") +
                          kSafety + R"(,"systemInstruction":{"parts":[{"text":"S"}]}})");
  EXPECT_EQ(t.describe(), "gemini:gemini-flash-latest");
}

TEST(GeminiGenerate, reading_the_answer) {
  // The cases show the order of rules the reader follows. Text parts of the first candidate only
  // are joined untrimmed, and other parts are skipped. That text wins over any finishReason or
  // blockReason. With no text, a string blockReason is named, otherwise finishReason, otherwise
  // "no content". For example, "empty texts count as none" joins "" and "", which gives nothing,
  // so STOP is named instead.
  const struct {
    const char* name;
    const char* reply;
    std::optional<std::string> text;  // none: the decline or error text below
    std::string error;
  } cases[] = {
      {"parts joined untrimmed",
       R"({"candidates":[{"content":{"parts":[{"text":" A"},{"inlineData":{}},{"text":"B "}]}}]})",
       " AB ", ""},
      {"text despite a cut-off and feedback",
       R"({"promptFeedback":{"blockReason":"OTHER"},"candidates":[{"finishReason":"MAX_TOKENS","content":{"parts":[{"text":"T"}]}}]})",
       "T", ""},
      {"finish reason named",
       R"({"candidates":[{"finishReason":"SAFETY","content":{"parts":[{"functionCall":{}}]}}]})",
       std::nullopt, "Gemini declined this request (SAFETY). Try another provider."},
      {"block reason wins",
       R"({"promptFeedback":{"blockReason":"PROHIBITED_CONTENT"},"candidates":[{"finishReason":"SAFETY"}]})",
       std::nullopt, "Gemini declined this request (PROHIBITED_CONTENT). Try another provider."},
      {"empty block reason", R"({"promptFeedback":{"blockReason":""}})", std::nullopt,
       "Gemini declined this request (). Try another provider."},
      {"non-string block reason falls through",
       R"({"promptFeedback":{"blockReason":3},"candidates":[{"finishReason":"RECITATION"}]})",
       std::nullopt, "Gemini declined this request (RECITATION). Try another provider."},
      {"empty object", "{}", std::nullopt,
       "Gemini declined this request (no content). Try another provider."},
      {"empty candidates", R"({"candidates":[]})", std::nullopt,
       "Gemini declined this request (no content). Try another provider."},
      {"top level not an object", "[1]", std::nullopt,
       "Gemini declined this request (no content). Try another provider."},
      {"second candidate never read",
       R"({"candidates":[{"content":{"parts":[]}},{"content":{"parts":[{"text":"late"}]}}]})",
       std::nullopt, "Gemini declined this request (no content). Try another provider."},
      {"empty texts count as none",
       R"({"candidates":[{"content":{"parts":[{"text":""},{"text":""}]},"finishReason":"STOP"}]})",
       std::nullopt, "Gemini declined this request (STOP). Try another provider."},
      {"plain text", "Internal error", std::nullopt, "Gemini sent a reply that isn't JSON"},
      {"empty body", "", std::nullopt, "Gemini sent a reply that isn't JSON"},
  };
  for (const auto& c : cases) {
    const auto r = read_gemini_reply(c.reply);
    if (c.text) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << display(r.error());
      EXPECT_EQ(*r, *c.text) << c.name;
    } else {
      // Each case without text expects a BadReply whose text is either the decline message or the
      // not-JSON message.
      EXPECT_EQ(error_of<errors::BadReply>(r).text, c.error) << c.name;
    }
  }
}

TEST(GeminiGenerate, errors_name_gemini_and_busy_answers_are_retried) {
  FakeServer server;
  // The replies are served in queue order: 503, then 429 with Retry-After 1.5, then success. The
  // first translate call therefore makes three requests.
  server.push(FakeReply::json(R"({"error":{"message":"overloaded"}})", 503));
  server.push(
      FakeReply::json(R"({"error":{"message":"slow down"}})", 429).header("Retry-After", "1.5"));
  server.push(FakeReply::json(answer_with_text("ok")));
  server.push(FakeReply::json(R"({"error":{"code":403,"message":"API key not valid"}})", 403));
  RecordingSleeper sleeper;
  const GeminiTranslator t("k", "m", server.url(), sleeper.fn());
  const auto ok = t.translate("s", "u", {});
  ASSERT_TRUE(ok.has_value()) << display(ok.error());
  EXPECT_EQ(*ok, "ok");
  // The 503 waits 2s, and the 429 waits the 1500ms taken from its Retry-After header. The
  // recording sleeper captures both waits without actually sleeping.
  EXPECT_EQ(sleeper.waits, (std::vector<std::chrono::nanoseconds>{2s, 1500ms}));
  EXPECT_EQ(server.request_count(), 3u);
  // Each retry resends the very same body as the first attempt.
  for (const auto& req : server.requests()) EXPECT_EQ(req.body, server.request(0).body);

  // The queued 403 is not retried, so only one more request is made. It surfaces as an Http error
  // whose display carries the provider name, the status and the message from the JSON error.
  const auto refused = t.translate("s", "u", {});
  const auto e = error_of<errors::Http>(refused);
  EXPECT_EQ(e.provider_name, "Gemini");
  EXPECT_EQ(display(refused.error()), "Gemini returned 403: API key not valid");
  EXPECT_EQ(server.request_count(), 4u);
}

TEST(GeminiGenerate, a_key_that_could_add_headers_is_refused_before_sending) {
  FakeServer server;
  // The key holds CR LF followed by a header line. The translator must fail with a Network error
  // before any request reaches the server.
  const GeminiTranslator t("k\r\nX-Evil: 1", "m", server.url());
  error_of<errors::Network>(t.translate("s", "u", {}));
  EXPECT_EQ(server.request_count(), 0u);
}

}  // namespace
}  // namespace tessuro
