#pragma once
// layer: core
// Drops that a front end had not yet handed to the queue when it quit (their files did not
// answer in time): kept in the data folder, so that the next start queues them, as the
// settings saves queued at a quit are still written. The file, held-drops, holds the paths
// each ended by a NUL byte, which no path holds; it is the engine's own. Called at start and
// at quit while the data folder's lock is held; any thread, one call at a time.

#include <string>
#include <vector>

#include <tessuro/dirs.hpp>
#include <tessuro/result.hpp>

namespace tessuro {

// Writes `paths` in place of what was kept; no paths: the file goes. Never half-written.
Status keep_held_drops(const DataDirs& dirs, const std::vector<std::string>& paths);

// The paths kept at the last quit, in their order, and the file goes: a start that quits
// while they are still held keeps them again. Nothing when there is none or it cannot be read.
std::vector<std::string> take_held_drops(const DataDirs& dirs);

}  // namespace tessuro
