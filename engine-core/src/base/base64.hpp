#pragma once
// Base64 of RFC 4648 section 4 (standard alphabet, "=" padding): encoding, and strict decoding
// (padding required, no white space). Pure; safe from any thread.

#include <optional>
#include <string>
#include <string_view>

namespace tessuro {

// The decoded bytes, or none when `text` is not exactly such Base64.
std::optional<std::string> decode_base64_strict(std::string_view text);

// One unbroken text, padded to a multiple of four; the empty input gives the empty text.
std::string encode_base64(std::string_view bytes);

}  // namespace tessuro
