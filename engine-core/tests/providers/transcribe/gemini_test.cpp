/*
 * Tests the Gemini transcription client against a fake HTTP server. It covers the instruction
 * built from a language code, the exact generateContent body with inline audio and a response
 * schema, retry and error wording, and cancellation through a stop token. Each test queues canned
 * replies in the order the client will consume them, then inspects the recorded requests.
 * read_gemini_transcript accepts only an answer that is a bare JSON array, and read_gemini_entries
 * turns that array into millisecond cues.
 */
#include "providers/transcribe/gemini.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "base/base64.hpp"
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
using test::TempDir;

// The expected instruction for "ja". The next test builds its other expectations by splicing a
// different code into this string, so its wording must match gemini_transcribe_instruction
// exactly.
constexpr const char* kInstructionJa =
    "Transcribe the speech in this audio in its original language (ja). Return one entry per "
    "spoken phrase of at most 7 seconds, with start and end in seconds from the beginning of the "
    "audio. Skip music, silence and sound effects. Do not translate or add commentary.";

TEST(GeminiTranscriber, instruction_takes_the_language_code_unchanged) {
  EXPECT_EQ(gemini_transcribe_instruction("ja"), kInstructionJa);
  // Only the code changes: not trimmed, not lowered, and a code that looks like the
  // placeholder is not replaced again.
  const std::string text = kInstructionJa;
  // at points just past the "(" before "ja". So substr(0, at) + code + substr(at + 2) replaces
  // exactly the two characters "ja"; for "EN" the text reads "(EN)".
  const std::size_t at = text.find("(ja)") + 1;
  // The codes cover the placeholder text itself, padding spaces, upper case and the empty string,
  // and each must appear verbatim.
  for (const std::string code : {"{language}", " pt-BR ", "EN", ""}) {
    EXPECT_EQ(gemini_transcribe_instruction(code), text.substr(0, at) + code + text.substr(at + 2))
        << code;
  }
}

TEST(GeminiTranscriber, sends_the_audio_inline_with_the_schema) {
  FakeServer server;
  TempDir dir;
  const auto audio = dir / "part_002.mp3";
  // The length argument is needed because the bytes include a NUL; the base64 expected in the body
  // below is checked against exactly these four bytes.
  test::write_file(audio, std::string("\xfb\xff\xbf\x00", 4));
  // The entry text " hi " comes back trimmed, and 1.5 and 3.25 seconds become 1500 and 3250 ms.
  server.push(FakeReply::json(answer_with_text(R"([{"start":1.5,"end":3.25,"text":" hi "}])")));
  // The third argument is the base address; the target is that base followed by
  // /models/<model>:generateContent.
  const GeminiTranscriber t("gk", "gemini-flash-latest", server.url() + "/v1beta");
  const auto cues = t.transcribe(audio, "ja", {});
  ASSERT_TRUE(cues.has_value()) << display(cues.error());
  EXPECT_EQ(*cues, (std::vector<Cue>{{1500, 3250, "hi"}}));

  const auto req = server.request(0);
  EXPECT_EQ(req.target, "/v1beta/models/gemini-flash-latest:generateContent");
  EXPECT_EQ(req.header("x-goog-api-key"), "gk");
  // The key travels only in the x-goog-api-key header, never in the request target.
  EXPECT_EQ(req.target.find("gk"), std::string::npos);
  // The whole body is compared as one string, so the key order (the schema's keys appear
  // alphabetically), the temperature of 0 and the shared kSafety block must all match byte for
  // byte.
  EXPECT_EQ(
      req.body,
      std::string(
          R"({"contents":[{"parts":[{"inline_data":{"data":"+/+/AA==","mime_type":"audio/mpeg"}},{"text":")") +
          kInstructionJa +
          R"("}]}],"generationConfig":{"responseMimeType":"application/json","responseSchema":)"
          R"({"items":{"properties":{"end":{"type":"NUMBER"},"start":{"type":"NUMBER"},)"
          R"("text":{"type":"STRING"}},"required":["start","end","text"],"type":"OBJECT"},)"
          R"("type":"ARRAY"},"temperature":0},"safetySettings":)" +
          kSafety + "}");
  EXPECT_EQ(t.describe(), "gemini:gemini-flash-latest");
  // Gemini audio goes in 360-second parts, and the client wants the prepared part rather than the
  // original audio.
  EXPECT_EQ(t.chunk_seconds(), std::optional<std::uint32_t>(360));
  EXPECT_FALSE(t.accepts_original_audio());
}

