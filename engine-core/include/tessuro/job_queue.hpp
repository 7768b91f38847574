#pragma once
// layer: core
// The engine's job queue as a front end drives it. Threads as for the engine (engine.hpp): any
// thread, each call takes the engine lock once and sends its events after releasing it.

#include <cstdint>
#include <filesystem>
#include <vector>

#include <tessuro/engine.hpp>
#include <tessuro/job.hpp>

namespace tessuro {

// Queues the video (made canonical when it can be) and returns the id of the job that stands
// for it: an existing queued or working job is left alone, a failed one is queued again with
// the new `replace`, otherwise a new job is appended. Never fails.
std::uint64_t enqueue(Engine& engine, const std::filesystem::path& video, bool replace,
                      bool from_watch);

// The same for a path already made canonical, or to be taken as it stands: asks nothing of the
// file system, so a front end that was told within a bound that the video answered queues
// exactly what it told.
std::uint64_t enqueue_resolved(Engine& engine, std::filesystem::path video, bool replace,
                               bool from_watch);

std::vector<Job> list_jobs(Engine& engine);

// Queues a failed job again with the new `replace`; other jobs and unknown ids: nothing.
void retry_job(Engine& engine, std::uint64_t id, bool replace);

// The working job is cancelled and leaves through finish_job; a job extracted ahead is
// cancelled and removed; any other job with this id is removed.
void cancel_job(Engine& engine, std::uint64_t id);

}  // namespace tessuro
