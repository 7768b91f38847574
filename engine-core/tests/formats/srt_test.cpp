/*
 * Tests the SRT writer format_srt, the timestamp reader parse_srt_time and the block reader
 * parse_srt. Fixed cases pin the exact output bytes and check, through one batched reader run,
 * that python3-srt and ffmpeg read what parse_srt reads. Randomised rounds with fixed seeds
 * compare parse_srt against reference_parse, a plain reimplementation. They also check that text
 * read back from format_srt output is trimmed and holds no CR or blank line. The last test
 * compares text_scan's trim and is_blank with the Unicode helpers of the same names.
 */
#include "formats/srt.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <random>

#include <tessuro/trim.hpp>

#include "base/atomic_write.hpp"
#include "base/text_scan.hpp"
#include "formats/srt_readers.hpp"
#include "support/temp_dir.hpp"

namespace tessuro {

namespace {

using test::expect_readers_agree;
using test::TempDir;

// The largest 64-bit millisecond count, used for the saturation and limit cases.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// cues go in, srt is the exact text expected out, and read_back is what is left after the writer's
// trimming and blank-line removal.
struct FormatCase {
  const char* name;
  std::vector<Cue> cues;
  std::string srt;
  std::vector<Cue> read_back;  // what any SRT reader finds in `srt`
};

// Times are written as h:mm:ss,mmm with at least two hour digits. For example, 3723004 ms is 1 h 2
// min 3 s 4 ms, written 01:02:03,004, and 360000000 ms is 100:00:00,000. Blocks are numbered from
// 1 in input order and never sorted.
const FormatCase kFormatCases[] = {
    FormatCase{"one_cue_ends_with_its_text_line",
               {{0, 1500, "Hello"}},
               "1\n00:00:00,000 --> 00:00:01,500\nHello\n",
               {{0, 1500, "Hello"}}},
    FormatCase{"blocks_separated_by_one_empty_line_texts_trimmed",
               {{0, 1500, "Hello"}, {61001, 3723004, " Bye\n"}},
               "1\n00:00:00,000 --> 00:00:01,500\nHello\n\n2\n00:01:01,001 --> 01:02:03,004\nBye\n",
               {{0, 1500, "Hello"}, {61001, 3723004, "Bye"}}},
    FormatCase{"hundred_hours_take_three_digits",
               {{360000000, 360000001, "late"}, {359999999, 360000000, "just before"}},
               "1\n100:00:00,000 --> 100:00:00,001\nlate\n\n"
               "2\n99:59:59,999 --> 100:00:00,000\njust before\n",
               {{360000000, 360000001, "late"}, {359999999, 360000000, "just before"}}},
    FormatCase{"only_the_ends_of_the_whole_text_are_trimmed",
               {{0, 1000, "  a\n b  "}},
               "1\n00:00:00,000 --> 00:00:01,000\na\n b\n",
               {{0, 1000, "a\n b"}}},
    FormatCase{"empty_text_gives_an_empty_text_line",
               {{0, 1000, ""}, {2000, 3000, "next"}},
               "1\n00:00:00,000 --> 00:00:01,000\n\n\n2\n00:00:02,000 --> 00:00:03,000\nnext\n",
               {{0, 1000, ""}, {2000, 3000, "next"}}},
    FormatCase{"end_before_start_written_unchanged",
               {{5000, 4000, "backwards"}, {6000, 7000, "after"}},
               "1\n00:00:05,000 --> 00:00:04,000\nbackwards\n\n"
               "2\n00:00:06,000 --> 00:00:07,000\nafter\n",
               {{5000, 4000, "backwards"}, {6000, 7000, "after"}}},
    FormatCase{"non_ascii_text_written_as_utf8",
               {{1234, 5678, "日本語の字幕\nsecond line"}},
               "1\n00:00:01,234 --> 00:00:05,678\n日本語の字幕\nsecond line\n",
               {{1234, 5678, "日本語の字幕\nsecond line"}}},
    // A blank line inside a text would end the block there for every reader.
    FormatCase{"blank_lines_inside_a_text_are_dropped",
               {{0, 1000, "Hello\n\n \t\nworld\n\u3000\nagain"}, {2000, 3000, "two"}},
               "1\n00:00:00,000 --> 00:00:01,000\nHello\nworld\nagain\n\n"
               "2\n00:00:02,000 --> 00:00:03,000\ntwo\n",
               {{0, 1000, "Hello\nworld\nagain"}, {2000, 3000, "two"}}},
    FormatCase{"carriage_returns_in_a_text_become_line_feeds",
               {{0, 1000, "a\r\nb\rc\r\rd"}},
               "1\n00:00:00,000 --> 00:00:01,000\na\nb\nc\nd\n",
               {{0, 1000, "a\nb\nc\nd"}}},
};

// Every text written here is also read by parse_srt, python3-srt and ffmpeg, which must all
// find the same cues.
TEST(FormatSrt, writes_blocks_that_every_reader_reads_back) {
  // All files share one temporary folder and are checked in one reader run after the loop; a
  // failed write stops the test before the readers run.
  TempDir dir;
  std::vector<test::SrtFileCheck> checks;
  for (const FormatCase& c : kFormatCases) {
    SCOPED_TRACE(c.name);
    const std::string srt = format_srt(c.cues);
    EXPECT_EQ(srt, c.srt);
    // parse_srt must yield read_back rather than the input cues, since the writer trims and drops
    // blank lines.
    EXPECT_EQ(parse_srt(srt), c.read_back);
    const auto file = dir / (std::string(c.name) + ".srt");
    ASSERT_TRUE(write_atomic(file, srt));
    checks.push_back({file, c.read_back});
  }
  expect_readers_agree(checks);
}

TEST(FormatSrt, no_cues_give_the_empty_text) {
  EXPECT_EQ(format_srt({}), "");
}

TEST(FormatSrt, largest_time_is_written_exactly) {
  // Too far for python3-srt's timedelta, so checked against our own reader only.
  const std::string srt = format_srt({{kMax, kMax, "x"}});
  // Worked: 18446744073709551615 ms is 18446744073709551 s and 615 ms, that is 307445734561825 min
  // and 51 s, that is 5124095576030 h and 25 min.
  EXPECT_EQ(srt, "1\n5124095576030:25:51,615 --> 5124095576030:25:51,615\nx\n");
  EXPECT_EQ(parse_srt(srt), (std::vector<Cue>{{kMax, kMax, "x"}}));
}

TEST(FormatSrt, blank_line_in_a_text_cannot_forge_a_block) {
  // A chat model's answer with an empty line and something that looks like a block after it.
  const std::vector<Cue> cues = {{0, 1000, "real\n\n2\n00:09:00,000 --> 00:09:01,000\nforged"}};
  const std::vector<Cue> read = parse_srt(format_srt(cues));
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].start_ms, 0u);
  // Only the empty line is removed; the forged index and timing lines survive as plain text of the
  // one real cue.
  EXPECT_EQ(read[0].text, "real\n2\n00:09:00,000 --> 00:09:01,000\nforged");
}

