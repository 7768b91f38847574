#include "formats/cue_builder.hpp"

#include <cmath>
#include <optional>

#include <tessuro/trim.hpp>
#include <tessuro/utf8.hpp>

#include "base/text_scan.hpp"
#include "base/time_units.hpp"
#include "base/utf8.hpp"

namespace tessuro {

namespace {

// Pass 1 limits.
constexpr double kPauseLimit = 0.85;
constexpr double kPauseLimitOtherSpeaker = 0.4;
constexpr double kMaxSpan = 7.0;
constexpr std::size_t kMaxLineChars = 48;
constexpr double kMinCueSeconds = 0.3;
// Pass 2 limits.
constexpr std::size_t kMaxMergedChars = 52;
constexpr std::size_t kTinyChars = 3;
constexpr std::size_t kShortChars = 4;
constexpr std::size_t kShortPreviousChars = 5;
constexpr double kTinyPause = 0.9;
constexpr double kClosePause = 0.35;

using Speaker = std::optional<std::int64_t>;

bool speakers_differ(const Speaker& a, const Speaker& b) {
  return a && b && *a != *b;
}

bool is_ascii_alnum(char32_t c) {
  return (c >= U'0' && c <= U'9') || (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z');
}

bool blank_between(char32_t p, char32_t n) {
  if (is_ascii_alnum(p) && is_ascii_alnum(n)) return true;
  if (p > 0x7F || n > 0x7F) return false;
  if ((p >= 0x09 && p <= 0x0D) || p == U' ') return false;
  switch (n) {
    case U'!':
    case U'%':
    case U')':
    case U',':
    case U'.':
    case U':':
    case U';':
    case U'?':
    case U']':
    case U'}':
      return false;
    default:
      break;
  }
  // Only an opening bracket holds the next word; after other punctuation a blank goes as usual.
  if (p == U'(' || p == U'[' || p == U'{') return false;
  return !(n == U'(' || n == U'[' || n == U'{');
}

bool is_cjk(char32_t c) {
  return (c >= 0x3000 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0xFF00 && c <= 0xFFEF);
}

// The first and last characters and the character count of a non-empty text.
struct TextShape {
  char32_t first = 0;
  char32_t last = 0;
  std::size_t chars = 0;
};

TextShape shape_of(std::string_view text) {
  TextShape shape;
  for (std::size_t i = 0; i < text.size();) {
    const DecodedChar c = text_scan::decode_at(text, i);
    if (shape.chars == 0) shape.first = c.code_point;
    shape.last = c.code_point;
    ++shape.chars;
    i += c.length;
  }
  return shape;
}

// join_words built up one text at a time, so that the length test of each new word costs
// only that word. Valid for texts without white space at their ends (the trimmed words of
// pass 1): then the joined text has none either and the final trim changes nothing.
class LineJoiner {
 public:
  bool empty() const { return chars_ == 0; }
  std::size_t chars() const { return chars_; }

  // The character count the line would have with `word` appended.
  std::size_t chars_with(const TextShape& word) const {
    if (chars_ == 0) return word.chars;
    return chars_ + word.chars + (blank_between(last_, word.first) ? 1 : 0);
  }

  void append(std::string_view text, const TextShape& word) {
    if (word.chars == 0) return;
    if (chars_ != 0 && blank_between(last_, word.first)) {
      text_.push_back(' ');
      ++chars_;
    }
    text_.append(text);
    chars_ += word.chars;
    last_ = word.last;
  }

  const std::string& text() const { return text_; }

  // Hands the line's text over to `to` and starts an empty line in `to`'s old buffer, so
  // neither buffer is allocated again for the next line.
  void move_text_to(std::string& to) {
    text_.swap(to);
    clear();
  }

  void clear() {
    text_.clear();
    chars_ = 0;
  }

 private:
  std::string text_;
  std::size_t chars_ = 0;
  char32_t last_ = 0;
};

struct PendingCue {
  Speaker speaker;
  std::string text;
  std::size_t chars = 0;
  double start = 0;
  double end = 0;
};

}  // namespace

std::string join_words(const std::vector<std::string_view>& texts) {
  std::string out;
  char32_t last = 0;
  for (const std::string_view text : texts) {
    if (text.empty()) continue;
    const TextShape shape = shape_of(text);
    if (!out.empty() && blank_between(last, shape.first)) out.push_back(' ');
    out.append(text);
    last = shape.last;
  }
  const std::string_view trimmed = trim(out);
  return std::string(trimmed);
}

std::string remove_cjk_spaces(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // The character before the current position, if it is known to be CJK.
  bool prev_cjk = false;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ' ' || text[i] == '\t') {
      std::size_t end = i;
      while (end < text.size() && (text[end] == ' ' || text[end] == '\t')) ++end;
      const bool next_cjk = end < text.size() && is_cjk(decode_utf8_at(text, end).code_point);
      // A run at the very start has no character before it, so prev_cjk is false there.
      if (!(prev_cjk && next_cjk)) out.append(text.substr(i, end - i));
      i = end;
      prev_cjk = false;
      continue;
    }
    const DecodedChar c = decode_utf8_at(text, i);
    out.append(text.substr(i, c.length));
    prev_cjk = c.valid && is_cjk(c.code_point);
    i += c.length;
  }
  return out;
}

