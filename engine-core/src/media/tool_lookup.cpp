/*
 * Locates an executable by trying candidate folders in a fixed order, each through tool_in_dir,
 * which joins folder and name as text and accepts the result only when it exists, is not a folder
 * and passes access(X_OK). find_tool stops at the first hit and returns the path exactly as
 * joined.
 */
#include "media/tool_lookup.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace tessuro {

namespace fs = std::filesystem;

std::optional<fs::path> tool_in_dir(const fs::path& folder, std::string_view file_name) {
  std::string joined = folder.native();
  // A folder already ending in '/' gets no second one: "/usr/bin/" and "ffprobe" give
  // "/usr/bin/ffprobe", and an empty folder gives "ffprobe" alone.
  if (!joined.empty() && joined.back() != '/') joined += '/';
  joined += file_name;
  std::error_code ec;
  // fs::status follows links, so a link to an executable counts; any error, such as a dangling
  // link, counts as not found.
  const fs::file_status st = fs::status(joined, ec);
  if (ec || !fs::exists(st) || fs::is_directory(st)) return std::nullopt;
  // As the shell's own search: a file we may not run is not the tool.
  if (::access(joined.c_str(), X_OK) != 0) return std::nullopt;
  return fs::path(std::move(joined));
}

std::optional<fs::path> find_tool(std::string_view tool,
                                  const std::optional<fs::path>& media_tools_dir) {
  if (media_tools_dir) {
    if (auto found = tool_in_dir(*media_tools_dir, tool)) return found;
  }
  if (const char* dir = std::getenv("TESSURO_FFMPEG_DIR")) {
    if (auto found = tool_in_dir(fs::path(dir), tool)) return found;
  }
  if (const char* path = std::getenv("PATH")) {
    const std::string_view entries(path);
    std::size_t start = 0;
    while (true) {
      // An empty entry, as in "a::b" or a trailing ':', becomes an empty folder, so the bare name
      // is tried: "/bin:" tries "/bin" and then "".
      const std::size_t end = entries.find(':', start);
      const std::string_view entry = entries.substr(
          start, end == std::string_view::npos ? std::string_view::npos : end - start);
      if (auto found = tool_in_dir(fs::path(std::string(entry)), tool)) return found;
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
  }
  for (const char* fixed : {"/opt/homebrew/bin", "/usr/local/bin"}) {
    if (auto found = tool_in_dir(fs::path(fixed), tool)) return found;
  }
  return std::nullopt;
}

}  // namespace tessuro
