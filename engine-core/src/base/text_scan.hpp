#pragma once
// Inline fast paths over the shared text helpers for the hot loops of the cue builder and the
// SRT reader and writer: ASCII is handled in place, anything else goes to the full Unicode
// helpers, so the results are exactly theirs. Pure; safe from any thread.

#include <string_view>

#include <tessuro/trim.hpp>
#include <tessuro/utf8.hpp>

#include "base/trim.hpp"
#include "base/utf8.hpp"

namespace tessuro::text_scan {

inline bool is_ascii_white_space(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

inline bool is_ascii(char c) {
  return static_cast<unsigned char>(c) < 0x80;
}

// Same as trim().
inline std::string_view trim(std::string_view s) {
  std::size_t b = 0;
  std::size_t e = s.size();
  while (b < e && is_ascii_white_space(s[b])) ++b;
  while (e > b && is_ascii_white_space(s[e - 1])) --e;
  s = s.substr(b, e - b);
  if (s.empty()) return s;
  // Non-ASCII at an end: only a white-space character there needs the full trim.
  if (!is_ascii(s.front())) {
    const DecodedChar c = decode_utf8_at(s, 0);
    if (c.valid && is_unicode_white_space(c.code_point)) return tessuro::trim(s);
  }
  if (!is_ascii(s.back())) {
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    const DecodedChar c = decode_utf8_at(s, start);
    if (!c.valid || start + c.length != s.size() || is_unicode_white_space(c.code_point)) {
      return tessuro::trim(s);
    }
  }
  return s;
}

// Same as is_blank().
inline bool is_blank(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (is_ascii(s[i])) {
      if (!is_ascii_white_space(s[i])) return false;
      ++i;
      continue;
    }
    const DecodedChar c = decode_utf8_at(s, i);
    if (!c.valid || !is_unicode_white_space(c.code_point)) return false;
    i += c.length;
  }
  return true;
}

// Same as decode_utf8_at().
inline DecodedChar decode_at(std::string_view s, std::size_t pos) {
  if (is_ascii(s[pos])) return DecodedChar{static_cast<char32_t>(s[pos]), 1, true};
  return decode_utf8_at(s, pos);
}

}  // namespace tessuro::text_scan
