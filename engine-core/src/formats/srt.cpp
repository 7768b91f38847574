#include "formats/srt.hpp"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

#include "base/text_scan.hpp"
#include "base/time_units.hpp"

namespace tessuro {

namespace {

constexpr std::uint64_t kMsPerHour = 3'600'000;
constexpr std::uint64_t kMsPerMinute = 60'000;
constexpr std::uint64_t kMsPerSecond = 1'000;

// Writes "HH:MM:SS,mmm" (more hour digits from 100 hours on) at `out`; returns its end.
char* write_timestamp(char* out, std::uint64_t ms) {
  auto two = [](char* p, std::uint64_t v) {
    p[0] = static_cast<char>('0' + v / 10);
    p[1] = static_cast<char>('0' + v % 10);
    return p + 2;
  };
  const std::uint64_t hours = ms / kMsPerHour;
  if (hours < 100) {
    out = two(out, hours);
  } else {
    out = std::to_chars(out, out + 20, hours).ptr;  // at most 20 digits
  }
  *out++ = ':';
  out = two(out, ms % kMsPerHour / kMsPerMinute);
  *out++ = ':';
  out = two(out, ms % kMsPerMinute / kMsPerSecond);
  *out++ = ',';
  const std::uint64_t millis = ms % kMsPerSecond;
  *out++ = static_cast<char>('0' + millis / 100);
  return two(out, millis % 100);
}

// The length of write_timestamp's text for `ms`.
std::size_t timestamp_size(std::uint64_t ms) {
  std::uint64_t hours = ms / kMsPerHour;
  std::size_t digits = 2;
  for (hours /= 100; hours != 0; hours /= 10) ++digits;
  return digits + 10;
}

// Calls `line(view)` for each line of `text`, split at LF, CRLF and lone CR; a final line end
// adds no empty line.
template <class F>
void for_each_line(std::string_view text, F&& line) {
  const std::size_t n = text.size();
  std::size_t begin = 0;
  while (begin < n) {
    std::size_t i = begin;
    while (i < n && text[i] != '\n' && text[i] != '\r') ++i;
    line(text.substr(begin, i - begin));
    if (i == n) return;
    begin = text[i] == '\r' && i + 1 < n && text[i + 1] == '\n' ? i + 2 : i + 1;  // CRLF: one
  }
}

// Appends the cue's text: trimmed, line ends made LF, and lines that are empty or only white
// space left out. Such a line would end the block for every SRT reader, and what followed it
// could pass for a block of its own.
void append_cue_text(std::string& out, std::string_view text) {
  bool first = true;
  for_each_line(text_scan::trim(text), [&](std::string_view line) {
    if (text_scan::is_blank(line)) return;
    if (!first) out.push_back('\n');
    out.append(line);
    first = false;
  });
}

// Reads a field at `i`: an optional "+" and one or more ASCII digits, within 64 bits, ended
// by the end of `text` or by a character for which `is_end` holds (left at `i`).
template <class IsEnd>
std::optional<std::uint64_t> read_field(std::string_view text, std::size_t& i, IsEnd is_end) {
  if (i < text.size() && text[i] == '+') ++i;
  const std::size_t digits = i;
  std::uint64_t value = 0;
  for (; i < text.size() && !is_end(text[i]); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    // 19 digits always fit; only longer fields need the overflow checks.
    if (i - digits < 19) {
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
    } else if (__builtin_mul_overflow(value, 10u, &value) ||
               __builtin_add_overflow(value, static_cast<std::uint64_t>(c - '0'), &value)) {
      return std::nullopt;
    }
  }
  if (i == digits) return std::nullopt;
  return value;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t product = 0;
  if (__builtin_mul_overflow(a, b, &product)) return std::numeric_limits<std::uint64_t>::max();
  return product;
}

// The timing line's two times, when `line` is one.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_timing_line(std::string_view line) {
  const std::size_t arrow = line.find("-->");
  if (arrow == std::string_view::npos) return std::nullopt;
  const auto start = parse_srt_time(line.substr(0, arrow));
  if (!start) return std::nullopt;
  const auto end = parse_srt_time(line.substr(arrow + 3));
  if (!end) return std::nullopt;
  return std::pair{*start, *end};
}

}  // namespace