std::vector<Cue> build_cues(const std::vector<TimedWord>& words) {
  // One walk: pass 1 groups the words into lines, and each line it ends goes straight to
  // pass 2, which merges very short lines into the cue before. Only that last cue can still
  // change, so it stays open here and its text is copied out once, when the next cue opens.
  std::vector<Cue> cues;
  PendingCue open;
  bool has_open = false;
  auto close_open = [&] {
    cues.push_back(Cue{seconds_to_ms(open.start), seconds_to_ms(open.end), std::string(open.text)});
  };

  LineJoiner line;
  double group_start = 0;
  double group_end = 0;
  Speaker group_speaker;

  auto flush = [&] {
    if (line.empty()) return;
    const std::size_t c = line.chars();
    const double start = group_start;
    // fmax: a NaN end must not swallow the minimum length.
    const double end = std::fmax(group_end, group_start + kMinCueSeconds);
    if (has_open) {
      const std::size_t p = open.chars;
      const double pause = start - open.end;
      const bool differ = speakers_differ(open.speaker, group_speaker);
      // NaN pauses fail every comparison, so they merge nothing.
      const bool tiny = (p < kTinyChars || c < kTinyChars) && pause <= kTinyPause && !differ;
      const bool short_prev = p < kShortPreviousChars && pause < kClosePause && !differ;
      const bool close_short = pause < kClosePause && (p < kShortChars || c < kShortChars);
      if (p + c <= kMaxMergedChars && (tiny || short_prev || close_short)) {
        open.text += line.text();
        open.chars += c;
        open.end = std::fmax(open.end, end);
        if (!open.speaker) open.speaker = group_speaker;
        line.clear();
        return;
      }
      close_open();
    }
    open.speaker = group_speaker;
    open.chars = c;
    open.start = start;
    open.end = end;
    line.move_text_to(open.text);
    has_open = true;
  };

  for (const TimedWord& word : words) {
    const std::string_view text = text_scan::trim(word.text);
    if (text.empty()) continue;
    const TextShape shape = shape_of(text);
    if (!line.empty()) {
      const double pause = word.start - group_end;
      const double limit =
          speakers_differ(word.speaker, group_speaker) ? kPauseLimitOtherSpeaker : kPauseLimit;
      const bool pause_ok = std::isnan(pause) || pause < limit;
      const double span = word.end - group_start;
      const bool span_ok = std::isnan(span) || span < kMaxSpan;
      const bool length_ok = line.chars_with(shape) <= kMaxLineChars;
      if (pause_ok && span_ok && length_ok) {
        line.append(text, shape);
        group_end = word.end;
        if (!group_speaker) group_speaker = word.speaker;
        continue;
      }
      flush();
    }
    line.append(text, shape);
    group_start = word.start;
    group_end = word.end;
    group_speaker = word.speaker;
  }
  flush();
  if (has_open) close_open();
  return cues;
}

}  // namespace tessuro
