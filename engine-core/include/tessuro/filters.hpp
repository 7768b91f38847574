#pragma once
// layer: watch
// Name tests for watched folders and dropped files: which names are videos, and which hold a
// video code. Pure functions over path text (nothing here touches the disk); safe from any
// thread. The compiled code patterns are built once per process and then shared read-only.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tessuro {

// The last name component of a path, as raw bytes; none when the path ends in a root, "." or
// "..". A trailing separator does not count ("a/b.mp4/" names "b.mp4").
std::optional<std::string_view> final_name(const std::filesystem::path& path);

// Whether the extension of the final name (text after its last dot, the dot not being the
// name's first character) is one of the twelve video extensions, ASCII letters compared
// without regard to case.
bool is_video_file(const std::filesystem::path& path);

}  // namespace tessuro
