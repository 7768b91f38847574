#pragma once
// Reading the numbers of speech-to-text replies: services send times as JSON numbers or as
// numeric strings, and speaker labels as integers or integer strings. Pure functions; safe
// from any thread.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace tessuro {

// A decimal floating-point number, with Unicode white space allowed at both ends: an optional
// sign, then digits with an optional fraction and exponent, or inf, infinity or nan in any
// letter case. Anything else (hexadecimal, "nan(...)", trailing text) gives none.
std::optional<double> parse_decimal(std::string_view text);

// A JSON number as a double, or a string read by parse_decimal; none for any other value.
std::optional<double> json_seconds(const nlohmann::json& value);

// The member `key` of an object read by json_seconds; none when it is missing.
std::optional<double> member_seconds(const nlohmann::json& object, std::string_view key);

// A decimal integer with Unicode white space allowed at both ends: an optional "+" or "-",
// at least one digit and nothing else, within the signed 64-bit range.
std::optional<std::int64_t> parse_signed_integer(std::string_view text);

}  // namespace tessuro
