#include "providers/transcribe/reply_values.hpp"

#include <locale.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <system_error>

#include <tessuro/fatal.hpp>
#include <tessuro/trim.hpp>

#include "base/ascii.hpp"

namespace tessuro {

namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Digits with an optional fraction and an optional exponent; at least one digit in the
// mantissa.
bool is_decimal_form(std::string_view s) {
  std::size_t i = 0;
  std::size_t digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

// strtod in the C locale: only used for values out of from_chars' range, where it gives the
// infinity or the zero that such a text means. The process locale (GTK sets one) could make
// "." mean nothing.
double strtod_c(const std::string& text) {
  static const locale_t kCLocale = newlocale(LC_ALL_MASK, "C", nullptr);
  if (kCLocale == nullptr) fatal("cannot make the C locale");
  return strtod_l(text.c_str(), nullptr, kCLocale);
}

}  // namespace

std::optional<double> parse_decimal(std::string_view text) {
  std::string_view s = trim(text);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (ascii_iequals(s, "inf") || ascii_iequals(s, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  if (ascii_iequals(s, "nan")) return std::numeric_limits<double>::quiet_NaN();
  if (!is_decimal_form(s)) return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec == std::errc::result_out_of_range) {
    value = strtod_c(std::string(s));
  } else if (ec != std::errc() || end != s.data() + s.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

std::optional<double> json_seconds(const nlohmann::json& value) {
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) return parse_decimal(value.get_ref<const std::string&>());
  return std::nullopt;
}

std::optional<double> member_seconds(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  return json_seconds(*it);
}

std::optional<std::int64_t> parse_signed_integer(std::string_view text) {
  std::string_view s = trim(text);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  for (const char c : s) {
    if (!is_digit(c)) return std::nullopt;
  }
  // Read the magnitude unsigned so that the lowest value, whose magnitude has no positive
  // signed form, is still in range.
  std::uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    if (magnitude > kMax + 1) return std::nullopt;
    return magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min()
                                 : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

}  // namespace tessuro
