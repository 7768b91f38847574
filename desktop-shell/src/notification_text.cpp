#include "notification_text.hpp"

#include <glib.h>

#include <algorithm>

namespace tessuro::shell {

bool server_reads_markup(const std::vector<std::string>& capabilities) {
  return std::find(capabilities.begin(), capabilities.end(), "body-markup") != capabilities.end();
}

std::string body_for_server(std::string_view body, bool reads_markup) {
  if (!reads_markup) return std::string(body);
  gchar* escaped = g_markup_escape_text(body.data(), static_cast<gssize>(body.size()));
  std::string out(escaped);
  g_free(escaped);
  return out;
}

}  // namespace tessuro::shell
