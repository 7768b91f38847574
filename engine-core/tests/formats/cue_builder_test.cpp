#include "formats/cue_builder.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include <tessuro/trim.hpp>
#include <tessuro/utf8.hpp>

#include "base/time_units.hpp"
#include "base/utf8.hpp"
#include "formats/srt_readers.hpp"

namespace tessuro {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::uint64_t kMaxMs = std::numeric_limits<std::uint64_t>::max();

TimedWord word(std::string text, double start, double end,
               std::optional<std::int64_t> speaker = std::nullopt) {
  return TimedWord{speaker, std::move(text), start, end};
}

TEST(JoinWords, places_blanks_by_the_first_matching_rule) {
  struct Case {
    std::vector<std::string_view> texts;
    std::string joined;
  };
  const Case cases[] = {
      {{}, ""},
      {{"", ""}, ""},
      {{"This", "is"}, "This is"},            // letters on both sides
      {{"a1", "2b"}, "a1 2b"},                // digits too
      {{"Hello,", "world"}, "Hello, world"},  // after separating punctuation as usual
      {{"really!", "said:", "I'm"}, "really! said: I'm"},
      {{"[", "music"}, "[music"},  // after an opening bracket: none
      {{"a", "(b)"}, "a(b)"},      // before an opening bracket
      {{"(", "a", ")"}, "(a)"},
      {{"It", "'s"}, "It 's"},  // any other pair
      {{"end", "."}, "end."},
      {{"50", "%"}, "50%"},
      {{"x", "-", "y"}, "x - y"},
      {{"日本", "語"}, "日本語"},  // non-ASCII on either side: no blank
      {{"café", "au"}, "caféau"},
      {{"a", "", "b"}, "a b"},  // empty texts are not there
      {{"a ", "b"}, "a b"},     // after a blank: no second blank
      {{"a\t", "b"}, "a\tb"},
      {{" a", "b "}, "a b"},  // result trimmed
      {{" ", " "}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(join_words(c.texts), c.joined) << testing::PrintToString(c.texts);
  }
}

TEST(RemoveCjkSpaces, removes_runs_only_between_two_cjk_characters) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"日本 語", "日本語"},
      {"あ \tい", "あい"},
      {"日本 abc", "日本 abc"},
      {"abc 日本", "abc 日本"},
      {" 日本", " 日本"},            // a run at the start stays
      {"日本 ", "日本 "},            // and at the end
      {"日\n本", "日\n本"},          // line breaks are not blanks
      {"日\u3000本", "日\u3000本"},  // the ideographic space is itself CJK
      {"日\u3000 本", "日\u3000本"},
      {"ｱ ｲ", "ｱｲ"},       // half-width forms U+FF00..U+FFEF
      {"한 국", "한 국"},  // Hangul syllables are outside the ranges
      {"a  b", "a  b"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(remove_cjk_spaces(c.in), c.out) << c.in;
}

struct BuildCase {
  const char* name;
  std::vector<TimedWord> words;
  std::vector<Cue> cues;
};

class BuildCues : public testing::TestWithParam<BuildCase> {};

TEST_P(BuildCues, groups_words_into_cues) {
  EXPECT_EQ(build_cues(GetParam().words), GetParam().cues);
}

const std::string kTen = "abcdefghij";
const std::string kKana24 = "あいうえおかきくけこさしすせそたちつてとなにぬね";

INSTANTIATE_TEST_SUITE_P(
    Cases, BuildCues,
    testing::Values(
        BuildCase{"no_words", {}, {}},
        BuildCase{"only_blank_words", {word(" ", 0, 1), word("", 1, 2), word("\u3000", 2, 3)}, {}},
        BuildCase{"short_word_lengthened_to_300_ms", {word("Hi", 1.0, 1.1)}, {{1000, 1300, "Hi"}}},
        BuildCase{"half_millisecond_rounds_away_from_zero",
                  {word("Hello", 0.0625, 1.0)},
                  {{63, 1000, "Hello"}}},
        BuildCase{"words_are_trimmed",
                  {word("  Hello ", 0, 0.5), word(" there\n", 0.5, 1.0)},
                  {{0, 1000, "Hello there"}}},
        BuildCase{"blank_word_plays_no_part",
                  {word("Hello", 0, 0.5), word(" ", 0.6, 5.0, 2), word("again", 1.25, 1.5)},
                  {{0, 1500, "Hello again"}}},
        // Pause limit 0.85 s for one speaker.
        BuildCase{"pause_of_0_75_keeps_one_line",
                  {word("Hello", 0.0, 0.5), word("world", 1.25, 1.5)},
                  {{0, 1500, "Hello world"}}},
        BuildCase{"pause_of_exactly_0_85_splits",
                  {word("Hello", 0.0, 0.0), word("world", 0.85, 1.5)},
                  {{0, 300, "Hello"}, {850, 1500, "world"}}},
        BuildCase{"pause_of_1_0_splits",
                  {word("Hello", 0.0, 0.5), word("world", 1.5, 1.75)},
                  {{0, 500, "Hello"}, {1500, 1800, "world"}}},
        // 0.4 s when the speakers differ.
        BuildCase{"other_speaker_after_0_25_joins",
                  {word("Hello", 0.0, 0.5, 1), word("world", 0.75, 1.0, 2)},
                  {{0, 1000, "Hello world"}}},
        BuildCase{"other_speaker_after_0_5_splits",
                  {word("Hello", 0.0, 0.5, 1), word("world", 1.0, 1.25, 2)},
                  {{0, 500, "Hello"}, {1000, 1300, "world"}}},
        BuildCase{"same_speaker_after_0_5_joins",
                  {word("Hello", 0.0, 0.5, 1), word("world", 1.0, 1.25, 1)},
                  {{0, 1250, "Hello world"}}},
        BuildCase{"missing_speaker_uses_the_0_85_limit",
                  {word("Hello", 0.0, 0.5, 1), word("world", 1.0, 1.25)},
                  {{0, 1250, "Hello world"}}},
        BuildCase{"other_speaker_at_exactly_0_4_splits",
                  {word("Hello", 0.0, 0.0, 1), word("world", 0.4, 1.0, 2)},
                  {{0, 300, "Hello"}, {400, 1000, "world"}}},
        // The group keeps the first speaker it saw; a later one does not replace it.
        BuildCase{
            "group_keeps_its_first_speaker",
            {word("one", 0.0, 0.25, 1), word("two", 0.5, 0.75, 2), word("three", 1.5, 1.75, 2)},
            // "three" comes 0.75 s after the group's end: below 0.85, but speakers 1 and
            // 2 differ, so the 0.4 limit applies.
            {{0, 750, "one two"}, {1500, 1800, "three"}}},
        BuildCase{"speaker_taken_from_the_first_word_that_has_one",
                  {word("one", 0.0, 0.25), word("two", 0.5, 0.75, 2), word("three", 1.5, 1.75, 3)},
                  {{0, 750, "one two"}, {1500, 1800, "three"}}},
        // Span: from the first word's start to the next word's end, below 7 s.
        BuildCase{"span_reaching_7_0_splits",
                  {word("aaaaa", 0.0, 3.0), word("bbbbb", 3.5, 6.5), word("ccccc", 6.75, 7.0)},
                  {{0, 6500, "aaaaa bbbbb"}, {6750, 7050, "ccccc"}}},
        BuildCase{"span_just_below_7_joins",
                  {word("aaaaa", 0.0, 3.0), word("bbbbb", 3.5, 6.5), word("ccccc", 6.75, 6.9375)},
                  {{0, 6938, "aaaaa bbbbb ccccc"}}},
        // Length: the joined text may have 48 characters, not 49.
        BuildCase{
            "line_of_exactly_48_characters",
            {word(kTen + kTen, 0, 0.5), word(kTen + kTen, 0.5, 1.0), word("abcdef", 1.0, 1.5)},
            {{0, 1500, kTen + kTen + " " + kTen + kTen + " abcdef"}}},
        BuildCase{
            "line_that_would_reach_49_splits",
            {word(kTen + kTen, 0, 0.5), word(kTen + kTen, 0.5, 1.0), word("abcdefg", 1.0, 1.5)},
            {{0, 1000, kTen + kTen + " " + kTen + kTen}, {1000, 1500, "abcdefg"}}},
        BuildCase{"length_counts_characters_not_bytes",
                  {word(kKana24, 0, 0.5), word(kKana24, 0.5, 1.0), word("まみむめも", 1.0, 1.5)},
                  {{0, 1000, kKana24 + kKana24}, {1000, 1500, "まみむめも"}}},
        // The group's end is the last word's end, even when it is earlier.
        BuildCase{"earlier_end_becomes_the_group_end",
                  {word("long", 0.0, 2.0), word("short", 0.5, 1.0), word("next", 2.25, 2.75)},
                  // 1.25 s after the new end of 1.0 (only 0.25 s after 2.0): a new line.
                  {{0, 1000, "long short"}, {2250, 2750, "next"}}},
        // Pass 2.
        BuildCase{"tiny_cue_merged_after_pause_up_to_0_9",
                  {word("はい", 0.0, 0.5), word("そうです", 1.375, 1.75)},
                  {{0, 1750, "はいそうです"}}},
        BuildCase{"merged_latin_texts_get_no_blank",
                  {word("Hi", 0.0, 0.5), word("there", 1.375, 1.75)},
                  {{0, 1750, "Hithere"}}},
        BuildCase{"tiny_cue_not_merged_after_pause_above_0_9",
                  {word("はい", 0.0, 0.5), word("そうです", 1.5, 1.75)},
                  {{0, 500, "はい"}, {1500, 1800, "そうです"}}},
        BuildCase{"tiny_cue_not_merged_across_speakers",
                  {word("はい", 0.0, 0.5, 1), word("そうです", 1.375, 1.75, 2)},
                  {{0, 500, "はい"}, {1375, 1750, "そうです"}}},
        // Times.
        BuildCase{"negative_and_nan_times_become_zero",
                  {word("neg", -2.0, -1.0), word("later", 5.0, kNaN)},
                  {{0, 0, "neg"}, {5000, 5300, "later"}}},
        BuildCase{"nan_start_passes_every_test",
                  {word("one", 0.0, 0.5), word("two", kNaN, 0.75)},
                  {{0, 750, "one two"}}},
        BuildCase{"huge_times_saturate",
                  {word("far", 1e300, std::numeric_limits<double>::infinity())},
                  {{kMaxMs, kMaxMs, "far"}}}),
    [](const testing::TestParamInfo<BuildCase>& info) { return std::string(info.param.name); });

// Two pending cues of p and c characters, `pause` apart. The second word ends 8 s after the
// first began, so pass 1 always splits them (span) and pass 2 alone decides.
std::vector<TimedWord> two_cues(std::size_t p, std::size_t c, double pause,
                                std::optional<std::int64_t> s1, std::optional<std::int64_t> s2) {
  return {word(std::string(p, 'a'), 0.0, 6.5, s1), word(std::string(c, 'b'), 6.5 + pause, 8.0, s2)};
}

TEST(BuildCues, merge_tests_at_their_edges) {
  struct Case {
    std::size_t p, c;
    double pause;
    std::optional<std::int64_t> s1, s2;
    bool merged;
  };
  const Case cases[] = {
      // 1: a tiny cue (< 3 characters) on either side, pause at most 0.9 s, same speaker.
      {2, 10, 0.875, 1, 1, true},
      {10, 2, 0.875, 1, 1, true},
      {2, 10, 0.875, 1, std::nullopt, true},  // a missing speaker never differs
      {2, 10, 0.875, 1, 2, false},
      {2, 10, 0.9375, 1, 1, false},
      {3, 10, 0.875, 1, 1, false},
      // 2: previous cue below 5 characters, pause below 0.35 s, same speaker.
      {4, 10, 0.25, 1, 1, true},
      {4, 10, 0.25, 1, 2, false},
      {4, 10, 0.5, 1, 1, false},
      // 3: pause below 0.35 s and either side below 4 characters, whatever the speakers.
      {3, 10, 0.25, 1, 2, true},
      {5, 3, 0.25, 1, 2, true},
      {5, 3, 0.25, 1, 1, true},
      {5, 4, 0.25, 1, 1, false},
      {5, 4, 0.25, 1, 2, false},
      // At most 52 characters together.
      {50, 2, 0.25, 1, 1, true},
      {51, 2, 0.25, 1, 1, false},
      // A pause that is not a number passes none of the tests.
      {2, 10, kNaN, 1, 1, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << k.p << "+" << k.c << " chars, pause " << k.pause);
    const auto cues = build_cues(two_cues(k.p, k.c, k.pause, k.s1, k.s2));
    if (k.merged) {
      ASSERT_EQ(cues.size(), 1u);
      EXPECT_EQ(cues[0], (Cue{0, 8000, std::string(k.p, 'a') + std::string(k.c, 'b')}));
    } else {
      EXPECT_EQ(cues.size(), 2u);
    }
  }
}

TEST(BuildCues, run_of_tiny_cues_is_absorbed_until_the_limit) {
  // Each "ab" stands 0.875 s after the last: its own line in pass 1, merged in pass 2 into
  // the cue as it has grown, until 52 characters.
  std::vector<TimedWord> words;
  double t = 0;
  for (int i = 0; i < 30; ++i) {
    words.push_back(word("ab", t, t + 0.125));
    t += 0.125 + 0.875;
  }
  const auto cues = build_cues(words);
  ASSERT_EQ(cues.size(), 2u);
  std::string first;
  for (int i = 0; i < 26; ++i) first += "ab";
  EXPECT_EQ(cues[0].text, first);
  EXPECT_EQ(cues[1].text, "abababab");
}

}  // namespace
}  // namespace tessuro