std::string format_srt(const std::vector<Cue>& cues) {
  // The exact size when no text needs trimming, so the text is built once in one allocation.
  std::string out;
  std::size_t expected = 0;
  std::size_t index_digits = 1;
  std::size_t next_power = 10;
  for (std::size_t k = 1; k <= cues.size(); ++k) {
    if (k == next_power) {
      ++index_digits;
      next_power = next_power > SIZE_MAX / 10 ? SIZE_MAX : next_power * 10;
    }
    const Cue& cue = cues[k - 1];
    // Blank line, index line end, " --> ", timing line end and the text's line end.
    expected += index_digits + timestamp_size(cue.start_ms) + timestamp_size(cue.end_ms) +
                cue.text.size() + 9;
  }
  out.reserve(expected);
  // Index line and timing line: at most 20 + 1 + 2 * 29 + 5 + 1 bytes.
  char head[96];
  for (std::size_t k = 1; k <= cues.size(); ++k) {
    const Cue& cue = cues[k - 1];
    char* p = head;
    if (k > 1) *p++ = '\n';
    p = std::to_chars(p, p + 20, k).ptr;
    *p++ = '\n';
    p = write_timestamp(p, cue.start_ms);
    std::memcpy(p, " --> ", 5);
    p = write_timestamp(p + 5, cue.end_ms);
    *p++ = '\n';
    out.append(head, p);
    append_cue_text(out, cue.text);
    out.push_back('\n');
  }
  return out;
}

std::optional<std::uint64_t> parse_srt_time(std::string_view text) {
  text = text_scan::trim(text);
  // One pass: hours and minutes end at ":", seconds at the first "," or ".", the fraction at
  // the end. Any other character, a missing or extra ":" or separator, gives none, as splitting
  // the text at those characters would.
  const auto colon = [](char c) { return c == ':'; };
  const auto separator = [](char c) { return c == ',' || c == '.'; };
  const auto never = [](char) { return false; };
  std::size_t i = 0;
  const auto hours = read_field(text, i, colon);
  if (!hours || i == text.size()) return std::nullopt;
  ++i;
  const auto minutes = read_field(text, i, colon);
  if (!minutes || i == text.size()) return std::nullopt;
  ++i;
  const auto seconds = read_field(text, i, separator);
  if (!seconds || i == text.size()) return std::nullopt;
  ++i;
  const auto millis = read_field(text, i, never);
  if (!millis) return std::nullopt;

  // Huge fields saturate rather than wrap around to a small, wrong time.
  std::uint64_t ms = saturating_mul(*hours, kMsPerHour);
  ms = saturating_add(ms, saturating_mul(*minutes, kMsPerMinute));
  ms = saturating_add(ms, saturating_mul(*seconds, kMsPerSecond));
  return saturating_add(ms, *millis);
}

std::vector<Cue> parse_srt(std::string_view srt) {
  std::vector<Cue> cues;
  cues.reserve(srt.size() / 64);
  std::size_t lines = 0;  // non-blank lines in the current block so far
  std::optional<std::pair<std::uint64_t, std::uint64_t>> times;
  // The text lines after the timing line: while they follow one another with a bare LF between
  // them, they are one stretch of `srt` (from text_begin to text_end) and are copied once at
  // the end; other line ends make them spliced into `text`.
  std::size_t text_lines = 0;
  const char* text_begin = nullptr;
  const char* text_end = nullptr;
  bool spliced = false;
  std::string text;

  auto end_block = [&] {
    if (times) {
      const std::string_view joined =
          spliced ? std::string_view(text) : std::string_view(text_begin, text_end - text_begin);
      cues.push_back(Cue{times->first, times->second, std::string(text_scan::trim(joined))});
    }
    lines = 0;
    times.reset();
    text_lines = 0;
    text_begin = text_end = nullptr;
    spliced = false;
    text.clear();
  };

  for_each_line(srt, [&](std::string_view line) {
    if (text_scan::is_blank(line)) {
      if (lines > 0) end_block();
      return;
    }
    ++lines;
    if (times) {
      if (text_lines++ == 0) {
        text_begin = line.data();
        text_end = line.data() + line.size();
      } else if (!spliced && text_end + 1 == line.data() && *text_end == '\n') {
        text_end = line.data() + line.size();
      } else {
        if (!spliced) text.assign(text_begin, text_end);
        spliced = true;
        text.push_back('\n');
        text.append(line);
      }
    } else if (lines <= 2) {
      // Only the first two lines may hold the timing line; a block without one is dropped.
      times = parse_timing_line(line);
    }
  });
  // The walk ends with one more empty line, so the last block counts without a blank after it.
  if (lines > 0) end_block();
  return cues;
}

}  // namespace tessuro
