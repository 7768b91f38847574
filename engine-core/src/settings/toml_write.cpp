/*
 * Builds TOML text by hand: basic strings with escapes, literal strings where they fit, and a
 * check for keys that need no quotes. append_toml_basic_string does the escaping, and toml_string
 * falls back to it whenever a literal string cannot hold the text exactly.
 */
#include "settings/toml_write.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tessuro {

namespace {

bool is_control(unsigned char c) {
  return c < 0x20 || c == 0x7F;
}

}  // namespace

void append_toml_basic_string(std::string& out, std::string_view text, bool multiline) {
  // TOML drops a line feed right after the opening quotes of a multiline string, so the value
  // starts on the next line.
  out += multiline ? "\"\"\"\n" : "\"";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += multiline ? "\n" : "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{:04X}", static_cast<unsigned>(c));
        } else {
          out += ch;
        }
    }
  }
  out += multiline ? "\"\"\"" : "\"";
}

bool is_toml_bare_key(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string toml_string(std::string_view s) {
  // A literal string is only chosen when the text has a backslash, such as "C:\Users" written as
  // 'C:\Users'; it cannot hold three quotes in a row or end on a quote next to the closing ones.
  const bool literal_ok =
      s.find('\\') != std::string_view::npos &&
      std::none_of(s.begin(), s.end(),
                   [](char c) {
                     return is_control(static_cast<unsigned char>(c)) && c != '\t' && c != '\n';
                   }) &&
      s.find("'''") == std::string_view::npos && (s.empty() || s.back() != '\'');
  const bool multiline = s.find('\n') != std::string_view::npos;
  if (literal_ok) {
    if (multiline) return fmt::format("'''\n{}'''", s);
    // A single quote cannot appear in a one-quote literal string, so the three-quote form is used.
    if (s.find('\'') != std::string_view::npos) return fmt::format("'''{}'''", s);
    return fmt::format("'{}'", s);
  }
  std::string out;
  append_toml_basic_string(out, s, multiline);
  return out;
}

}  // namespace tessuro
