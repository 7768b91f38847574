/*
 * Tests the ElevenLabs transcriber and its helpers. The cases cover language-code mapping, the
 * exact multipart upload, the no-retry failure handling, the checks made before any byte is sent,
 * and cancellation while the answer is awaited. Most of the file covers reading the answer: an SRT
 * export is chosen from additional_formats and parsed into cues. When no export yields cues, the
 * timed words are read, built into cues and stripped of CJK spaces. The upload and cancellation
 * tests drive a real ElevenLabsTranscriber against a FakeServer.
 */
#include "providers/transcribe/elevenlabs.hpp"

#include <gtest/gtest.h>

#include <future>

#include "base/base64.hpp"
#include "fakes/fake_server.hpp"
#include "formats/cue_builder.hpp"
#include "support/temp_dir.hpp"

namespace tessuro {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::FakeReply;
using test::FakeServer;

// Two cues. The first line has a space between two Japanese runs, which the parsed cue drops; the
// mixed Latin and Japanese line keeps its space.
constexpr std::string_view kSrt =
    "1\n00:00:01,000 --> 00:00:02,500\nこんにちは 世界\n\n"
    "2\n00:00:03,000 --> 00:00:04,000\nHello 世界\n";

// One SRT export cut to our subtitle limits, written as a compact value with sorted keys.
std::string export_request() {
  // nlohmann::json stores objects with sorted keys, so dump() gives the compact, key-sorted string
  // that the form field must match byte for byte.
  return json::array({{{"format", "srt"},
                       {"include_speakers", false},
                       {"include_timestamps", true},
                       {"max_characters_per_line", 48},
                       {"max_segment_chars", 48},
                       {"max_segment_duration_s", 7},
                       {"segment_on_silence_longer_than_s", 0.85}}})
      .dump();
}

// Cue times are in milliseconds: 00:00:01,000 to 00:00:02,500 becomes 1000 to 2500.
std::vector<Cue> srt_cues() {
  return {{1000, 2500, "こんにちは世界"}, {3000, 4000, "Hello 世界"}};
}

// Input is trimmed and lowered. The listed two-letter codes, plus JP, map to three-letter codes;
// anything else, including region tags, full names and three-letter codes, passes through lowered.
TEST(ElevenLabs, language_codes) {
  const std::pair<std::string, std::string> cases[] = {
      {" JA ", "jpn"},
      {"JP", "jpn"},
      {"EN", "eng"},
      {"ko", "kor"},
      {"zh", "zho"},
      {"es", "spa"},
      {"fr", "fra"},
      {"DE", "deu"},
      {"it", "it"},
      {"Ja-JP", "ja-jp"},
      {"Japanese", "japanese"},
      {"", ""},
      {"  ", ""},
      {"jpn", "jpn"},
      {"\xC3\x89S", "\xC3\x89s"}};  // only ASCII letters are lowered
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(map_language_code(in), out) << in;
  }
}

TEST(ElevenLabs, request_fields_in_order_with_the_file_last) {
  test::TempDir dir;
  std::string audio(100000, '\0');
  // The bytes cycle through values 0 to 250, NUL included, so the check proves binary audio
  // reaches the server unaltered.
  for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<char>(i % 251);
  test::write_file(dir / "part 1.m4a", audio);
  FakeServer server;
  server.push(FakeReply::json(
      json{{"additional_formats", {{{"requested_format", "srt"}, {"content", kSrt}}}}}.dump()));
  // The base URL ends in /v1, and the request target below shows that the path is appended to it.
  ElevenLabsTranscriber t("xi-key", "scribe_v2", server.url() + "/v1");
  const auto cues = t.transcribe(dir / "part 1.m4a", " JA ", {});
  ASSERT_TRUE(cues.has_value()) << display(cues.error());
  EXPECT_EQ(*cues, srt_cues());
  ASSERT_EQ(server.request_count(), 1u);
  const auto req = server.request(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/v1/speech-to-text");
  EXPECT_EQ(req.header("xi-api-key"), "xi-key");
  // The key travels in xi-api-key alone, never in Authorization.
  EXPECT_FALSE(req.header("Authorization").has_value());
  // The upload is sent with a known length rather than chunked.
  EXPECT_FALSE(req.chunked);
  const auto parts = req.form_parts();
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"model_id", "scribe_v2"},
      {"language_code", "jpn"},
      {"diarize", "true"},
      {"timestamps_granularity", "word"},
      {"tag_audio_events", "true"},
      {"no_verbatim", "true"},
      {"additional_formats", export_request()},
  };
  // Seven plain text fields come in fixed order, then exactly one file part last, which carries
  // the file name and a MIME type derived from the .m4a extension.
  ASSERT_EQ(parts.size(), expected.size() + 1);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(parts[i].name, expected[i].first);
    EXPECT_EQ(parts[i].data, expected[i].second) << parts[i].name;
    EXPECT_FALSE(parts[i].filename.has_value());
    EXPECT_FALSE(parts[i].content_type.has_value());
  }
  EXPECT_EQ(parts.back().name, "file");
  EXPECT_EQ(parts.back().filename, "part 1.m4a");
  EXPECT_EQ(parts.back().content_type, "audio/mp4");
  EXPECT_TRUE(parts.back().data == audio);
  EXPECT_EQ(t.describe(), "elevenlabs:scribe_v2");
  // No chunk length is set, and the original audio is sent whole.
  EXPECT_FALSE(t.chunk_seconds().has_value());
  EXPECT_TRUE(t.accepts_original_audio());
}

