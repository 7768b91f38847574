#pragma once
// Whole-file reads of files a user can reach: settings, keys, the library, work-folder files,
// subtitles beside a video. Only a regular file is read, and only up to the caller's bound: the
// path is opened without blocking, so a FIFO, a device or a socket in the file's place (or a
// link to one) is refused at once instead of holding the caller, and a link to an endless
// device or a huge file never fills memory. Never throws. Safe from any thread.

#include <cstddef>
#include <filesystem>
#include <string>

#include <tessuro/result.hpp>

namespace tessuro {

// The bytes of the regular file at `path` (links followed), at most `max_bytes` of them.
// Errors (errors::Io): the OS error of the open (ENOENT for a missing file, ELOOP, EACCES, ...),
// EISDIR for a folder, "not a regular file" for anything else that is no regular file, EFBIG
// for a file longer than `max_bytes`, or the OS error of a failed read.
Result<std::string> read_whole_file(const std::filesystem::path& path, std::size_t max_bytes);

// True for the error read_whole_file gives when there is no file at the path.
bool is_missing_file(const EngineError& error);

// A file (links followed) that is not a folder.
bool is_present_file(const std::filesystem::path& path);

}  // namespace tessuro
