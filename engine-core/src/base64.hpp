#pragma once
// Strict Base64 decoding (RFC 4648 section 4: standard alphabet, "=" padding required, no
// white space). Pure; safe from any thread.

#include <optional>
#include <string>
#include <string_view>

namespace tessuro {

// The decoded bytes, or none when `text` is not exactly such Base64.
std::optional<std::string> decode_base64_strict(std::string_view text);

}  // namespace tessuro
