/*
 * Checks that write_transcript and write_checkpoint store compact JSON with keys in a fixed order,
 * and that the read and parse functions give back an equal value. The readers take a keyed object
 * or a positional array and ignore keys they do not know. They give std::nullopt for any other
 * input, for a missing file and for a folder. A failed write reports an Io error.
 */
#include "formats/transcript_files.hpp"

#include <gtest/gtest.h>

#include "formats/srt_readers.hpp"
#include "support/temp_dir.hpp"

namespace tessuro {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

TEST(TranscriptFile, written_compact_in_field_order_and_read_back) {
  TempDir dir;
  // The text holds a quote, a backslash and a newline so the output shows each escape, and the
  // second end time is the largest 64-bit unsigned value, which must come back unchanged.
  const Transcript t{
      "elevenlabs:scribe_v1",
      {{0, 1500, "say \"hi\" \\ now\nnext"}, {1500, 18446744073709551615u, "日本語"}}};
  const auto path = dir / "sub" / "transcript.json";  // the parent folder is created
  ASSERT_TRUE(write_transcript(path, t));
  EXPECT_EQ(read_file(path),
            R"({"transcriber":"elevenlabs:scribe_v1","cues":[{"start_ms":0,"end_ms":1500,)"
            R"("text":"say \"hi\" \\ now\nnext"},{"start_ms":1500,"end_ms":18446744073709551615,)"
            R"("text":"日本語"}]})");
  EXPECT_EQ(read_transcript(path), t);
}

TEST(TranscriptFile, control_characters_are_escaped_as_json_requires) {
  const Transcript t{"x", {{0, 1, std::string("\b\t\n\f\r\x01\x1f/\x7f", 9)}}};
  EXPECT_EQ(transcript_json(t),
            R"({"transcriber":"x","cues":[{"start_ms":0,"end_ms":1,"text":"\b\t\n\f\r\u0001\u001f/)"
            "\x7f"
            R"("}]})");
  EXPECT_EQ(parse_transcript(transcript_json(t)), t);
}

TEST(TranscriptFile, empty_cue_list_is_an_empty_array) {
  const Transcript t{"openai:whisper-1", {}};
  // An empty list still writes the cues key as [], which the reader needs: a record without cues
  // is refused.
  EXPECT_EQ(transcript_json(t), R"({"transcriber":"openai:whisper-1","cues":[]})");
  EXPECT_EQ(parse_transcript(transcript_json(t)), t);
}

TEST(TranscriptFile, reader_accepts_both_record_shapes) {
  const Transcript expected{"gemini:m", {{1, 2, "a"}, {3, 4, "b"}}};
  // Key order does not matter, the array form is [transcriber, [[start, end, text], ...]], one
  // record may mix both cue shapes, and white space around the value is allowed.
  const char* accepted[] = {
      R"({"cues":[{"text":"a","end_ms":2,"start_ms":1},{"start_ms":3,"end_ms":4,"text":"b"}],"transcriber":"gemini:m"})",
      R"(["gemini:m",[[1,2,"a"],[3,4,"b"]]])",
      R"({"transcriber":"gemini:m","cues":[[1,2,"a"],{"start_ms":3,"end_ms":4,"text":"b"}]})",
      // Other keys are ignored, whatever they hold (duplicates included).
      R"({"v":9,"transcriber":"gemini:m","x":{"y":1,"y":2},"cues":[{"start_ms":1,"end_ms":2,"text":"a","speaker":3},[3,4,"b"]]})",
      " \t\r\n{\"transcriber\":\"gemini:m\",\"cues\":[[1,2,\"a\"],[3,4,\"b\"]]} \n",
  };
  for (const char* json : accepted) EXPECT_EQ(parse_transcript(json), expected) << json;
}

