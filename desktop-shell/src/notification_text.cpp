#include "notification_text.hpp"

#include <glib.h>

#include <algorithm>
#include <cstdio>

namespace tessuro::shell {

namespace {

// Embeddings, overrides and isolates reorder what follows them ("holiday[U+202E]gnp.exe.mp4"
// reads as a .png): each is shown as its code point, as the page shows names. The plain marks
// (LRM, RLM, ALM) only lean neutral characters to a side and stay.
bool reorders(gunichar c) {
  return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

std::string with_visible_controls(std::string_view text) {
  gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  std::string out;
  for (const gchar* at = valid; *at != '\0';) {
    const gchar* next = g_utf8_next_char(at);
    if (const gunichar c = g_utf8_get_char(at); reorders(c)) {
      char code[16];
      (void)std::snprintf(code, sizeof code, "[U+%04X]", static_cast<unsigned>(c));
      out += code;
    } else {
      out.append(at, next);
    }
    at = next;
  }
  g_free(valid);
  return out;
}

}  // namespace

bool server_reads_markup(const std::vector<std::string>& capabilities) {
  return std::find(capabilities.begin(), capabilities.end(), "body-markup") != capabilities.end();
}

std::string body_for_server(std::string_view body, bool reads_markup) {
  std::string shown = with_visible_controls(body);
  if (!reads_markup) return shown;
  gchar* escaped = g_markup_escape_text(shown.data(), static_cast<gssize>(shown.size()));
  std::string out(escaped);
  g_free(escaped);
  return out;
}

}  // namespace tessuro::shell
