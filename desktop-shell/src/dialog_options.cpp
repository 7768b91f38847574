/*
 * Reads the page's dialog options from JSON into the plain values that dialogs.cpp hands to GTK. A
 * member that is missing or has the wrong JSON type reads as empty or false instead of failing, so
 * any object, even an empty one, gives usable options. Each filter's extensions become case-folded
 * GTK patterns through extension_pattern.
 */
#include "dialog_options.hpp"

namespace tessuro::shell {

using nlohmann::json;

namespace {

// A missing key and a non-string value both give "", which callers read as "not given".
std::string text_member(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// True only for a JSON true; the string "true" or the number 1 read as false.
bool bool_member(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

std::vector<DialogFilter> read_filters(const json& options) {
  std::vector<DialogFilter> filters;
  auto list = options.find("filters");
  if (list == options.end() || !list->is_array()) return filters;
  for (const json& entry : *list) {
    // Entries that are not objects are skipped rather than failing the whole list.
    if (!entry.is_object()) continue;
    DialogFilter filter{text_member(entry, "name"), {}};
    if (auto exts = entry.find("extensions"); exts != entry.end() && exts->is_array()) {
      for (const json& ext : *exts) {
        // Empty extensions are skipped, so "" never turns into the bare pattern "*.".
        if (ext.is_string() && !ext.get_ref<const std::string&>().empty()) {
          filter.patterns.push_back(extension_pattern(ext.get<std::string>()));
        }
      }
    }
    // A filter left with no patterns is dropped instead of being offered empty.
    if (!filter.patterns.empty()) filters.push_back(std::move(filter));
  }
  return filters;
}

}  // namespace

// Letters become a bracketed pair and other characters are copied as they are: "Tar.GZ" gives
// "*.[tT][aA][rR].[gG][zZ]". Only ASCII letters are folded; other bytes pass through unchanged.
std::string extension_pattern(const std::string& extension) {
  std::string pattern = "*.";
  for (char c : extension) {
    const bool lower = c >= 'a' && c <= 'z', upper = c >= 'A' && c <= 'Z';
    if (lower || upper) {
      const char l = lower ? c : static_cast<char>(c - 'A' + 'a');
      const char u = upper ? c : static_cast<char>(c - 'a' + 'A');
      pattern += '[';
      pattern += l;
      pattern += u;
      pattern += ']';
    } else if (c == '\\') {
      pattern += "\\\\";  // inside brackets GTK would read it as an escape
    } else if (c == '*' || c == '?' || c == '[' || c == ']') {
      pattern += '[';
      pattern += c;
      pattern += ']';
    } else {
      pattern += c;
    }
  }
  return pattern;
}

OpenDialogOptions read_open_options(const json& options) {
  return {text_member(options, "title"), bool_member(options, "multiple"),
          bool_member(options, "directory"), read_filters(options)};
}

SaveDialogOptions read_save_options(const json& options) {
  return {text_member(options, "title"), text_member(options, "defaultPath"),
          read_filters(options)};
}

}  // namespace tessuro::shell