// A blank language is trimmed to empty, yet the field stays at index 1; an .mp3 file is sent as
// audio/mpeg.
TEST(ElevenLabs, empty_language_still_sends_the_field) {
  test::TempDir dir;
  test::write_file(dir / "a.mp3", "ID3");
  FakeServer server;
  server.push(FakeReply::json("{}"));
  ElevenLabsTranscriber t("k", "m", server.url());
  ASSERT_TRUE(t.transcribe(dir / "a.mp3", "  ", {}).has_value());
  const auto parts = server.request(0).form_parts();
  ASSERT_GE(parts.size(), 2u);
  EXPECT_EQ(parts[1].name, "language_code");
  EXPECT_EQ(parts[1].data, "");
  EXPECT_EQ(parts.back().content_type, "audio/mpeg");
}

// Even 503 is not retried here, and the message is taken from detail.message. The queued second
// reply stays unused, which proves it.
TEST(ElevenLabs, failures_are_not_retried) {
  test::TempDir dir;
  test::write_file(dir / "a.mp3", "ID3");
  for (const int status : {503, 401}) {
    FakeServer server;
    server.push(FakeReply::json(R"({"detail":{"message":"Too busy"}})", status));
    server.push(FakeReply::json("{}"));
    ElevenLabsTranscriber t("k", "scribe_v2", server.url() + "/v1");
    const auto r = t.transcribe(dir / "a.mp3", "ja", {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(display(r.error()), "ElevenLabs returned " + std::to_string(status) + ": Too busy");
    EXPECT_EQ(server.request_count(), 1u);
  }
  // A dropped connection gives a Network error after a single request.
  FakeServer dropping;
  dropping.push(FakeReply::drop());
  ElevenLabsTranscriber t("k", "scribe_v2", dropping.url() + "/v1");
  const auto r = t.transcribe(dir / "a.mp3", "ja", {});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(holds<errors::Network>(r.error()));
  EXPECT_EQ(dropping.request_count(), 1u);
}

// A missing file gives an Io error. A key holding CR LF and an address without a scheme give
// Network errors. A request count of zero shows that all three are caught before anything is sent.
TEST(ElevenLabs, nothing_is_sent_for_a_missing_file_a_bad_key_or_address) {
  test::TempDir dir;
  test::write_file(dir / "a.mp3", "ID3");
  FakeServer server;
  ElevenLabsTranscriber good("k", "m", server.url());
  auto r = good.transcribe(dir / "missing.mp3", "ja", {});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(holds<errors::Io>(r.error()));
  ElevenLabsTranscriber bad_key("k\r\nX-Evil: 1", "m", server.url());
  r = bad_key.transcribe(dir / "a.mp3", "ja", {});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(holds<errors::Network>(r.error()));
  ElevenLabsTranscriber no_scheme("k", "m", "127.0.0.1:" + std::to_string(server.port()));
  r = no_scheme.transcribe(dir / "a.mp3", "ja", {});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(holds<errors::Network>(r.error()));
  EXPECT_EQ(server.request_count(), 0u);
}

// The server accepts the upload but never answers, so the stop must end the wait for the answer
// with Cancelled.
TEST(ElevenLabs, cancel_during_the_upload_answer) {
  test::TempDir dir;
  test::write_file(dir / "a.mp3", "ID3");
  FakeServer server;
  server.push(FakeReply::stall());
  ElevenLabsTranscriber t("k", "m", server.url());
  std::stop_source stop;
  auto done = std::async(std::launch::async,
                         [&] { return t.transcribe(dir / "a.mp3", "ja", stop.get_token()); });
  ASSERT_TRUE(server.wait_for_requests(1, 5s));
  stop.request_stop();
  const auto r = done.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(holds<errors::Cancelled>(r.error())) << display(r.error());
}

// Encodes bytes as standard base64 with '=' padding. The loop takes whole three-byte groups, and
// the tail handles one or two leftover bytes; for example, a lone 'M' (0x4D) gives indices 19 and
// 16, that is "TQ==".
std::string b64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63],
            kAlphabet[v & 63]};
  }
  if (i + 1 == bytes.size()) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
  }
  return out;
}

