/*
 * Tests code points against a fixed White_Space set and trims such characters from both ends of
 * UTF-8 text, decoding forward from the start in both passes.
 */
#include "base/trim.hpp"

#include <tessuro/trim.hpp>
#include <tessuro/utf8.hpp>

#include "base/utf8.hpp"

namespace tessuro {

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const DecodedChar c = decode_utf8_at(text, begin);
    // An invalid sequence stops the scan like any non-space character, so malformed bytes are
    // never trimmed.
    if (!c.valid || !is_unicode_white_space(c.code_point)) break;
    begin += c.length;
  }
  // Walk forward remembering where the last non-space character ended: simpler and safer than
  // decoding UTF-8 backwards.
  std::size_t end = begin;
  for (std::size_t i = begin; i < text.size();) {
    const DecodedChar c = decode_utf8_at(text, i);
    i += c.length;
    // Only a non-space moves end past itself: for "ab  " end stops at 2, giving "ab".
    if (!c.valid || !is_unicode_white_space(c.code_point)) end = i;
  }
  return text.substr(begin, end - begin);
}

}  // namespace tessuro
