#include "srt.hpp"

#include <charconv>
#include <limits>
#include <utility>

#include "time_units.hpp"
#include "trim.hpp"

namespace tessuro {

namespace {

constexpr std::uint64_t MS_PER_HOUR = 3'600'000;
constexpr std::uint64_t MS_PER_MINUTE = 60'000;
constexpr std::uint64_t MS_PER_SECOND = 1'000;

void append_two_digits(std::string& out, std::uint64_t value) {
  out.push_back(static_cast<char>('0' + value / 10));
  out.push_back(static_cast<char>('0' + value % 10));
}

void append_timestamp(std::string& out, std::uint64_t ms) {
  const std::uint64_t hours = ms / MS_PER_HOUR;
  if (hours < 100) {
    append_two_digits(out, hours);
  } else {
    char buffer[24];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, hours);
    (void)ec;  // 20 digits always fit
    out.append(buffer, end);
  }
  out.push_back(':');
  append_two_digits(out, ms % MS_PER_HOUR / MS_PER_MINUTE);
  out.push_back(':');
  append_two_digits(out, ms % MS_PER_MINUTE / MS_PER_SECOND);
  out.push_back(',');
  const std::uint64_t millis = ms % MS_PER_SECOND;
  out.push_back(static_cast<char>('0' + millis / 100));
  append_two_digits(out, millis % 100);
}

// Length of the line end at `pos` (LF, CRLF or a lone CR), or 0 when there is none.
std::size_t line_end_at(std::string_view text, std::size_t pos) {
  if (text[pos] == '\n') return 1;
  if (text[pos] == '\r') return pos + 1 < text.size() && text[pos + 1] == '\n' ? 2 : 1;
  return 0;
}

// Calls `line(view)` for each line of `text`, split at LF, CRLF and lone CR; a final line end
// adds no empty line.
template <class F>
void for_each_line(std::string_view text, F&& line) {
  std::size_t begin = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c != '\n' && c != '\r') {
      ++i;
      continue;
    }
    line(text.substr(begin, i - begin));
    i += line_end_at(text, i);
    begin = i;
  }
  if (begin < text.size()) line(text.substr(begin));
}

// Appends the cue's text: trimmed, line ends made LF, and lines that are empty or only white
// space left out. Such a line would end the block for every SRT reader, and what followed it
// could pass for a block of its own.
void append_cue_text(std::string& out, std::string_view text) {
  bool first = true;
  for_each_line(trim(text), [&](std::string_view line) {
    if (is_blank(line)) return;
    if (!first) out.push_back('\n');
    out.append(line);
    first = false;
  });
}

std::optional<std::uint64_t> parse_field(std::string_view field) {
  if (!field.empty() && field.front() == '+') field.remove_prefix(1);
  if (field.empty()) return std::nullopt;
  for (const char c : field) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
  if (ec != std::errc() || end != field.data() + field.size()) return std::nullopt;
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
  std::string out;
  std::size_t expected = 0;
  for (const Cue& cue : cues) expected += cue.text.size() + 40;
  out.reserve(expected);
  char index[24];
  for (std::size_t k = 1; k <= cues.size(); ++k) {
    const Cue& cue = cues[k - 1];
    if (k > 1) out.push_back('\n');
    const auto [end, ec] = std::to_chars(index, index + sizeof index, k);
    (void)ec;
    out.append(index, end);
    out.push_back('\n');
    append_timestamp(out, cue.start_ms);
    out.append(" --> ");
    append_timestamp(out, cue.end_ms);
    out.push_back('\n');
    append_cue_text(out, cue.text);
    out.push_back('\n');
  }
  return out;
}

std::optional<std::uint64_t> parse_srt_time(std::string_view text) {
  text = trim(text);
  const std::size_t sep = text.find_first_of(",.");
  if (sep == std::string_view::npos) return std::nullopt;
  const std::string_view clock = text.substr(0, sep);
  const std::string_view fraction = text.substr(sep + 1);

  const std::size_t colon1 = clock.find(':');
  if (colon1 == std::string_view::npos) return std::nullopt;
  const std::size_t colon2 = clock.find(':', colon1 + 1);
  if (colon2 == std::string_view::npos) return std::nullopt;
  if (clock.find(':', colon2 + 1) != std::string_view::npos) return std::nullopt;

  const auto hours = parse_field(clock.substr(0, colon1));
  const auto minutes = parse_field(clock.substr(colon1 + 1, colon2 - colon1 - 1));
  const auto seconds = parse_field(clock.substr(colon2 + 1));
  const auto millis = parse_field(fraction);
  if (!hours || !minutes || !seconds || !millis) return std::nullopt;

  // Huge fields saturate rather than wrap around to a small, wrong time.
  std::uint64_t ms = saturating_mul(*hours, MS_PER_HOUR);
  ms = saturating_add(ms, saturating_mul(*minutes, MS_PER_MINUTE));
  ms = saturating_add(ms, saturating_mul(*seconds, MS_PER_SECOND));
  return saturating_add(ms, *millis);
}

std::vector<Cue> parse_srt(std::string_view srt) {
  std::vector<Cue> cues;
  std::size_t lines = 0;       // non-blank lines in the current block so far
  std::size_t text_lines = 0;  // of them, lines after the timing line
  std::optional<std::pair<std::uint64_t, std::uint64_t>> times;
  std::string text;

  auto end_block = [&] {
    if (times) cues.push_back(Cue{times->first, times->second, std::string(trim(text))});
    lines = 0;
    text_lines = 0;
    times.reset();
    text.clear();
  };

  for_each_line(srt, [&](std::string_view line) {
    if (is_blank(line)) {
      if (lines > 0) end_block();
      return;
    }
    ++lines;
    if (times) {
      if (text_lines++ > 0) text.push_back('\n');
      text.append(line);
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