// Adds kSrt as content only when the case gives none, so a case can still set empty content.
json srt_item(json fields) {
  if (!fields.contains("content")) fields["content"] = kSrt;
  return fields;
}

// chosen is nullopt when no export should be selected.
struct ExportCase {
  std::string name;
  json formats;
  std::optional<std::string> chosen;
};

// Traced rules: format names match without regard to case, and only the exact name srt counts. A
// string requested_format decides over format, but a file_extension of srt, even with leading
// dots, still selects the item. A non-string requested_format falls through to format. Items
// without content, non-objects, bad base64 and base64 that decodes to invalid UTF-8 are skipped.
// Only a boolean true flag triggers decoding. The first usable item wins, even with empty content.
TEST(ElevenLabs, selects_the_first_usable_srt_export) {
  const std::string other = "1\n00:00:09,000 --> 00:00:10,000\nother\n";
  const ExportCase cases[] = {
      {"upper-case name", json::array({srt_item({{"requested_format", "SRT"}})}),
       std::string(kSrt)},
      {"format member", json::array({srt_item({{"format", "sRt"}})}), std::string(kSrt)},
      {"requested wins over format",
       json::array({srt_item({{"requested_format", "docx"}, {"format", "srt"}})}), std::nullopt},
      {"extension",
       json::array({srt_item({{"requested_format", "docx"}, {"file_extension", "srt"}})}),
       std::string(kSrt)},
      {"dotted extension",
       json::array({srt_item({{"requested_format", "docx"}, {"file_extension", "..SRT"}})}),
       std::string(kSrt)},
      {"name not a string", json::array({srt_item({{"requested_format", 1}, {"format", "srt"}})}),
       std::string(kSrt)},
      {"srtx", json::array({srt_item({{"requested_format", "srtx"}})}), std::nullopt},
      {"no content", json::array({{{"requested_format", "srt"}}}), std::nullopt},
      {"base64",
       json::array(
           {{{"requested_format", "srt"}, {"content", b64(kSrt)}, {"is_base64_encoded", true}}}),
       std::string(kSrt)},
      {"base64 as string flag",
       json::array(
           {{{"requested_format", "srt"}, {"content", "YQ=="}, {"is_base64_encoded", "true"}}}),
       std::string("YQ==")},
      {"bad base64 then next",
       json::array(
           {{{"requested_format", "srt"}, {"content", "not base64!"}, {"is_base64_encoded", true}},
            {{"requested_format", "srt"}, {"content", other}}}),
       other},
      {"base64 of latin-1 skipped",
       json::array({{{"requested_format", "srt"},
                     {"content", b64("caf\xe9")},
                     {"is_base64_encoded", true}}}),
       std::nullopt},
      {"first usable decides",
       json::array({srt_item({{"requested_format", "srt"}, {"content", ""}}),
                    srt_item({{"requested_format", "srt"}})}),
       std::string()},
      {"not an object", json::array({"srt", srt_item({{"format", "srt"}})}), std::string(kSrt)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(select_srt_export(json{{"additional_formats", c.formats}}), c.chosen) << c.name;
  }
  // A reply that is not an object, or whose additional_formats is not an array, selects nothing.
  EXPECT_FALSE(select_srt_export(json::array()).has_value());
  EXPECT_FALSE(select_srt_export(json{{"additional_formats", "srt"}}).has_value());
}

// Traced rules: a word needs a string text and a usable start. Items whose type is exactly
// "spacing" are dropped, while "Spacing" and audio events are kept. Start and end may be numbers
// or trimmed decimal strings, and "INF" reads as infinity for end only. A missing or null end
// takes the start. A speaker is read from "speaker_N" or a bare number string, and anything else,
// an overflowing number or a non-string gives nullopt.
TEST(ElevenLabs, reads_usable_words) {
  const json words = json::parse(R"J([
    {"type":"word","text":"a","start":0.5,"end":0.9,"speaker_id":"speaker_3"},
    {"type":"spacing","text":" ","start":0.9,"end":1.0},
    {"text":"b","start":" 1.25 ","speaker_id":"speaker_x"},
    {"type":"audio_event","text":"(laughs)","start":2,"end":"3","speaker_id":"7"},
    {"type":"Spacing","text":"","start":3,"end":null,"speaker_id":"speaker_speaker_-2"},
    {"type":"word","text":"gone","end":4},
    {"type":"word","text":"gone","start":"soon","end":4},
    {"type":"word","text":"gone","start":"0x10"},
    {"type":"word","text":"gone","start":true},
    {"type":"word","start":5},
    {"type":"word","text":7,"start":5},
    "not an object",
    {"text":" e ","start":"1e1","end":"INF","speaker_id":"speaker_+5"},
    {"text":"f","start":6,"end":7,"speaker_id":"speaker_99999999999999999999"},
    {"text":"g","start":6,"end":7,"speaker_id":"speaker_"},
    {"text":"h","start":6,"end":7,"speaker_id":3}
  ])J");
  const auto got = read_elevenlabs_words(words);
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<TimedWord> expected = {
      {3, "a", 0.5, 0.9},        {std::nullopt, "b", 1.25, 1.25},
      {7, "(laughs)", 2, 3},     {-2, "", 3, 3},
      {5, " e ", 10, inf},       {std::nullopt, "f", 6, 7},
      {std::nullopt, "g", 6, 7}, {std::nullopt, "h", 6, 7},
  };
  EXPECT_EQ(got, expected);
}