TEST(FormatSrt, many_cues_round_trip) {
  std::vector<Cue> cues;
  for (std::uint64_t i = 0; i < 500; ++i) {
    // Starts are 3001 ms apart and each cue lasts 2500 ms, so none overlap, and the second line
    // carries a non-ASCII letter for the external readers.
    cues.push_back({i * 3001, i * 3001 + 2500, "line " + std::to_string(i) + "\nzweite Zeile ä"});
  }
  const std::string srt = format_srt(cues);
  EXPECT_EQ(parse_srt(srt), cues);
  TempDir dir;
  ASSERT_TRUE(write_atomic(dir / "many.srt", srt));
  expect_readers_agree(dir / "many.srt", cues);
}

TEST(ParseSrtTime, reads_and_refuses_timestamps) {
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> ms;
  };
  // From these cases, a time is hours, minutes and seconds, then a ',' or '.' and milliseconds.
  // Each field is an unsigned decimal with an optional plus and no per-field limit, so 61 minutes
  // counts as 3660 s. Milliseconds are a plain number, not a fraction: ',5' is 5 ms, and ',5000'
  // adds 5 s, giving 1000 + 5000 = 6000. Unicode white space around the time is trimmed, but any
  // other extra text rejects it.
  const Case cases[] = {
      {"00:00:01,000", 1000},
      {"  00:00:01.000 \t", 1000},
      {"1:2:3,4", 3723004},
      {"+00:00:01,000", 1000},
      {"00:+00:01,+000", 1000},
      {"00:61:00,000", 3660000},
      {"00:00:01,5", 1005},
      {"00:00:01,5000", 6000},
      {"100:00:00,000", 360000000},
      {"\u300000:00:01,000\u3000", 1000},  // Unicode white space around it
      {"00:00:01.000,5", std::nullopt},    // the first separator decides; "000,5" is no number
      {"00:01,000", std::nullopt},
      {"00:00:00:01,000", std::nullopt},
      {"00:00:01", std::nullopt},
      {"00:00:01,000 X1:10", std::nullopt},
      {"00:00:-1,000", std::nullopt},
      {"-00:00:01,000", std::nullopt},
      {"00:00:01,", std::nullopt},
      {":00:01,000", std::nullopt},
      {"+:00:01,000", std::nullopt},
      {"00: 00:01,000", std::nullopt},
      {"00:00:01,0x1", std::nullopt},
      {"\xEF\xBB\xBF"
       "00:00:01,000",
       std::nullopt},  // a byte-order mark is not white space
      {"00:00:00,18446744073709551615", kMax},
      {"00:00:00,18446744073709551616", std::nullopt},  // beyond 64 bits
      {"", std::nullopt},
  };
  // The case text is printed escaped so invisible bytes show in a failure.
  for (const Case& c : cases) {
    EXPECT_EQ(parse_srt_time(c.text), c.ms) << testing::PrintToString(std::string(c.text));
  }
}

