/*
 * Decodes standard-alphabet Base64 strictly through a compile-time lookup table, and encodes it
 * through OpenSSL's EVP_EncodeBlock in slices. Any byte outside the alphabet, misplaced padding or
 * a length that is not a multiple of four makes decoding give none.
 */
#include "base/base64.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace tessuro {

namespace {

// Every byte starts at -1, meaning not in the alphabet; then each alphabet character gets its
// index, 0 to 63.
constexpr std::array<std::int8_t, 256> make_table() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  }
  return t;
}

constexpr auto kTable = make_table();

}  // namespace

std::optional<std::string> decode_base64_strict(std::string_view text) {
  // Lengths that are not a multiple of four are refused; the empty text gives empty output.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int pad = 0;
    std::uint32_t group = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const char c = text[i + j];
      if (c == '=') {
        // Padding only in the last group's final one or two places.
        if (!last || j < 2) return std::nullopt;
        ++pad;
        // A pad still shifts in six zero bits so the group stays 24 bits wide; for "QQ==" the
        // group is 0x410000 and only the byte 0x41 is kept.
        group <<= 6;
        continue;
      }
      // A data character after a pad in the same group, as in "QQ=Q", is refused.
      if (pad > 0) return std::nullopt;
      const std::int8_t v = kTable[static_cast<unsigned char>(c)];
      if (v < 0) return std::nullopt;
      group = (group << 6) | static_cast<std::uint32_t>(v);
    }
    out.push_back(static_cast<char>((group >> 16) & 0xFF));
    if (pad < 2) out.push_back(static_cast<char>((group >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(group & 0xFF));
  }
  return out;
}

std::string encode_base64(std::string_view bytes) {
  // EVP_EncodeBlock takes an int length: encode in slices whose size is a multiple of 3, so
  // only the last one is padded.
  constexpr std::size_t kSlice = 3 * (std::size_t{1} << 20);
  std::string out;
  // The full padded size is set up front; 4 input bytes give (4+2)/3*4 = 8 characters.
  out.resize((bytes.size() + 2) / 3 * 4);
  std::size_t written = 0;
  for (std::size_t at = 0; at < bytes.size(); at += kSlice) {
    const std::size_t n = std::min(kSlice, bytes.size() - at);
    written += static_cast<std::size_t>(EVP_EncodeBlock(
        reinterpret_cast<unsigned char*>(out.data() + written),
        reinterpret_cast<const unsigned char*>(bytes.data() + at), static_cast<int>(n)));
  }
  out.resize(written);
  return out;
}

}  // namespace tessuro