// Strips CJK spaces from each cue's text, so cues built from words match what the answer reader
// returns.
std::vector<Cue> without_cjk_spaces(std::vector<Cue> cues) {
  for (auto& c : cues) c.text = remove_cjk_spaces(c.text);
  return cues;
}

// The words path serves as the expected result whenever the export is unusable or absent.
TEST(ElevenLabs, reads_the_answer_from_export_then_words) {
  const json words = json::parse(R"([
    {"type":"word","text":"日本","start":0.0,"end":0.4,"speaker_id":"speaker_0"},
    {"type":"spacing","text":" ","start":0.4,"end":0.5},
    {"type":"word","text":"語","start":0.5,"end":0.9,"speaker_id":"speaker_0"},
    {"type":"word","text":"Hello","start":3.0,"end":3.5,"speaker_id":"speaker_1"}
  ])");
  const auto from_words = without_cjk_spaces(build_cues(read_elevenlabs_words(words)));
  ASSERT_FALSE(from_words.empty());

  // The export wins.
  auto r = read_elevenlabs_answer(json{
      {"additional_formats", {{{"format", "srt"}, {"content", kSrt}}}},
      {"words", words}}.dump());
  EXPECT_EQ(r.value(), srt_cues());
  // An export without cues gives way to the words; a second export is not tried.
  r = read_elevenlabs_answer(json{
      {"additional_formats",
       {{{"format", "srt"}, {"content", "no blocks"}}, {{"format", "srt"}, {"content", kSrt}}}},
      {"words", words}}.dump());
  EXPECT_EQ(r.value(), from_words);
  // No export at all.
  r = read_elevenlabs_answer(json{{"words", words}, {"text", "日本語 Hello"}}.dump());
  EXPECT_EQ(r.value(), from_words);
}

// Text without usable timed words, where only spacing is present, is a BadReply, as is any
// non-JSON body. Blank text (including U+3000), an empty object, non-array words, a top-level
// array and non-string text all succeed with no cues.
TEST(ElevenLabs, empty_and_unusable_answers) {
  const std::pair<std::string, std::string> failing[] = {
      {R"({"text":"  some words  "})", "ElevenLabs returned text without timestamps"},
      {R"({"text":"x","words":[{"type":"spacing","text":" ","start":0}]})",
       "ElevenLabs returned text without timestamps"},
      {"plain text", "ElevenLabs sent a reply that isn't JSON"},
      {"", "ElevenLabs sent a reply that isn't JSON"},
      {"<html><body>502</body></html>", "ElevenLabs sent a reply that isn't JSON"},
  };
  for (const auto& [body, text] : failing) {
    const auto r = read_elevenlabs_answer(body);
    ASSERT_FALSE(r.has_value()) << body;
    EXPECT_TRUE(holds<errors::BadReply>(r.error()));
    EXPECT_EQ(display(r.error()), text) << body;
  }
  for (const std::string body :
       {R"({"text":" \u3000 "})", "{}", R"({"words":"none"})", "[]", R"({"text":5})"}) {
    const auto r = read_elevenlabs_answer(body);
    ASSERT_TRUE(r.has_value()) << body;
    EXPECT_TRUE(r->empty()) << body;
  }
}

}  // namespace
}  // namespace tessuro
