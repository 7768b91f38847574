/*
 * Decodes UTF-8 one sequence at a time within the well-formed byte ranges, so overlong forms,
 * surrogates and code points above U+10FFFF are refused. Checking, lossy repair, prefix cutting
 * and counting all build on that one decoder. Each invalid stretch is consumed as its maximal
 * subpart, never less than one byte, so every loop here advances. append_utf8 is the encoder that
 * the lossy repair uses to write U+FFFD.
 */
#include "base/utf8.hpp"

#include <tessuro/utf8.hpp>

namespace tessuro {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool in(unsigned char b, unsigned char lo, unsigned char hi) {
  return b >= lo && b <= hi;
}

}  // namespace

DecodedChar decode_utf8_at(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) return {lead, 1, true};

  std::size_t need = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  char32_t cp = 0;
  if (in(lead, 0xC2, 0xDF)) {
    need = 1;
    cp = lead & 0x1F;
  } else if (in(lead, 0xE0, 0xEF)) {
    need = 2;
    cp = lead & 0x0F;
    // After E0 the next byte must be A0 or above, which refuses overlong three-byte forms; after
    // ED it must be 9F or below, which refuses the surrogates U+D800 to U+DFFF.
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (in(lead, 0xF0, 0xF4)) {
    need = 3;
    cp = lead & 0x07;
    // F0 needs 90 or above to refuse overlong four-byte forms; F4 is capped at 8F, keeping the
    // result at or below U+10FFFF.
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    // Continuation bytes, C0, C1 and F5 to FF cannot start a sequence: exactly one byte is
    // consumed as invalid.
    return {kReplacement, 1, false};
  }

  std::size_t i = pos + 1;
  for (std::size_t k = 0; k < need; ++k, ++i) {
    // Only the first continuation byte has a narrowed range.
    const unsigned char l = k == 0 ? lo : 0x80;
    const unsigned char h = k == 0 ? hi : 0xBF;
    // Stops at the first byte out of range and consumes only the bytes before it: for E2 82 41 the
    // length is 2, and 41 is then decoded on its own as "A".
    if (i >= text.size() || !in(byte(i), l, h)) return {kReplacement, i - pos, false};
    cp = (cp << 6) | (byte(i) & 0x3F);
  }
  return {cp, need + 1, true};
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    // Paths and labels are mostly ASCII, and every save of the library checks them all.
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const DecodedChar c = decode_utf8_at(text, i);
    if (!c.valid) return false;
    i += c.length;
  }
  return true;
}

std::string utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const DecodedChar c = decode_utf8_at(text, i);
    if (c.valid) {
      out.append(text.substr(i, c.length));
    } else {
      // Each invalid subpart becomes one U+FFFD, so a run of bad bytes gives one replacement per
      // subpart.
      append_utf8(out, kReplacement);
    }
    i += c.length;
  }
  return out;
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_chars) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < max_chars && i < text.size(); ++n) {
    // An invalid subpart counts as one character here, as it does in utf8_length.
    i += decode_utf8_at(text, i).length;
  }
  return text.substr(0, i);
}

std::size_t utf8_length(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) i += decode_utf8_at(text, i).length;
  return n;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace tessuro
