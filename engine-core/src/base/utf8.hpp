#pragma once
// The engine's UTF-8 helpers beside <tessuro/utf8.hpp>: decoding, checking, cutting and appending.
// Pure; safe from any thread.

#include <cstddef>
#include <string>
#include <string_view>

#include <tessuro/utf8.hpp>

namespace tessuro {

struct DecodedChar {
  char32_t code_point = 0;  // U+FFFD when !valid
  std::size_t length = 0;   // bytes consumed: the sequence, or its maximal invalid subpart (>= 1)
  bool valid = false;
};

// Decodes the character starting at byte `pos` (pos < text.size()).
DecodedChar decode_utf8_at(std::string_view text, std::size_t pos);

bool is_valid_utf8(std::string_view text);

// The first `max_chars` characters of `text`; never cuts inside a sequence.
std::string_view utf8_prefix(std::string_view text, std::size_t max_chars);

// Number of characters (an invalid subpart counts as one).
std::size_t utf8_length(std::string_view text);

void append_utf8(std::string& out, char32_t code_point);

}  // namespace tessuro
