#include "settings/config_errors.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>

#include <tessuro/utf8.hpp>

#include "base/utf8.hpp"

namespace tessuro {

namespace {

// A float as the reader shows it: shortest round-trip digits in positional notation, always
// with a decimal point.
std::string float_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e_pos + 1);
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

  if (exponent >= 0) {
    const auto int_len = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= int_len) {
      out += digits;
      out.append(int_len - digits.size(), '0');
    } else {
      out += digits.substr(0, int_len);
      out += '.';
      out += digits.substr(int_len);
    }
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  }
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

// A string between double quotes, with quotes, backslashes and control characters escaped.
std::string quoted_text(std::string_view s) {
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < s.size()) {
    const DecodedChar d = decode_utf8_at(s, pos);
    const char32_t c = d.code_point;
    switch (c) {
      case U'"':
        out += "\\\"";
        break;
      case U'\\':
        out += "\\\\";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        } else {
          out.append(s.substr(pos, d.length));
        }
    }
    pos += d.length;
  }
  out += '"';
  return out;
}

// How many characters of a found string are quoted; a 2 MB value must not become a 2 MB error.
constexpr std::size_t kFoundChars = 120;

// At most `max` characters of `s`, cut at a character boundary.
std::string_view first_chars(std::string_view s, std::size_t max) {
  std::size_t end = 0;
  for (std::size_t n = 0; n < max && end < s.size(); ++n) end += decode_utf8_at(s, end).length;
  return s.substr(0, end);
}

// The text of line `line` (from 1) without its line ending; empty past the end.
std::string_view line_text(std::string_view text, std::size_t line) {
  std::size_t start = 0;
  for (std::size_t i = 1; i < line; ++i) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) return {};
    start = nl + 1;
  }
  std::string_view rest = text.substr(start);
  rest = rest.substr(0, rest.find('\n'));
  if (!rest.empty() && rest.back() == '\r') rest.remove_suffix(1);
  return rest;
}

// Byte offset of character `index` in `text` (its size past the end).
std::size_t char_offset(std::string_view text, std::size_t index) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < index && i < text.size(); ++n) i += decode_utf8_at(text, i).length;
  return i;
}

// How much of an offending line is quoted: a huge one-line file must not become a huge error.
constexpr std::size_t kQuotedChars = 120;
constexpr std::size_t kQuotedBefore = 40;  // characters kept before the error's column

}  // namespace

bool is_located(const toml::source_region& r) {
  return r.begin.line > 0 && r.begin.column > 0;
}

std::string found_text(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string: {
      const std::string_view text = node.as_string()->get();
      const std::string_view shown = first_chars(text, kFoundChars);
      std::string quoted = quoted_text(shown);
      if (shown.size() < text.size()) quoted.insert(quoted.size() - 1, "\u2026");
      return "string " + quoted;
    }
    case toml::node_type::integer:
      return fmt::format("integer `{}`", node.as_integer()->get());
    case toml::node_type::floating_point:
      return fmt::format("floating point `{}`", float_text(node.as_floating_point()->get()));
    case toml::node_type::boolean:
      return fmt::format("boolean `{}`", node.as_boolean()->get());
    case toml::node_type::array:
      return "sequence";
    default:  // tables, and dates and times, which the reader presents as maps
      return "map";
  }
}

std::string describe_failure(std::string_view text, const ConfigFailure& f) {
  std::string out;
  if (is_located(f.region)) {
    const auto& begin = f.region.begin;
    const auto& end = f.region.end;
    const std::string_view line = line_text(text, begin.line);
    const std::string gutter(std::to_string(begin.line).size() + 1, ' ');
    const std::size_t line_chars = utf8_length(line);
    const std::size_t column0 = begin.column - 1;
    // A window of the line around the column, marked with an ellipsis where it is cut.
    std::size_t first = 0;
    std::size_t last = line_chars;
    if (line_chars > kQuotedChars) {
      first = column0 > kQuotedBefore ? std::min(column0 - kQuotedBefore, line_chars) : 0;
      last = std::min(line_chars, first + kQuotedChars);
    }
    const std::size_t from = char_offset(line, first);
    std::string content(line.substr(from, char_offset(line.substr(from), last - first)));
    if (first > 0) content.insert(0, "\u2026");
    if (last < line_chars) content += "\u2026";
    const std::size_t chars = last;
    const std::size_t shown_column = begin.column - first + (first > 0 ? 1 : 0);
    std::size_t carets = chars > column0 ? chars - column0 : 0;
    if (end.line == begin.line && end.column > begin.column) {
      carets = std::min<std::size_t>(carets, end.column - begin.column);
    }
    carets = std::max<std::size_t>(carets, 1);
    out += fmt::format("TOML parse error at line {}, column {}\n", begin.line, begin.column);
    out += gutter + "|\n";
    out += fmt::format("{} | {}\n", begin.line, content);
    out += gutter + "|" + std::string(shown_column, ' ') + std::string(carets, '^') + "\n";
    out += f.message + "\n";
  } else {
    out += f.message + "\n";
    if (!f.keys.empty()) {
      std::string joined;
      for (const auto& k : f.keys) {
        if (!joined.empty()) joined += '.';
        joined += k;
      }
      out += fmt::format("in `{}`\n", joined);
    }
  }
  return out;
}

}  // namespace tessuro
