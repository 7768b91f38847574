#pragma once
// Which files of a watched folder may become jobs, and the walk that lists them.
// Free functions that change nothing; safe from any thread. None reports an error: what cannot
// be read counts as a "no", and a walk skips it.

#include <filesystem>
#include <span>
#include <vector>

#include <tessuro/config.hpp>

namespace tessuro {

// The first folder of the list whose rules govern `path` (a recursive folder governs everything
// below it and itself; a flat one only its direct entries), or nullptr. The pointer refers into
// `folders`.
const WatchFolder* is_inside_watch_folder(const std::filesystem::path& path,
                                          std::span<const WatchFolder> folders);

// Whether the file may be queued on behalf of `folder` now: not a dot-name, a video name, no
// non-empty .srt beside it, a video code when the folder asks for one, a regular file (links
// followed), and new enough unless the folder backfills.
bool is_candidate(const std::filesystem::path& path, const WatchFolder& folder);

// The candidate files of one folder, depth first in listing order. Links are neither followed
// nor returned; dot-folders below the top are not entered.
std::vector<std::filesystem::path> scan_folder(const WatchFolder& folder);

// scan_folder over each folder in order, concatenated.
std::vector<std::filesystem::path> scan_watch_folders(std::span<const WatchFolder> folders);

}  // namespace tessuro
