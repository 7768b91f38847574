#pragma once
// The page's dialog options, read into plain values for the native file chooser. Pure code.

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace tessuro::shell {

struct DialogFilter {
  std::string name;
  std::vector<std::string> patterns;  // GTK glob patterns, one per extension
};

struct OpenDialogOptions {
  std::string title;
  bool multiple = false;
  bool directory = false;
  std::vector<DialogFilter> filters;
};

struct SaveDialogOptions {
  std::string title;
  std::string default_path;  // a file name, or a path whose folder the dialog starts in
  std::vector<DialogFilter> filters;
};

// GTK 3 patterns are case-sensitive: "mp4" becomes "*.[mM][pP]4" so "CLIP.MP4" matches too.
std::string extension_pattern(const std::string& extension);

OpenDialogOptions read_open_options(const nlohmann::json& options);
SaveDialogOptions read_save_options(const nlohmann::json& options);

}  // namespace tessuro::shell
