#pragma once
// layer: pipeline
// Start-up's sweep of abandoned job work folders (<cache>/jobs). Runs on the caller's thread.

#include <chrono>

#include <tessuro/dirs.hpp>

namespace tessuro {

// Deletes every folder (never a file or a link) directly in <cache>/jobs whose last-write time
// lies more than `max_age` before `now`. Entries dated in the future stay. Errors are ignored.
// Runs once at start-up, before the job worker exists.
void prune_jobs(const DataDirs& dirs, std::chrono::nanoseconds max_age,
                std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The age after which start-up prunes a work folder: 14 days.
inline constexpr std::chrono::seconds kJobDirMaxAge{1'209'600};

}  // namespace tessuro