TEST(GeminiTranscriber, empty_file_and_mime_type_by_extension) {
  FakeServer server;
  TempDir dir;
  const auto wav = dir / "empty.wav";
  // An empty file is still sent, with an empty data string, rather than refused.
  test::write_file(wav, "");
  server.push(FakeReply::json(answer_with_text("[]")));
  const GeminiTranscriber t("gk", "m", server.url());
  const auto cues = t.transcribe(wav, "en", {});
  ASSERT_TRUE(cues.has_value()) << display(cues.error());
  EXPECT_TRUE(cues->empty());
  const json body = json::parse(server.request(0).body);
  EXPECT_EQ(body["contents"][0]["parts"][0]["inline_data"]["data"], "");
  // The mime type follows the .wav extension, as .mp3 gave audio/mpeg in the test above.
  EXPECT_EQ(body["contents"][0]["parts"][0]["inline_data"]["mime_type"], "audio/wav");
  // The content entry is sent without a role field.
  EXPECT_FALSE(body["contents"][0].contains("role"));
}

TEST(GeminiTranscriber, retries_resend_the_audio_and_errors_name_gemini) {
  FakeServer server;
  TempDir dir;
  const auto audio = dir / "a.mp3";
  test::write_file(audio, "abc");
  // Four replies for three calls. The 500 is retried and the next reply ends the first call; the
  // 400 and the SAFETY candidate answer one later call each.
  server.push(FakeReply::json("{}", 500));
  server.push(FakeReply::json(answer_with_text("[]")));
  server.push(FakeReply::json(R"({"error":{"message":"bad key"}})", 400));
  server.push(FakeReply::json(R"({"candidates":[{"finishReason":"SAFETY"}]})"));
  RecordingSleeper sleeper;
  // The recording sleeper replaces the wait between attempts, so the retry happens with no real
  // delay.
  const GeminiTranscriber t("gk", "m", server.url(), sleeper.fn());
  ASSERT_TRUE(t.transcribe(audio, "ja", {}).has_value());
  EXPECT_EQ(server.request_count(), 2u);
  // The retry resends an identical body, audio included.
  EXPECT_EQ(server.request(1).body, server.request(0).body);
  EXPECT_NE(server.request(1).body.find(R"("data":"YWJj")"), std::string::npos);

  const auto refused = t.transcribe(audio, "ja", {});
  // An error reply's message is shown with its status under the name Gemini.
  EXPECT_EQ(display(refused.error()), "Gemini returned 400: bad key");
  const auto declined = t.transcribe(audio, "ja", {});
  // A candidate that finished with SAFETY and carries no content becomes a BadReply that names the
  // finish reason.
  EXPECT_EQ(error_of<errors::BadReply>(declined).text,
            "Gemini declined this request (SAFETY). Try another provider.");
}