TEST(TranscriptFile, reader_refuses_anything_else) {
  // Refused: no value, a non-record, a missing or repeated record key, a repeated cue key, times
  // that are negative, carry a fraction or exponent even when whole, or exceed 64 bits, wrong
  // types or cue lengths, trailing content, truncation, a byte-order mark and invalid UTF-8.
  const char* refused[] = {
      "",
      " \n",
      "null",
      "[]",
      R"({"transcriber":"t"})",
      R"({"cues":[]})",
      R"({"transcriber":"t","cues":[],"transcriber":"u"})",  // record key twice
      R"({"transcriber":"t","cues":[{"start_ms":1,"start_ms":1,"end_ms":2,"text":""}]})",
      R"({"transcriber":"t","cues":[{"start_ms":-1,"end_ms":2,"text":""}]})",
      R"({"transcriber":"t","cues":[{"start_ms":1.5,"end_ms":2,"text":""}]})",
      R"({"transcriber":"t","cues":[{"start_ms":1.0,"end_ms":2,"text":""}]})",
      R"({"transcriber":"t","cues":[{"start_ms":1e3,"end_ms":2,"text":""}]})",
      R"({"transcriber":"t","cues":[{"start_ms":18446744073709551616,"end_ms":2,"text":""}]})",
      R"({"transcriber":"t","cues":[{"start_ms":1,"text":""}]})",  // end_ms missing
      R"({"transcriber":"t","cues":[{"start_ms":"1","end_ms":2,"text":""}]})",
      R"({"transcriber":"t","cues":[[1,2]]})",
      R"({"transcriber":"t","cues":[[1,2,"a",4]]})",
      R"({"transcriber":7,"cues":[]})",
      R"({"transcriber":"t","cues":{}})",
      R"(["t",[],"extra"])",
      R"({"transcriber":"t","cues":[]} {})",  // a second value
      R"({"transcriber":"t","cues":[]}x)",
      R"({"transcriber":"t","cues":[)",                   // truncated
      "\xEF\xBB\xBF{\"transcriber\":\"t\",\"cues\":[]}",  // byte-order mark
      "{\"transcriber\":\"\xC3\x28\",\"cues\":[]}",       // invalid UTF-8
  };
  for (const char* json : refused) EXPECT_EQ(parse_transcript(json), std::nullopt) << json;
}

TEST(TranscriptFile, missing_or_unreadable_file_reads_as_none) {
  TempDir dir;
  EXPECT_EQ(read_transcript(dir / "missing.json"), std::nullopt);
  // A folder and a cut-off file read as none just like a missing file, so the result does not say
  // which case happened.
  EXPECT_EQ(read_transcript(dir.path()), std::nullopt);  // a folder
  write_file(dir / "bad.json", "{\"transcriber\":");
  EXPECT_EQ(read_transcript(dir / "bad.json"), std::nullopt);
}

TEST(TranscriptFile, write_failure_is_io_and_keeps_the_old_file) {
  TempDir dir;
  const auto path = dir / "transcript.json";
  // This first write succeeds, so the last check can show an existing file survives the later
  // failed write.
  ASSERT_TRUE(write_transcript(path, {"old", {}}));
  // A file where the parent folder should be makes the write fail.
  write_file(dir / "blocker", "");
  const auto failed = write_transcript(dir / "blocker" / "transcript.json", {"new", {}});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(holds<errors::Io>(failed.error()));
  EXPECT_EQ(read_transcript(path), (Transcript{"old", {}}));
}

TEST(CheckpointFile, chunks_are_written_in_key_text_order) {
  TempDir dir;
  Checkpoint c;
  c.signature = "xai:grok|abc123";
  c.chunks["2:bbbb"] = {"two"};
  c.chunks["10:cccc"] = {"ten", "zehn"};
  c.chunks["1:aaaa"] = {"one"};
  c.chunks["11:dddd"] = {};
  const auto path = dir / "translation.json";
  ASSERT_TRUE(write_checkpoint(path, c));
  // Keys sort by their bytes, not as numbers: "10:" and "11:" precede "1:" because '0' and '1'
  // sort below ':', and "2:" comes last; an empty chunk is written as [].
  EXPECT_EQ(read_file(path),
            R"({"signature":"xai:grok|abc123","chunks":{"10:cccc":["ten","zehn"],"11:dddd":[],)"
            R"("1:aaaa":["one"],"2:bbbb":["two"]}})");
  EXPECT_EQ(read_checkpoint(path), c);
}

TEST(CheckpointFile, reader_cases) {
  EXPECT_EQ(parse_checkpoint(R"({"signature":"s","chunks":{}})"), (Checkpoint{"s", {}}));
  // Checkpoints also have an array form, [signature, {chunks}].
  EXPECT_EQ(parse_checkpoint(R"(["s",{"0:ab":["x"]}])"), (Checkpoint{"s", {{"0:ab", {"x"}}}}));
  // A chunk key given twice: the later one wins.
  EXPECT_EQ(parse_checkpoint(R"({"signature":"s","chunks":{"0:ab":["x"],"0:ab":["y"]}})"),
            (Checkpoint{"s", {{"0:ab", {"y"}}}}));
  // Unlike a chunk key, a repeated signature is refused; chunks must be an object of string arrays
  // and the signature a string.
  const char* refused[] = {
      R"({"signature":"s"})",
      R"({"chunks":{}})",
      R"({"signature":"s","signature":"s","chunks":{}})",
      R"({"signature":"s","chunks":{"0:ab":"x"}})",
      R"({"signature":"s","chunks":{"0:ab":[1]}})",
      R"({"signature":"s","chunks":[]})",
      R"({"signature":null,"chunks":{}})",
      "\xEF\xBB\xBF{\"signature\":\"s\",\"chunks\":{}}",
      "null",
  };
  for (const char* json : refused) EXPECT_EQ(parse_checkpoint(json), std::nullopt) << json;
}

}  // namespace
}  // namespace tessuro
