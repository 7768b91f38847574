#pragma once
// layer: base
// Trimming by the Unicode White_Space property. Pure functions; safe from any thread.

#include <string_view>

namespace tessuro {

// `text` without White_Space characters at either end (bytes that are not valid UTF-8 stay).
std::string_view trim(std::string_view text);

// True when nothing but White_Space is left after trimming.
inline bool is_blank(std::string_view text) {
  return trim(text).empty();
}

}  // namespace tessuro