TEST(GeminiTranscriber, missing_file_is_io_and_nothing_is_sent) {
  FakeServer server;
  TempDir dir;
  const GeminiTranscriber t("gk", "m", server.url());
  // The file is read before anything is sent, so a missing path fails as Io with the system error
  // code.
  const auto r = t.transcribe(dir / "gone.mp3", "ja", {});
  EXPECT_EQ(error_of<errors::Io>(r).code, std::errc::no_such_file_or_directory);
  // A directory path fails with is_a_directory, also without a request.
  EXPECT_EQ(error_of<errors::Io>(t.transcribe(dir.path(), "ja", {})).code,
            std::errc::is_a_directory);
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(GeminiTranscriber, a_stop_request_ends_the_call_with_cancelled) {
  FakeServer server;
  TempDir dir;
  const auto audio = dir / "a.mp3";
  test::write_file(audio, "abc");
  const GeminiTranscriber t("gk", "m", server.url());
  std::stop_source before;
  before.request_stop();
  // A token stopped before the call yields Cancelled, and no request is made.
  error_of<errors::Cancelled>(t.transcribe(audio, "ja", before.get_token()));
  EXPECT_EQ(server.request_count(), 0u);

  // A stop during the wait between attempts ends the call there.
  server.push(FakeReply::json("{}", 503));
  std::stop_source during;
  const GeminiTranscriber waiting("gk", "m", server.url(),
                                  [&](std::chrono::nanoseconds, const std::stop_token& stop) {
                                    during.request_stop();
                                    // Returning false once a stop is requested tells the client
                                    // the wait was cut short.
                                    return !stop.stop_requested();
                                  });
  error_of<errors::Cancelled>(waiting.transcribe(audio, "ja", during.get_token()));
  // Only the first attempt reached the server; the retry never went out.
  EXPECT_EQ(server.request_count(), 1u);
}

TEST(ReadGeminiTranscript, only_a_bare_array_is_a_transcript) {
  // Every accepted answer parses as an array but yields no cues: it is either empty or has no
  // element with a usable start.
  const char* const accepted[] = {
      "[]",
      " \r\n\t[ ]\n\n ",
      R"([{"start":"x","text":"a"},{"text":"b"}])",  // no usable start: empty, no error
      R"([1,"two",null,[3]])",
  };
  for (const char* answer : accepted) {
    const auto r = read_gemini_transcript(answer);
    ASSERT_TRUE(r.has_value()) << answer << ": " << display(r.error());
    EXPECT_TRUE(r->empty()) << answer;
  }
  // Refused forms include code fences, a wrapping object, prose before the array, trailing text
  // and a byte order mark. Malformed JSON, a JSON string holding an array, an empty answer and a
  // leading form feed are refused too.
  const char* const refused[] = {
      "```json\n[]\n```",
      R"({"entries":[{"start":1,"end":2,"text":"a"}]})",
      R"(Here you go: [{"start":1,"end":2,"text":"a"}])",
      "[] trailing",
      "\xEF\xBB\xBF[]",
      "[{\"start\":1,}]",
      "\"[]\"",
      "",
      "\f[]",
  };
  for (const char* answer : refused) {
    EXPECT_EQ(error_of<errors::BadReply>(read_gemini_transcript(answer)).text,
              "Gemini sent a transcript that isn't valid JSON")
        << answer;
  }
}

TEST(ReadGeminiEntries, reading_rules) {
  // A missing, unreadable, NaN or not-later end gives start plus 2000 ms, so start 5 with end 3
  // gives 5000-7000. Seconds round to whole ms (0.0025 gives 3). Start -0.4 gives 0-1600, so the
  // fallback end comes from the raw start before it is clamped to 0. Entries without a numeric
  // start, or with blank or non-string text, are skipped and the rest keep their order.
  const struct {
    const char* name;
    const char* entries;
    std::vector<Cue> want;
  } cases[] = {
      {"times and trimmed text",
       R"([{"start":1.5,"end":3.25,"text":"  word  "}])",
       {{1500, 3250, "word"}}},
      {"string start, unreadable end",
       R"([{"start":" 2.5 ","end":"x","text":"a"}])",
       {{2500, 4500, "a"}}},
      {"end before start", R"([{"start":5,"end":3,"text":"a"}])", {{5000, 7000, "a"}}},
      {"end equal to start", R"([{"start":5,"end":5,"text":"a"}])", {{5000, 7000, "a"}}},
      {"nan end", R"([{"start":1,"end":"nan","text":"a"}])", {{1000, 3000, "a"}}},
      {"string end", R"([{"start":1,"end":"4","text":"a"}])", {{1000, 4000, "a"}}},
      {"rounding", R"([{"start":0.0025,"end":12.3456,"text":"a"}])", {{3, 12346, "a"}}},
      {"negative start", R"([{"start":-0.4,"text":"a"}])", {{0, 1600, "a"}}},
      {"order kept, unusable skipped",
       R"([{"start":9,"end":10,"text":"late"},
           {"end":2,"text":"no start"},
           {"start":null,"end":2,"text":"null start"},
           {"start":true,"end":2,"text":"bool start"},
           {"start":1,"end":2,"text":" \u3000 "},
           {"start":1,"end":2,"text":["a"]},
           "string",
           {"start":1,"end":2,"text":"early"}])",
       {{9000, 10000, "late"}, {1000, 2000, "early"}}},
  };
  for (const auto& c : cases) {
    // Parsed JSON is passed straight in, so this checks the conversion apart from the answer
    // parsing.
    EXPECT_EQ(read_gemini_entries(json::parse(c.entries)), c.want) << c.name;
  }
}

}  // namespace
}  // namespace tessuro
