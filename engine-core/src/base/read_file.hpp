#pragma once
// Reads a whole file, or gives the OS error as errors::Io (ENOENT for a missing file, EISDIR for
// a folder). Never throws. Safe from any thread.

#include <filesystem>
#include <string>

#include <tessuro/result.hpp>

namespace tessuro {

Result<std::string> read_whole_file(const std::filesystem::path& path);

// True for the error read_whole_file gives when there is no file at the path.
bool is_missing_file(const EngineError& error);

// A file (links followed) that is not a folder.
bool is_present_file(const std::filesystem::path& path);

}  // namespace tessuro
