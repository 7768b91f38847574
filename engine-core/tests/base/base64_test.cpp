/*
 * Tests encode_base64 on short inputs with known results and on one input larger than an encoding
 * slice, whose output must be one text without line breaks. It also tests decode_base64_strict,
 * which accepts only complete, padded groups of the standard alphabet and round-trips every byte
 * value.
 */
#include "base/base64.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tessuro {
namespace {

TEST(EncodeBase64, small_inputs_and_one_larger_than_a_slice) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {std::string("\xfb\xff\xbf\x00", 4), "+/+/AA=="},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(encode_base64(bytes), text);
  // Larger than one encoding slice: still one unbroken text.
  const std::string big(3 * (1 << 20) + 1, 'a');
  const std::string encoded = encode_base64(big);
  EXPECT_EQ(encoded.size(), (big.size() + 2) / 3 * 4);
  EXPECT_EQ(encoded.substr(encoded.size() - 8), "YWFhYQ==");
  EXPECT_EQ(encoded.find('\n'), std::string::npos);
}

TEST(Base64, strict_decoding) {
  EXPECT_EQ(decode_base64_strict(""), "");
  EXPECT_EQ(decode_base64_strict("YQ=="), "a");
  EXPECT_EQ(decode_base64_strict("YWI="), "ab");
  EXPECT_EQ(decode_base64_strict("YWJj"), "abc");
  EXPECT_EQ(decode_base64_strict("+/+/"), std::string("\xfb\xff\xbf", 3));
  for (const char* bad :
       {"YQ", "YQ=", "Y===", "YQ==YWJj", "YW\nJj", "YWJj ", "YW=j", "-_-_", "YQ=a"}) {
    EXPECT_FALSE(decode_base64_strict(bad).has_value()) << bad;
  }
  // Every byte value, and each length of a last group.
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  // Lengths 256, 255 and 254 leave one, three and two bytes in the last group, covering both
  // paddings and none.
  for (const std::size_t size : {bytes.size(), bytes.size() - 1, bytes.size() - 2}) {
    const std::string head = bytes.substr(0, size);
    EXPECT_EQ(decode_base64_strict(encode_base64(head)), head) << size;
  }
}

}  // namespace
}  // namespace tessuro