TEST(ParseSrtTime, sums_beyond_64_bits_saturate_instead_of_wrapping) {
  // The largest time is 5124095576030:25:51,615; anything past it stays at the top.
  EXPECT_EQ(parse_srt_time("5124095576030:25:51,615"), kMax);
  // One millisecond below the top still reads exactly, so saturation only starts at kMax.
  EXPECT_EQ(parse_srt_time("5124095576030:25:51,614"), kMax - 1);
  EXPECT_EQ(parse_srt_time("5124095576030:25:51,616"), kMax);
  EXPECT_EQ(parse_srt_time("5124095576031:00:00,000"), kMax);
  // A single field too large for its product, here 18446744073709551615 seconds times 1000,
  // saturates no matter what the other fields hold.
  EXPECT_EQ(parse_srt_time("0:0:18446744073709551615,1"), kMax);
  EXPECT_EQ(parse_srt_time("18446744073709551615:0:0,0"), kMax);
}

struct ParseCase {
  const char* name;
  std::string_view srt;
  std::vector<Cue> cues;
};

class ParseSrt : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseSrt, reads_the_blocks_it_can) {
  EXPECT_EQ(parse_srt(GetParam().srt), GetParam().cues);
}

// The lambda turns each case's name into its test name, so names must be unique identifiers. The
// cases show that the timing line may be a block's first or second line, so a BOM spoils a timing
// line in first place while a valid second line still reads. Anything after the end time,
// including a second arrow, drops the whole block.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseSrt,
    testing::Values(
        ParseCase{"empty_text", "", {}},
        ParseCase{"no_block_readable", "hello\nworld\n\nmore text\n", {}},
        ParseCase{"block_without_index_line",
                  "00:00:01,000 --> 00:00:02,000\nHi\n",
                  {{1000, 2000, "Hi"}}},
        ParseCase{"index_line_is_any_text",
                  "first one\n00:00:01,000 --> 00:00:02,000\nHi\n",
                  {{1000, 2000, "Hi"}}},
        ParseCase{"blocks_separated_by_several_blank_lines",
                  "1\n00:00:01,000 --> 00:00:02,000\na\n\n \n\t\n\n2\n00:00:03,000 --> "
                  "00:00:04,000\nb",
                  {{1000, 2000, "a"}, {3000, 4000, "b"}}},
        ParseCase{"crlf_line_ends",
                  "1\r\n00:00:01,000 --> 00:00:02,000\r\na\r\nb\r\n\r\n",
                  {{1000, 2000, "a\nb"}}},
        ParseCase{"lone_cr_line_ends",
                  "1\r00:00:01,000 --> 00:00:02,000\ra\rb\r\r",
                  {{1000, 2000, "a\nb"}}},
        ParseCase{"mixed_line_ends",
                  "1\r\n00:00:01,000 --> 00:00:02,000\na\rb\r\n\n2\r00:00:03,000 --> "
                  "00:00:04,000\r\nc\r\r\n",
                  {{1000, 2000, "a\nb"}, {3000, 4000, "c"}}},
        ParseCase{"coordinates_after_the_end_time_drop_the_block",
                  "1\n00:00:01,000 --> 00:00:02,000 X1:40 X2:600\nHi\n\n2\n00:00:03,000 --> "
                  "00:00:04,000\nkept\n",
                  {{3000, 4000, "kept"}}},
        ParseCase{
            "arrow_without_blanks", "1\n00:00:01,000-->00:00:02,000\nHi\n", {{1000, 2000, "Hi"}}},
        ParseCase{"two_lines_before_the_timing_line_drop_the_block",
                  "1\nstray\n00:00:01,000 --> 00:00:02,000\nHi\n",
                  {}},
        ParseCase{"blank_line_cuts_a_text",
                  "1\n00:00:01,000 --> 00:00:02,000\nbefore\n\nafter\nmore\n",
                  {{1000, 2000, "before"}}},
        ParseCase{
            "index_and_timing_line_only", "7\n00:00:01,000 --> 00:00:02,000\n", {{1000, 2000, ""}}},
        ParseCase{"bom_before_an_index_line_changes_nothing",
                  "\xEF\xBB\xBF"
                  "1\n00:00:01,000 --> 00:00:02,000\nHi\n",
                  {{1000, 2000, "Hi"}}},
        ParseCase{"bom_before_a_timing_line_drops_the_block",
                  "\xEF\xBB\xBF"
                  "00:00:01,000 --> 00:00:02,000\nHi\n",
                  {}},
        ParseCase{"bom_line_then_timing_line_reads",
                  "\xEF\xBB\xBF"
                  "00:00:01,000 --> 00:00:02,000\n00:00:03,000 --> 00:00:04,000\nHi\n",
                  {{3000, 4000, "Hi"}}},
        ParseCase{"text_lines_kept_untrimmed_inside",
                  "1\n00:00:01,000 --> 00:00:02,000\n  a  \n  b  \n",
                  {{1000, 2000, "a  \n  b"}}},
        ParseCase{"second_arrow_belongs_to_the_end_time",
                  "1\n00:00:01,000 --> 00:00:02,000 --> 00:00:03,000\nHi\n",
                  {}},
        ParseCase{"nothing_sorted_or_checked",
                  "1\n00:00:05,000 --> 00:00:04,000\nb\n\n2\n00:00:01,000 --> 00:00:01,000\na\n",
                  {{5000, 4000, "b"}, {1000, 1000, "a"}}},
        ParseCase{"unicode_blank_line_ends_a_block",
                  "1\n00:00:01,000 --> 00:00:02,000\na\n\u2028\nb\n",
                  {{1000, 2000, "a"}}}),
    [](const testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tessuro

namespace tessuro {
namespace {

// The reader as plainly as it can be written: normalise line ends, split, walk the blocks.
std::vector<Cue> reference_parse(std::string_view input) {
  std::string text(input);
  // One pass: "\r\r\n" becomes "\r\n" here, then two line feeds below.
  for (std::size_t at = 0; (at = text.find("\r\n", at)) != std::string::npos; ++at) {
    text.replace(at, 2, "\n");
  }
  // Lone CRs left after the pass become line feeds, so CR, LF and CRLF each end exactly one line.
  for (char& c : text) {
    if (c == '\r') c = '\n';
  }
  std::vector<std::string> lines;
  std::size_t begin = 0;
  // Splitting stops at the end of the text, so a trailing line feed adds no empty line of its own.
  while (begin < text.size()) {
    std::size_t lf = text.find('\n', begin);
    if (lf == std::string::npos) lf = text.size();
    lines.push_back(text.substr(begin, lf - begin));
    begin = lf + 1;
  }
  // This empty line closes the final block, which would otherwise never be turned into a cue.
  lines.emplace_back();
  std::vector<Cue> cues;
  std::vector<std::string> block;
  for (const std::string& line : lines) {
    // Any line that is_blank accepts, such as one holding only U+2028, separates blocks just like
    // an empty one.
    if (!is_blank(line)) {
      block.push_back(line);
      continue;
    }
    if (block.empty()) continue;
    // Only the first two lines are tried as the timing line. The first one that splits at its
    // first arrow into two valid times wins, and every later line of the block becomes the text.
    for (std::size_t t = 0; t < 2 && t < block.size(); ++t) {
      const std::size_t arrow = block[t].find("-->");
      if (arrow == std::string::npos) continue;
      const auto start = parse_srt_time(block[t].substr(0, arrow));
      // Everything after the first arrow must read as one time, so trailing coordinates or a
      // second arrow fail here.
      const auto end = parse_srt_time(block[t].substr(arrow + 3));
      if (!start || !end) continue;
      std::string joined;
      for (std::size_t k = t + 1; k < block.size(); ++k) {
        if (k > t + 1) joined += '\n';
        joined += block[k];
      }
      // Only the ends of the joined text are trimmed; indentation inside it is kept.
      cues.push_back({*start, *end, std::string(trim(joined))});
      break;
    }
    // A block without a valid timing line is discarded and gives no cue.
    block.clear();
  }
  return cues;
}

// The fixed seed makes the rounds reproducible. Each input joins up to 23 fragments, mixing timing
// lines, CR and LF line ends, Unicode blanks, a BOM and an invalid byte.
TEST(ParseSrt, agrees_with_the_plain_algorithm_on_random_texts) {
  const std::string_view pieces[] = {
      "\n",
      "\r",
      "\r\n",
      "\n\n",
      " ",
      "\t",
      "\u3000",
      "\u2028",
      "\xEF\xBB\xBF",
      "1",
      "42",
      "00:00:01,000 --> 00:00:02,000",
      "0:0:3.5-->0:0:4.25",
      "00:00:01,000 --> 00:00:02,000 X1:1",
      "-->",
      "text",
      " spaced ",
      "日本語",
      "a\xff",
      ":",
      ",",
      "+1:2:3,4 --> 5:6:7,8",
  };
  std::mt19937 rng(7);
  for (int round = 0; round < 3000; ++round) {
    std::string input;
    const int n = static_cast<int>(rng() % 24);
    for (int i = 0; i < n; ++i) input += pieces[rng() % std::size(pieces)];
    // ASSERT stops at the first input where the two readers differ and prints that input escaped.
    ASSERT_EQ(parse_srt(input), reference_parse(input)) << testing::PrintToString(input);
  }
}

// Each round makes up to three cues of up to seven fragments each. Times are random and unordered,
// so an end may come before its start.
TEST(ParseSrt, reads_back_what_format_srt_wrote_from_random_cues) {
  const std::string_view pieces[] = {"a",      " ",    "\n",    "\r\n", "\r", "\t",
                                     "\u3000", "日本", "\n \n", "-->",  "1",  "\u2028"};
  std::mt19937 rng(11);
  for (int round = 0; round < 2000; ++round) {
    std::vector<Cue> cues;
    const int n = static_cast<int>(rng() % 4);
    for (int i = 0; i < n; ++i) {
      std::string text;
      const int k = static_cast<int>(rng() % 8);
      for (int j = 0; j < k; ++j) text += pieces[rng() % std::size(pieces)];
      cues.push_back({rng() % 100000, rng() % 100000, text});
    }
    const auto read = parse_srt(format_srt(cues));
    // Every cue must come back, even one whose text is empty or only blank.
    ASSERT_EQ(read.size(), cues.size());
    for (std::size_t i = 0; i < cues.size(); ++i) {
      // Texts come back trimmed, without blank lines, with LF line ends.
      std::vector<Cue> alone = reference_parse(format_srt({cues[i]}));
      ASSERT_EQ(alone.size(), 1u);
      // Formatting a cue on its own and reading it with the reference gives the expected result
      // for that cue, regardless of its neighbours.
      EXPECT_EQ(read[i], alone[0]);
      // The start time must come back exactly as given.
      EXPECT_EQ(read[i].start_ms, cues[i].start_ms);
      EXPECT_EQ(read[i].text.find('\r'), std::string::npos);
      EXPECT_EQ(read[i].text.find("\n\n"), std::string::npos);
      EXPECT_EQ(std::string(trim(read[i].text)), read[i].text);
    }
  }
}

}  // namespace
}  // namespace tessuro

namespace tessuro {
namespace {

// The random strings mix ASCII blanks with no-break space, NEL, U+2028, zero-width space, a
// control byte and incomplete UTF-8 sequences, so the fast paths are tested on the same bytes the
// Unicode helpers classify.
TEST(TextScan, fast_paths_agree_with_the_unicode_helpers) {
  const std::string_view pieces[] = {" ",      "\t",     "\n", "a",     "\u3000",
                                     "\u00a0", "\u0085", "日", "\xff",  "\xe3\x80",
                                     "\u2028", "\x1f",   "é",  "\u200b"};
  std::mt19937 rng(3);
  for (int round = 0; round < 20000; ++round) {
    std::string s;
    const int n = static_cast<int>(rng() % 6);
    for (int i = 0; i < n; ++i) s += pieces[rng() % std::size(pieces)];
    // trim and is_blank must agree on every string, including the empty one produced when n is
    // zero.
    ASSERT_EQ(text_scan::trim(s), trim(s)) << testing::PrintToString(s);
    ASSERT_EQ(text_scan::is_blank(s), is_blank(s)) << testing::PrintToString(s);
  }
}

}  // namespace
}  // namespace tessuro
