#include "raw_names.hpp"

#include <glib.h>

#include <map>

namespace tessuro::shell {

namespace {

std::map<std::string, std::string>& remembered() {
  static auto* names = new std::map<std::string, std::string>();  // lives as long as the process
  return *names;
}

}  // namespace

std::string page_text_for_path(const std::string& native) {
  if (g_utf8_validate_len(native.data(), native.size(), nullptr)) return native;
  gchar* valid = g_utf8_make_valid(native.data(), static_cast<gssize>(native.size()));
  std::string text = valid;
  g_free(valid);
  remembered()[text] = native;
  return text;
}

std::optional<std::string> path_for_page_text(const std::string& text) {
  auto it = remembered().find(text);
  if (it == remembered().end()) return std::nullopt;
  return it->second;
}

void restore_raw_paths(nlohmann::json& args) {
  auto paths = args.find("paths");
  if (paths == args.end() || !paths->is_array()) return;
  for (nlohmann::json& entry : *paths) {
    if (!entry.is_string()) continue;
    if (auto native = path_for_page_text(entry.get_ref<const std::string&>())) entry = *native;
  }
}

}  // namespace tessuro::shell
