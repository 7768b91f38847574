#pragma once
// Locating ffmpeg and ffprobe. Reads the environment and the file system on every call and
// caches nothing, so a tool installed while the program runs is found by the next job. Any
// thread (the environment must not change while threads run).

#include <filesystem>
#include <optional>
#include <string_view>

namespace tessuro {

// `folder` joined with `file_name` when that names an existing, executable file (links
// followed; a folder of that name does not count). An empty folder gives the bare file name,
// relative to the current folder, as an empty PATH entry means to a shell.
std::optional<std::filesystem::path> tool_in_dir(const std::filesystem::path& folder,
                                                 std::string_view file_name);

// The first match for the tool ("ffmpeg" or "ffprobe") in: the media-tool folder when given,
// TESSURO_FFMPEG_DIR when set (one folder, even empty), each PATH entry in order, then
// /opt/homebrew/bin and /usr/local/bin. The path is returned as found, not made absolute.
std::optional<std::filesystem::path> find_tool(
    std::string_view tool, const std::optional<std::filesystem::path>& media_tools_dir);

}  // namespace tessuro
