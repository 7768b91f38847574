/*
 * Tests the Xai transcriber against a local fake server: the multipart request it posts, the
 * language field it derives, how reply words become cues, and which failures it reports. Each test
 * queues the fake's replies in order, runs transcribe on a file in a temporary directory, then
 * checks the result and the requests the server recorded. Size checks use sparse files, so a file
 * at the upload limit costs no disk space. The stop token is exercised from a background thread.
 */
#include "providers/transcribe/xai.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stop_token>
#include <thread>

#include "fakes/fake_server.hpp"
#include "formats/cue_builder.hpp"
#include "providers/transcribe/stt_test_util.hpp"
#include "support/temp_dir.hpp"

namespace tessuro {
namespace {

using nlohmann::json;
using test::error_of;
using test::FakeReply;
using test::FakeServer;
using test::TempDir;

// Must match the transcriber's refusal message exactly, since the test compares the error text
// with it.
constexpr const char* kLimitText =
    "This audio is over xAI's 500 MB limit. Try ElevenLabs for long videos.";

// A file of that size whose bytes take no disk space.
void make_sparse(const std::filesystem::path& path, std::uint64_t size) {
  // resize_file needs an existing file, so an empty one is written first. Growing it then leaves a
  // hole instead of written bytes.
  test::write_file(path, "");
  std::error_code ec;
  std::filesystem::resize_file(path, size, ec);
  ASSERT_FALSE(ec) << ec.message();
}

TEST(XaiTranscriber, sends_the_fields_in_order_and_builds_cues_from_the_words) {
  FakeServer server;
  TempDir dir;
  const auto audio = dir / "audio.m4a";
  test::write_file(audio, "m4a bytes");
  // Times and speakers come both as numbers and as strings. The expected cues are therefore built
  // by the same reader and cue builder rather than written out. This test checks the wiring; the
  // reading rules have their own test.
  const char* reply = R"({"text":"Hello world","words":[
      {"text":" Hello","start":0.1,"end":0.5,"speaker":0},
      {"text":"world ","start":"0.6","end":"1.0","speaker":"0"},
      {"text":"Next","start":3.0,"end":3.5,"speaker":1}]})";
  server.push(FakeReply::json(reply));
  const XaiTranscriber t("xk", "grok-stt", server.url() + "/v1");
  // The language " JA " must reach the form trimmed and lower-cased as "ja", as the field table
  // below requires.
  const auto cues = t.transcribe(audio, " JA ", {});
  ASSERT_TRUE(cues.has_value()) << display(cues.error());
  EXPECT_EQ(*cues, build_cues(read_xai_words(json::parse(reply)["words"])));
  EXPECT_FALSE(cues->empty());

  ASSERT_EQ(server.request_count(), 1u);
  const auto req = server.request(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/v1/stt");
  EXPECT_EQ(req.header("Authorization"), "Bearer xk");
  const auto parts = req.form_parts();
  // Five plain fields and then the file part, in exactly this order.
  ASSERT_EQ(parts.size(), 6u);
  const std::pair<std::string, std::string> fields[] = {
      {"model", "grok-stt"}, {"language", "ja"},        {"format", "true"},
      {"diarize", "true"},   {"filler_words", "false"},
  };
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(parts[i].name, fields[i].first);
    EXPECT_EQ(parts[i].data, fields[i].second);
    EXPECT_FALSE(parts[i].filename.has_value()) << parts[i].name;
  }
  // The file part comes last and is named after the path's file name. A .m4a file is sent as
  // audio/mp4.
  EXPECT_EQ(parts[5].name, "file");
  EXPECT_EQ(parts[5].filename, "audio.m4a");
  EXPECT_EQ(parts[5].content_type, "audio/mp4");
  EXPECT_EQ(parts[5].data, "m4a bytes");
}

