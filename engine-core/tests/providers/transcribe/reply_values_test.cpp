/*
 * Tests the helpers that turn values from provider replies into numbers. parse_decimal reads
 * seconds written as text, and json_seconds and member_seconds read JSON fields that may be
 * numbers or numeric strings. parse_signed_integer reads whole numbers within the int64 range.
 */
#include "providers/transcribe/reply_values.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tessuro {
namespace {

TEST(ParseDecimal, reads_decimal_forms_and_refuses_the_rest) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // Unicode white space around the number is trimmed. Signs, exponents, a leading or trailing dot
  // and infinity words are accepted, overflow gives infinity and underflow gives zero. Hex, units,
  // comma decimals, doubled signs, inner spaces and nan with a payload are refused.
  const struct {
    const char* text;
    std::optional<double> want;
  } cases[] = {
      {"1.5", 1.5},
      {" 2.5 ", 2.5},
      {"\xE3\x80\x80"
       "3\t",
       3.0},  // ideographic space is Unicode white space
      {"+4", 4.0},
      {"-0.25", -0.25},
      {"1e3", 1000.0},
      {"1E-3", 0.001},
      {"2.", 2.0},
      {".5", 0.5},
      {"inf", kInf},
      {"-Infinity", -kInf},
      {"1e400", kInf},
      {"1e-400", 0.0},
      {"", std::nullopt},
      {"  ", std::nullopt},
      {"abc", std::nullopt},
      {"0x10", std::nullopt},
      {"1.5s", std::nullopt},
      {"1,5", std::nullopt},
      {"+-1", std::nullopt},
      {"--1", std::nullopt},
      {".", std::nullopt},
      {"1e", std::nullopt},
      {"nan(1)", std::nullopt},
      {"infin", std::nullopt},
      {"1 2", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_decimal(c.text), c.want) << '"' << c.text << '"';
  }
  // A NaN can't be compared with EXPECT_EQ, so " NaN " is checked apart with std::isnan.
  const auto nan = parse_decimal(" NaN ");
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(*nan));
}

TEST(JsonSeconds, numbers_and_numeric_strings_only) {
  using nlohmann::json;
  EXPECT_EQ(json_seconds(json(3)), 3.0);
  EXPECT_EQ(json_seconds(json(-3)), -3.0);
  // The largest unsigned 64-bit integer is still accepted, converted to a double.
  EXPECT_EQ(json_seconds(json(18446744073709551615u)), 18446744073709551615.0);
  EXPECT_EQ(json_seconds(json(0.5)), 0.5);
  EXPECT_EQ(json_seconds(json(" 1.25 ")), 1.25);
  EXPECT_EQ(json_seconds(json(nullptr)), std::nullopt);
  EXPECT_EQ(json_seconds(json(true)), std::nullopt);
  EXPECT_EQ(json_seconds(json::array({1})), std::nullopt);
  EXPECT_EQ(json_seconds(json::object()), std::nullopt);
  // member_seconds gives nothing for a missing member or for a value that is not an object.
  EXPECT_EQ(member_seconds(json::object(), "start"), std::nullopt);
  EXPECT_EQ(member_seconds(json::array({1}), "start"), std::nullopt);
  EXPECT_EQ(member_seconds(json{{"start", "2"}}, "start"), 2.0);
}

TEST(ParseSignedInteger, decimal_integers_in_range) {
  // Only plain decimal integers pass: leading zeros are fine, and a fraction or exponent is
  // refused. One past either end of int64 gives nothing rather than wrapping.
  const struct {
    const char* text;
    std::optional<std::int64_t> want;
  } cases[] = {
      {"2", 2},
      {" -1 ", -1},
      {"+7", 7},
      {"007", 7},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"", std::nullopt},
      {"2.0", std::nullopt},
      {"1e3", std::nullopt},
      {"two", std::nullopt},
      {"+-2", std::nullopt},
      {"2 3", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_signed_integer(c.text), c.want) << '"' << c.text << '"';
  }
}

}  // namespace
}  // namespace tessuro
