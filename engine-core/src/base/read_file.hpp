#pragma once
// Reads a whole file; none when it can't be opened or read (missing, no access, a folder).
// Never throws. Safe from any thread.

#include <filesystem>
#include <optional>
#include <string>

namespace tessuro {

std::optional<std::string> read_whole_file(const std::filesystem::path& path);

}  // namespace tessuro
