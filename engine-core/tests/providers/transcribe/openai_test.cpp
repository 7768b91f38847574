/*
 * Tests the OpenAI-compatible transcription client. It uploads one audio part as multipart form
 * data to <base>/audio/transcriptions and reads the verbose_json segments back as cues. A Fixture
 * pairs a FakeServer with a temporary audio file; each test queues replies or installs a handler,
 * calls transcribe, and inspects the recorded requests. openai_language_field and
 * read_openai_segments are also checked directly. The last test runs the ElevenLabs, OpenAI and
 * xAI uploads through the same 429 retry rule.
 */
#include "providers/transcribe/openai.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <thread>

#include "fakes/fake_server.hpp"
#include "providers/transcribe/elevenlabs.hpp"
#include "providers/transcribe/stt_test_util.hpp"
#include "providers/transcribe/xai.hpp"
#include "support/temp_dir.hpp"

namespace tessuro {
namespace {

using nlohmann::json;
using test::error_of;
using test::FakeReply;
using test::FakeServer;
using test::TempDir;

// The largest millisecond value; a start too large to represent saturates to this instead of
// wrapping.
constexpr std::uint64_t kMaxMs = std::numeric_limits<std::uint64_t>::max();

struct Fixture {
  FakeServer server;
  TempDir dir;
  std::filesystem::path audio = dir / "part_001.mp3";
  // The explicit length of 17 keeps the two NUL bytes in the file.
  Fixture() { test::write_file(audio, std::string("ID3\x04\0\0audio bytes", 17)); }