// The input is trimmed and lower-cased first. The spellings jp, jpn and japanese become ja;
// anything else keeps its first two characters. Truncation counts UTF-8 characters, not bytes, and
// letters outside ASCII are not case-folded. Blank input gives an empty field.
TEST(XaiTranscriber, language_rule) {
  const std::pair<std::string, std::string> cases[] = {
      {"JA", "ja"},       {" ja ", "ja"},  {"jp", "ja"},  {"JPN", "ja"},      {"jpn", "ja"},
      {"Japanese", "ja"}, {"en-US", "en"}, {"yue", "yu"}, {"jpx", "jp"},      {"", ""},
      {"  ", ""},         {"e", "e"},      {"Éa", "Éa"},  {"日本語", "日本"},
  };
  for (const auto& [given, sent] : cases) {
    EXPECT_EQ(xai_language_field(given), sent) << '"' << given << '"';
  }
}

TEST(XaiTranscriber, always_posts_to_its_own_address) {
  // The environment variable names another address. The two-argument constructor still uses the
  // fixed public one, so the environment cannot redirect uploads.
  test::ScopedEnv env("TESSURO_XAI_BASE_URL", "http://127.0.0.1:9/v1");
  const XaiTranscriber t("k", "grok-stt");
  EXPECT_EQ(t.base_url(), "https://api.x.ai/v1");
  EXPECT_EQ(t.describe(), "xai:grok-stt");
  EXPECT_EQ(t.chunk_seconds(), std::nullopt);
  EXPECT_FALSE(t.accepts_original_audio());
}

// Times may be numbers or numeric strings; a missing end copies the start, and a null or missing
// time reads as 0. Text is kept untrimmed. A speaker must be a whole number, or a whole-number
// string with optional spaces, that fits in int64; the int64 minimum is kept. "+", "2.0", 2.0,
// words, null and a value above the int64 range give no speaker. Entries that aren't objects or
// lack string text are dropped, and the rest keep their order.
TEST(ReadXaiWords, reading_rules) {
  const struct {
    const char* name;
    const char* words;
    std::vector<TimedWord> want;
  } cases[] = {
      {"string times",
       R"([{"text":"a","start":"1.5","end":"2"}])",
       {{std::nullopt, "a", 1.5, 2.0}}},
      {"no end", R"([{"text":"a","start":1.5}])", {{std::nullopt, "a", 1.5, 1.5}}},
      {"null start", R"([{"text":"a","start":null,"end":1}])", {{std::nullopt, "a", 0.0, 1.0}}},
      {"nothing timed", R"([{"text":"a"}])", {{std::nullopt, "a", 0.0, 0.0}}},
      {"text untrimmed",
       R"([{"text":"  a ","start":1,"end":2}])",
       {{std::nullopt, "  a ", 1.0, 2.0}}},
      {"speakers",
       R"([{"text":"a","speaker":2},{"text":"b","speaker":"2"},{"text":"c","speaker":" -1 "},
           {"text":"d","speaker":"+"},{"text":"e","speaker":"2.0"},{"text":"f","speaker":2.0},
           {"text":"g","speaker":"two"},{"text":"h","speaker":null},
           {"text":"i","speaker":18446744073709551615},{"text":"j","speaker":-9223372036854775808}])",
       {{2, "a", 0, 0},
        {2, "b", 0, 0},
        {-1, "c", 0, 0},
        {std::nullopt, "d", 0, 0},
        {std::nullopt, "e", 0, 0},
        {std::nullopt, "f", 0, 0},
        {std::nullopt, "g", 0, 0},
        {std::nullopt, "h", 0, 0},
        {std::nullopt, "i", 0, 0},
        {std::numeric_limits<std::int64_t>::min(), "j", 0, 0}}},
      {"unusable skipped, order kept",
       R"([{"text":"one","start":1,"end":2},{"text":7,"start":2},"word",{"start":3},null,
           {"text":"two","start":4,"end":5}])",
       {{std::nullopt, "one", 1, 2}, {std::nullopt, "two", 4, 5}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_xai_words(json::parse(c.words)), c.want) << c.name;
  }
}

