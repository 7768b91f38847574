#pragma once
// The engine's job queue: what the shell's commands and the watched folders queue, and what the
// job worker takes from it. Threads as for the engine (engine.hpp): any thread, each call takes
// the engine lock once and sends its events after releasing it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <vector>

#include "base/result.hpp"
#include "core/engine.hpp"
#include "core/job.hpp"
#include "core/library.hpp"

namespace tessuro {

// ---- Job queue ----

// Queues the video (made canonical when it can be) and returns the id of the job that stands
// for it: an existing queued or working job is left alone, a failed one is queued again with
// the new `replace`, otherwise a new job is appended. Never fails.
std::uint64_t enqueue(Engine& engine, const std::filesystem::path& video, bool replace,
                      bool from_watch);

std::vector<Job> list_jobs(Engine& engine);

// Queues a failed job again with the new `replace`; other jobs and unknown ids: nothing.
void retry_job(Engine& engine, std::uint64_t id, bool replace);

// The working job is cancelled and leaves through finish_job; a job extracted ahead is
// cancelled and removed; any other job with this id is removed.
void cancel_job(Engine& engine, std::uint64_t id);

void set_job_status(Engine& engine, std::uint64_t id, JobStatus status);

// Records the outcome of the worker's current job (only `job.id` is used) and empties the
// current slot. Success: the item goes into the library, the job is removed. Cancelled: the
// job is removed. Any other error, or a failed library save: the job is Failed.
void finish_job(Engine& engine, const Job& job, Result<LibraryItem> result);

// ---- What the job worker takes ----

struct TakenJobs {
  Job current;
  std::stop_source current_token;
  std::optional<Job> ahead;  // the next queued job, whose audio is extracted meanwhile
  std::optional<std::stop_source> ahead_token;
};

// Under one hold of the lock: takes the first queued job as current and the next queued one
// as ahead, each with a fresh token stored in its slot. None when no job is queued; the worker
// then waits on job_signal() and looks again. Both jobs stay Queued.
std::optional<TakenJobs> take_jobs(Engine& engine);

// Ends a worker cycle: empties the ahead slot.
void clear_ahead(Engine& engine);

}  // namespace tessuro
