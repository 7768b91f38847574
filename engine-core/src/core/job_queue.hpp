#pragma once
// The job queue's side for the job worker: what it takes and how it hands a job back. The
// commands that queue and cancel are in <tessuro/job_queue.hpp>. Threads as for the engine
// (<tessuro/engine.hpp>): any thread, each call takes the engine lock once and sends its events
// after releasing it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <vector>

#include <tessuro/engine.hpp>
#include <tessuro/job.hpp>
#include <tessuro/job_queue.hpp>
#include <tessuro/library.hpp>
#include <tessuro/result.hpp>

namespace tessuro {

// ---- For the job worker ----

void set_job_status(Engine& engine, std::uint64_t id, JobStatus status);

// Records the outcome of the worker's current job (only `job.id` is used) and empties the
// current slot. Success: the item goes into the library, the job is removed. Cancelled: the
// job is removed. Any other error, or a failed library save: the job is Failed. True when the
// library saved the item.
bool finish_job(Engine& engine, const Job& job, Result<LibraryItem> result);

// ---- What the job worker takes ----

struct TakenJobs {
  Job current;
  std::stop_source current_stop_source;
  std::optional<Job> ahead;  // the next queued job, whose audio is extracted meanwhile
  std::optional<std::stop_source> ahead_stop_source;
};

// Under one hold of the lock: takes the first queued job as current and the next queued one
// as ahead, each with a fresh token stored in its slot. None when no job is queued; the worker
// then waits on job_signal() and looks again. Both jobs stay Queued.
std::optional<TakenJobs> take_jobs(Engine& engine);

// Ends a worker cycle whose next job's extraction still runs: under one hold of the lock that
// job becomes the current one, with the ahead slot's token (so its extraction, which watches
// that token, goes on and is cancelled as the working job's), and `shown` as its status; the
// first queued job is then taken as ahead with a fresh token, as take_jobs does. Sends the job
// change. None, with the ahead slot emptied, when that job is no longer queued ahead (it was
// cancelled).
std::optional<TakenJobs> hand_over_ahead(Engine& engine, job_status::Working shown);

// Ends a worker cycle otherwise: empties the ahead slot.
void clear_ahead(Engine& engine);

}  // namespace tessuro