TEST(XaiTranscriber, replies_without_usable_words_give_no_cues) {
  FakeServer server;
  TempDir dir;
  const auto audio = dir / "a.mp3";
  test::write_file(audio, "x");
  // Five replies, each valid JSON but without a words array of objects. Each must give success
  // with no cues rather than an error.
  for (const char* reply :
       {R"({"words":[]})", R"({"text":"hello"})", R"({"words":{"text":"a"}})", "[1]", "3"}) {
    server.push(FakeReply::json(reply));
  }
  const XaiTranscriber t("k", "m", server.url() + "/v1");
  for (int i = 0; i < 5; ++i) {
    const auto r = t.transcribe(audio, "ja", {});
    ASSERT_TRUE(r.has_value()) << display(r.error());
    EXPECT_TRUE(r->empty());
  }
}

TEST(XaiTranscriber, errors) {
  FakeServer server;
  TempDir dir;
  const auto audio = dir / "a.mp3";
  test::write_file(audio, "x");
  server.push(FakeReply::json(R"({"error":"busy"})", 500));
  server.push(FakeReply::text("<html>oops</html>"));
  const XaiTranscriber t("k", "m", server.url() + "/v1");
  const auto busy = t.transcribe(audio, "ja", {});
  // A server error becomes an error showing the status and the reply's error string.
  EXPECT_EQ(display(busy.error()), "xAI returned 500: busy");
  EXPECT_EQ(server.request_count(), 1u);  // uploads are sent once
  EXPECT_EQ(error_of<errors::BadReply>(t.transcribe(audio, "ja", {})).text,
            "xAI sent a reply that isn't JSON");

  // A missing file fails with an Io error before anything is sent, so the request count stays at
  // 2.
  const auto missing = t.transcribe(dir / "gone.mp3", "ja", {});
  EXPECT_EQ(error_of<errors::Io>(missing).code, std::errc::no_such_file_or_directory);
  EXPECT_EQ(server.request_count(), 2u);
}

TEST(XaiTranscriber, file_over_the_limit_is_refused_before_sending) {
  FakeServer server;
  TempDir dir;
  const auto audio = dir / "long.mp3";
  // One byte over the limit is refused before any connection opens, which the connection count of
  // zero proves.
  make_sparse(audio, kXaiUploadLimit + 1);
  const XaiTranscriber t("k", "m", server.url() + "/v1");
  const auto r = t.transcribe(audio, "ja", {});
  EXPECT_EQ(error_of<errors::BadReply>(r).text, kLimitText);
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_EQ(server.connection_count(), 0u);
}

TEST(XaiTranscriber, file_at_the_limit_goes_out_and_a_stop_ends_the_upload) {
  FakeServer server;
  TempDir dir;
  const auto audio = dir / "long.mp3";
  // A file of exactly the limit may go out. The queued empty reply is used only if the upload
  // finishes before the stop.
  make_sparse(audio, kXaiUploadLimit);
  server.push(FakeReply::json(R"({"words":[]})"));
  const XaiTranscriber t("k", "m", server.url() + "/v1");
  std::stop_source stop;
  std::optional<Result<std::vector<Cue>>> result;
  std::thread upload([&] { result = t.transcribe(audio, "ja", stop.get_token()); });
  // The upload has begun once the server holds a connection; pushing 500 MiB through the
  // loopback would only slow the test down, so it is stopped there.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Polls for up to 20 seconds. On timeout the stop is still requested, and the connection count
  // check below fails.
  while (server.connection_count() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  stop.request_stop();
  upload.join();
  // Exactly one connection: stopping must not lead to a reconnect.
  EXPECT_EQ(server.connection_count(), 1u);
  ASSERT_TRUE(result.has_value());
  // A very fast machine may finish the upload first; any other end is a fault.
  if (!result->has_value()) {
    EXPECT_TRUE(holds<errors::Cancelled>(result->error())) << display(result->error());
  }
}

}  // namespace
}  // namespace tessuro
