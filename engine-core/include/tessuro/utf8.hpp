#pragma once
// layer: base
// UTF-8 helpers. Pure functions; safe from any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace tessuro {

// Replaces every maximal invalid subpart with one U+FFFD.
std::string utf8_lossy(std::string_view text);

}  // namespace tessuro
