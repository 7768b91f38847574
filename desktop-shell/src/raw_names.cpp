#include "raw_names.hpp"

#include <glib.h>

#include <map>
#include <string_view>

namespace tessuro::shell {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

struct Remembered {
  std::map<std::string, std::string> name_of;  // page text -> the real name it stands for
  std::map<std::string, std::string> text_of;  // name that is not UTF-8 -> its page text
};

Remembered& remembered() {
  static auto* names = new Remembered();  // lives as long as the process
  return *names;
}

// `text` with " (n)" before the extension of its last part, so the page still shows the kind.
std::string numbered(std::string_view text, int n) {
  std::size_t end = text.size();
  if (end > 1 && text[end - 1] == '/') --end;  // a folder named with its final slash
  const std::size_t slash = text.rfind('/', end - 1);
  const std::size_t start = slash == std::string_view::npos ? 0 : slash + 1;
  std::size_t dot = text.rfind('.', end - 1);
  if (dot == std::string_view::npos || dot <= start) dot = end;
  std::string out(text.substr(0, dot));
  out += " (" + std::to_string(n) + ")";
  out += text.substr(dot);
  return out;
}

}  // namespace

std::string page_text_for_path(const std::string& native) {
  Remembered& r = remembered();
  if (g_utf8_validate_len(native.data(), native.size(), nullptr)) {
    // A text with no U+FFFD was never given to a name that is not UTF-8.
    if (native.find(kReplacement) == std::string::npos) return native;
    // The real name is its own text, even where an earlier name that is not UTF-8 was shown
    // the same: that one is given a new text the next time it is shown.
    auto held = r.name_of.find(native);
    if (held != r.name_of.end() && held->second != native) r.text_of.erase(held->second);
    r.name_of[native] = native;
    return native;
  }
  if (auto known = r.text_of.find(native); known != r.text_of.end()) return known->second;
  gchar* valid = g_utf8_make_valid(native.data(), static_cast<gssize>(native.size()));
  const std::string shown = valid;
  g_free(valid);
  std::string text = shown;
  for (int n = 2; r.name_of.contains(text); ++n) text = numbered(shown, n);
  r.name_of[text] = native;
  r.text_of[native] = text;
  return text;
}

std::vector<std::string> page_texts_for_paths(const std::vector<std::string>& natives) {
  // The real names first: each takes its own text before a name that is not UTF-8 among them,
  // wherever it stands, is given one, so that one never gets a text the page also shows for a
  // real file.
  std::vector<std::string> texts(natives.size());
  for (const bool real : {true, false}) {
    for (std::size_t i = 0; i < natives.size(); ++i) {
      const std::string& native = natives[i];
      if (g_utf8_validate_len(native.data(), native.size(), nullptr) == real) {
        texts[i] = page_text_for_path(native);
      }
    }
  }
  return texts;
}

std::optional<std::string> path_for_page_text(const std::string& text) {
  const Remembered& r = remembered();
  auto it = r.name_of.find(text);
  if (it == r.name_of.end()) return std::nullopt;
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