  // The last two arguments are the display name used in error text and the label used by
  // describe().
  OpenAiTranscriber transcriber(std::string key = "K") const {
    return OpenAiTranscriber(std::move(key), "whisper-1", server.url() + "/v1", "OpenAI", "openai");
  }
};

TEST(OpenAiTranscriber, sends_the_fields_in_order_and_reads_segments) {
  Fixture f;
  f.server.push(FakeReply::json(
      R"({"text":"x","segments":[{"start":0.5,"end":1.25,"text":" Hello "},{"start":2,"end":3,"text":"world"}]})"));
  // "ja-JP" is sent as "ja", segment text is trimmed, and seconds become milliseconds.
  const auto cues = f.transcriber("sk-1").transcribe(f.audio, "ja-JP", {});
  ASSERT_TRUE(cues.has_value()) << display(cues.error());
  EXPECT_EQ(*cues, (std::vector<Cue>{{500, 1250, "Hello"}, {2000, 3000, "world"}}));

  ASSERT_EQ(f.server.request_count(), 1u);
  const auto req = f.server.request(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/v1/audio/transcriptions");
  EXPECT_EQ(req.header("Authorization"), "Bearer sk-1");
  const auto parts = req.form_parts();
  // Exactly five parts: four plain fields in a fixed order, then the file.
  ASSERT_EQ(parts.size(), 5u);
  const std::pair<std::string, std::string> fields[] = {
      {"model", "whisper-1"},
      {"language", "ja"},
      {"response_format", "verbose_json"},
      {"timestamp_granularities[]", "segment"},
  };
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(parts[i].name, fields[i].first);
    EXPECT_EQ(parts[i].data, fields[i].second);
    // Plain fields carry no filename; only the file part has one.
    EXPECT_FALSE(parts[i].filename.has_value()) << parts[i].name;
  }
  EXPECT_EQ(parts[4].name, "file");
  // The file part keeps the file's own name, takes its mime type from the .mp3 extension, and
  // carries the bytes unchanged.
  EXPECT_EQ(parts[4].filename, "part_001.mp3");
  EXPECT_EQ(parts[4].content_type, "audio/mpeg");
  EXPECT_EQ(parts[4].data, test::read_file(f.audio));
}

TEST(OpenAiTranscriber, empty_key_sends_no_authorization_header) {
  Fixture f;
  f.server.push(FakeReply::json(R"({"segments":[]})"));
  // An empty key and a base address with no path.
  OpenAiTranscriber custom("", "my-whisper", f.server.url(), "Custom (OpenAI-compatible)",
                           "custom");
  const auto cues = custom.transcribe(f.audio, "", {});
  ASSERT_TRUE(cues.has_value()) << display(cues.error());
  EXPECT_TRUE(cues->empty());
  const auto req = f.server.request(0);
  // With no path in the base, the target is just the endpoint path.
  EXPECT_EQ(req.target, "/audio/transcriptions");
  // An empty key means no Authorization header at all, not an empty Bearer value.
  EXPECT_EQ(req.header_count("Authorization"), 0u);
  // An empty language is still sent, as an empty field.
  const auto parts = req.form_parts();
  ASSERT_EQ(parts.size(), 5u);
  EXPECT_EQ(parts[1].name, "language");
  EXPECT_EQ(parts[1].data, "");
}

TEST(OpenAiTranscriber, language_is_cut_to_two_characters_as_given) {
  // The field is the first two characters, neither trimmed nor lowered: " ja" gives " j" and "JA"
  // stays upper case.
  const std::pair<std::string, std::string> cases[] = {
      {"ja", "ja"},  {"jpn", "jp"}, {"ja-JP", "ja"}, {"JA", "JA"},
      {" ja", " j"}, {"j", "j"},    {"", ""},        {"日本語", "日本"},  // characters, not bytes
  };
  for (const auto& [given, sent] : cases) {
    EXPECT_EQ(openai_language_field(given), sent) << '"' << given << '"';
  }
}

TEST(OpenAiTranscriber, label_and_part_length) {
  // describe() joins the label and the model with a colon, and OpenAI parts are 600 seconds long.
  const OpenAiTranscriber t("k", "whisper-1", "http://x", "OpenAI", "openai");
  EXPECT_EQ(t.describe(), "openai:whisper-1");
  EXPECT_EQ(t.chunk_seconds(), std::optional<std::uint32_t>(600));
  EXPECT_FALSE(t.accepts_original_audio());
  const OpenAiTranscriber c("", "m", "http://x", "Custom (OpenAI-compatible)", "custom");
  EXPECT_EQ(c.describe(), "custom:m");
}

TEST(ReadOpenAiSegments, reading_rules) {
  // Unlike Gemini, an end before start is kept, but a missing, null or unreadable end still gives
  // start plus 2000 ms. 0.0625 s is 62.5 ms and rounds up to 63. Only the ends of the text are
  // trimmed, so an inner space stays. Huge values saturate to kMaxMs. Segments without a usable
  // start, with blank or non-string text, or that are not objects are dropped.
  const struct {
    const char* name;
    const char* segments;
    std::vector<Cue> want;
  } cases[] = {
      {"halves round away from zero",
       R"([{"start":0.0625,"end":2,"text":"a"}])",
       {{63, 2000, "a"}}},
      {"string start, no end", R"([{"start":" 3.5 ","text":"a"}])", {{3500, 5500, "a"}}},
      {"unreadable end", R"([{"start":1,"end":"soon","text":"a"}])", {{1000, 3000, "a"}}},
      {"null end", R"([{"start":1,"end":null,"text":"a"}])", {{1000, 3000, "a"}}},
      {"negative start", R"([{"start":-1,"end":1,"text":"a"}])", {{0, 1000, "a"}}},
      {"huge start saturates",
       R"([{"start":1e300,"end":1e300,"text":"a"}])",
       {{kMaxMs, kMaxMs, "a"}}},
      {"text trimmed", R"([{"start":0,"end":1,"text":"  word  "}])", {{0, 1000, "word"}}},
      {"CJK space kept", R"([{"start":0,"end":1,"text":"日本 語"}])", {{0, 1000, "日本 語"}}},
      {"end before start passes", R"([{"start":5,"end":3,"text":"a"}])", {{5000, 3000, "a"}}},
      {"unusable segments dropped, order kept",
       R"([{"start":1,"end":2,"text":"one"},
           {"end":2,"text":"no start"},
           {"start":"abc","end":2,"text":"bad start"},
           {"start":null,"text":"null start"},
           {"start":2,"end":3,"text":"   "},
           {"start":3,"end":4},
           {"start":4,"end":5,"text":7},
           "not an object",
           {"start":0.5,"end":1,"text":"two"}])",
       {{1000, 2000, "one"}, {500, 1000, "two"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_openai_segments(json::parse(c.segments)), c.want) << c.name;
  }
}

TEST(OpenAiTranscriber, error_statuses_fail_after_one_request) {
  // Neither a 503 nor a 401 is retried on this path; each fails after one request.
  for (const int status : {503, 401}) {
    Fixture f;
    f.server.push(FakeReply::json(R"({"error":{"message":"try later"}})", status));
    OpenAiTranscriber custom("", "m", f.server.url(), "Custom (OpenAI-compatible)", "custom");
    const auto r = custom.transcribe(f.audio, "ja", {});
    const auto e = error_of<errors::Http>(r);
    EXPECT_EQ(e.status, status);
    // The error text uses the provider's display name and the message from the error object.
    EXPECT_EQ(display(r.error()),
              fmt::format("Custom (OpenAI-compatible) returned {}: try later", status));
    EXPECT_EQ(f.server.request_count(), 1u) << status;
  }
}

TEST(OpenAiTranscriber, replies_that_are_not_json_or_hold_no_segments) {
  Fixture f;
  // Five replies are served in order to the five calls below: two bodies that are not JSON, then
  // three JSON bodies without a usable segments array.
  f.server.push(FakeReply::text("Hello there"));
  f.server.push(FakeReply::text(""));
  f.server.push(FakeReply::json(R"({"text":"only text"})"));
  f.server.push(FakeReply::json(R"({"segments":{"start":1}})"));
  f.server.push(FakeReply::json(R"([1,2])"));
  const auto t = f.transcriber();
  for (int i = 0; i < 2; ++i) {
    const auto r = t.transcribe(f.audio, "ja", {});
    // Plain text and an empty body both count as not JSON.
    EXPECT_EQ(error_of<errors::BadReply>(r).text, "OpenAI sent a reply that isn't JSON");
  }
  for (int i = 0; i < 3; ++i) {
    const auto r = t.transcribe(f.audio, "ja", {});
    ASSERT_TRUE(r.has_value()) << display(r.error());
    // Only text, segments as an object, or a top-level array is not an error; each yields no cues.
    EXPECT_TRUE(r->empty());
  }
}

TEST(OpenAiTranscriber, nothing_is_sent_for_a_missing_file_or_a_bad_address) {
  Fixture f;
  const auto missing = f.transcriber().transcribe(f.dir / "gone.mp3", "ja", {});
  EXPECT_EQ(error_of<errors::Io>(missing).code, std::errc::no_such_file_or_directory);

  // Cutting the scheme off the fake server's address leaves a base the client cannot reach.
  OpenAiTranscriber no_scheme("", "m", f.server.url().substr(7), "Custom (OpenAI-compatible)",
                              "custom");
  const auto bad = no_scheme.transcribe(f.audio, "ja", {});
  // The address without a scheme fails as a Network error before any request reaches the server.
  error_of<errors::Network>(bad);
  EXPECT_EQ(f.server.request_count(), 0u);
}

TEST(OpenAiTranscriber, one_instance_serves_parts_from_several_threads) {
  Fixture f;
  // A handler answers every request instead of a reply queue, so the order in which the threads
  // arrive does not matter.
  f.server.set_handler([](const test::ReceivedRequest& req) {
    // Echo the uploaded file's bytes back as the segment text.
    for (const auto& part : req.form_parts()) {
      if (part.name == "file") {
        return FakeReply::json(
            json{{"segments", json::array({{{"start", 1}, {"end", 2}, {"text", part.data}}})}}
                .dump());
      }
    }
    // A request with no file part gets a 400, which would show up as a failed result.
    return FakeReply::json("{}", 400);
  });
  const auto t = f.transcriber();
  std::vector<std::filesystem::path> parts;
  for (int i = 0; i < 3; ++i) {
    parts.push_back(f.dir / fmt::format("part_{}.mp3", i));
    test::write_file(parts.back(), fmt::format("part {}", i));
  }
  std::vector<Result<std::vector<Cue>>> results(parts.size());
  {
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      // All threads share one const transcriber, and each writes only its own results slot.
      threads.emplace_back([&, i] { results[i] = t.transcribe(parts[i], "ja", {}); });
    }
  }
  for (std::size_t i = 0; i < parts.size(); ++i) {
    ASSERT_TRUE(results[i].has_value()) << display(results[i].error());
    // Each result holds its own part's text, so no reply went to the wrong call.
    EXPECT_EQ(*results[i], (std::vector<Cue>{{1000, 2000, fmt::format("part {}", i)}}));
  }
  EXPECT_EQ(f.server.request_count(), 3u);
}

// The three uploads: a 429 means the service took nothing, so the file is sent again.
TEST(Uploads, a_429_is_retried_under_the_shared_waits_streaming_the_file_again) {
  using namespace std::chrono_literals;
  using Make = std::function<std::unique_ptr<Transcriber>(const FakeServer&, Sleeper)>;
  // Each maker builds one of the three upload clients with the recording sleeper injected.
  const std::vector<std::pair<std::string, Make>> uploads = {
      {"ElevenLabs",
       [](const FakeServer& s, Sleeper sleeper) -> std::unique_ptr<Transcriber> {
         return std::make_unique<ElevenLabsTranscriber>("K", "scribe_v1", s.url() + "/v1",
                                                        std::move(sleeper));
       }},
      {"OpenAI",
       [](const FakeServer& s, Sleeper sleeper) -> std::unique_ptr<Transcriber> {
         return std::make_unique<OpenAiTranscriber>("K", "whisper-1", s.url() + "/v1", "OpenAI",
                                                    "openai", std::move(sleeper));
       }},
      {"xAI",
       [](const FakeServer& s, Sleeper sleeper) -> std::unique_ptr<Transcriber> {
         return std::make_unique<XaiTranscriber>("K", "grok-stt", s.url() + "/v1",
                                                 std::move(sleeper));
       }},
  };
  const std::string bytes("ID3\x04\0\0audio bytes", 17);
  for (const auto& [name, make] : uploads) {
    Fixture f;
    // The first 429 carries Retry-After 3 and the second has none. The waits recorded below are 3
    // s and then 4 s.
    f.server.push(FakeReply::json(R"({"error":"busy"})", 429).header("Retry-After", "3"));
    f.server.push(FakeReply::json(R"({"error":"busy"})", 429));
    f.server.push(FakeReply::json("{}"));
    test::RecordingSleeper sleeper;
    const auto cues = make(f.server, sleeper.fn())->transcribe(f.audio, "en", {});
    ASSERT_TRUE(cues.has_value()) << name << ": " << display(cues.error());
    EXPECT_EQ(sleeper.waits, (std::vector<std::chrono::nanoseconds>{3s, 4s})) << name;
    ASSERT_EQ(f.server.request_count(), 3u) << name;
    // Every attempt's file part holds the full bytes again, not a partial or empty upload.
    for (const auto& req : f.server.requests()) {
      std::optional<std::string> file;
      for (const auto& part : req.form_parts()) {
        if (part.name == "file") file = part.data;
      }
      EXPECT_EQ(file, bytes) << name;
    }

    // Any other status is sent once.
    Fixture once;
    // Any other status, here 503, fails at once with one request and no wait.
    once.server.push(FakeReply::json(R"({"error":"down"})", 503));
    test::RecordingSleeper none;
    const auto failed = make(once.server, none.fn())->transcribe(once.audio, "en", {});
    EXPECT_EQ(error_of<errors::Http>(failed).status, 503) << name;
    EXPECT_EQ(once.server.request_count(), 1u) << name;
    EXPECT_TRUE(none.waits.empty()) << name;
  }
}

}  // namespace
}  // namespace tessuro
