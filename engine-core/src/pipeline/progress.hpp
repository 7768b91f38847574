#pragma once
// How the stages of a job's pipeline report progress, and the guard that stops guarded work
// when the job is cancelled.
//
// Thread rules: a ProgressFn or FractionFn is owned by whoever made it and lent by reference
// down the call chain; a callee may call it any number of times, from its own thread, but
// never keeps it beyond its own run. Callbacks must be safe to call from any thread (each stage
// reports from the thread it runs on); never call one while holding the engine's state lock.

#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>

#include <tessuro/errors.hpp>
#include <tessuro/result.hpp>
#include <tessuro/stage.hpp>

namespace tessuro {

struct Progress {
  Stage stage = Stage::Extracting;
  std::optional<double> fraction;  // 0 to 1, passed on unchecked; none: no measure

  bool operator==(const Progress&) const = default;
};

using ProgressFn = std::function<void(Progress)>;
using FractionFn = std::function<void(double)>;

// Callbacks that ignore every report (the extract-ahead of the next job; ffmpeg runs whose
// progress does not count).
const ProgressFn& ignore_progress();
const FractionFn& ignore_fraction();

// Sets the working status (stage and fraction as reported) of job `job_id`. Bound by the job
// worker to the engine's set_job_status, which replaces the status of a listed job and sends
// a job change, and ignores an id that is no longer listed.
using SetWorkingStatus =
    std::function<void(std::uint64_t job_id, Stage stage, std::optional<double> fraction)>;

// The job's ProgressFn: every report becomes one call of `set_working` for `job_id`,
// unfiltered (two equal reports make two calls).
ProgressFn report_progress(SetWorkingStatus set_working, std::uint64_t job_id);

// Stage adapters: each fraction f goes on unchanged as Progress{stage, f}. They borrow
// `progress`, which must outlive them.
FractionFn translate_progress(const ProgressFn& progress);
FractionFn extract_progress(const ProgressFn& progress);

// Runs `work(stop)` on the calling thread and returns its result, or Cancelled when the job's
// token has fired by the time the work returns (or had fired before the call, in which case
// the work is not started). The work must watch `stop` in every wait, request and child
// process, so a cancel ends it promptly; whatever it returns after a stop request is an
// artefact of being stopped and is dropped with the work. A cancel that comes after the guard
// has returned changes nothing. `work` is taken by value (owned), the token is borrowed; the
// token may be stopped from any thread.
template <class Work>
requires std::invocable<Work&, std::stop_token>
auto until_cancelled(const std::stop_token& stop, Work work)
    -> std::invoke_result_t<Work&, std::stop_token> {
  using R = std::invoke_result_t<Work&, std::stop_token>;
  if (stop.stop_requested()) return R(fail(errors::Cancelled{}));
  R result = work(stop);
  if (stop.stop_requested()) return R(fail(errors::Cancelled{}));
  return result;
}

}  // namespace tessuro