namespace tessuro {
namespace {

// Pass 1 and 2 as plainly as they can be written, joining with join_words every time.
std::vector<Cue> reference_build(const std::vector<TimedWord>& words) {
  struct Pending {
    std::optional<std::int64_t> speaker;
    std::string text;
    double start, end;
  };
  auto differ = [](const auto& a, const auto& b) { return a && b && *a != *b; };
  std::vector<Pending> pending;
  std::vector<std::string_view> texts;
  double gs = 0, ge = 0;
  std::optional<std::int64_t> gsp;
  auto flush = [&] {
    const std::string text = join_words(texts);
    if (!text.empty()) pending.push_back({gsp, text, gs, std::fmax(ge, gs + 0.3)});
    texts.clear();
  };
  for (const TimedWord& w : words) {
    const std::string_view t = trim(w.text);
    if (t.empty()) continue;
    if (!texts.empty()) {
      const double pause = w.start - ge;
      const bool pause_ok = std::isnan(pause) || pause < (differ(w.speaker, gsp) ? 0.4 : 0.85);
      const double span = w.end - gs;
      const bool span_ok = std::isnan(span) || span < 7.0;
      auto with = texts;
      with.push_back(t);
      if (pause_ok && span_ok && utf8_length(join_words(with)) <= 48) {
        texts.push_back(t);
        ge = w.end;
        if (!gsp) gsp = w.speaker;
        continue;
      }
      flush();
    }
    texts = {t};
    gs = w.start;
    ge = w.end;
    gsp = w.speaker;
  }
  flush();
  std::vector<Pending> merged;
  for (const Pending& d : pending) {
    if (merged.empty()) {
      merged.push_back(d);
      continue;
    }
    Pending& prev = merged.back();
    const std::size_t p = utf8_length(prev.text), c = utf8_length(d.text);
    const double pause = d.start - prev.end;
    const bool diff = differ(prev.speaker, d.speaker);
    if (p + c <= 52 && (((p < 3 || c < 3) && pause <= 0.9 && !diff) ||
                        (p < 5 && pause < 0.35 && !diff) || (pause < 0.35 && (p < 4 || c < 4)))) {
      prev.text += d.text;
      prev.end = std::fmax(prev.end, d.end);
      if (!prev.speaker) prev.speaker = d.speaker;
    } else {
      merged.push_back(d);
    }
  }
  std::vector<Cue> cues;
  cues.reserve(merged.size());
  for (const Pending& m : merged)
    cues.push_back({seconds_to_ms(m.start), seconds_to_ms(m.end), m.text});
  return cues;
}

TEST(BuildCues, agrees_with_the_plain_algorithm_on_random_words) {
  const char* texts[] = {"a",  "Hello", " world ", "",     " ",  "(",
                         ")",  ",",     "it's",    "日本", "語", "。",
                         "x1", "ü",     "\u3000",  "-",    "42", "abcdefghijklmnopqrstuvwxyz"};
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> step(-0.2, 1.2);
  for (int round = 0; round < 2000; ++round) {
    std::vector<TimedWord> words;
    double t = 0;
    const int n = static_cast<int>(rng() % 40);
    for (int i = 0; i < n; ++i) {
      TimedWord w;
      w.text = texts[rng() % std::size(texts)];
      if (rng() % 3 != 0) w.speaker = static_cast<std::int64_t>(rng() % 3);
      w.start = t + step(rng) * 0.5;
      w.end = w.start + step(rng);
      if (rng() % 50 == 0) w.start = kNaN;
      t = w.end;
      words.push_back(w);
    }
    ASSERT_EQ(build_cues(words), reference_build(words)) << "round " << round;
  }
}

}  // namespace
}  // namespace tessuro
