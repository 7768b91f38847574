#pragma once
// The job worker: the engine's one consumer of the job queue. Each cycle it takes the first
// queued job and runs its pipeline on the worker thread; once that job's own extraction has
// ended, a second thread extracts the audio of the next queued job into that job's work folder
// while the first goes on with its services. When the current job ends, the job extracted
// ahead becomes the current one at once, its extraction going on: it is shown as working with
// that extraction's progress, a cancel reaches it as any working job's, and its pipeline starts
// once the extraction has ended and takes the audio it left. Nothing thrown inside a job leaves
// its thread: it fails that job instead.

#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <thread>

#include <tessuro/engine.hpp>
#include <tessuro/job_worker.hpp>
#include <tessuro/result.hpp>

#include "core/job_queue.hpp"
#include "pipeline/job_context.hpp"
#include "pipeline/pipeline.hpp"
#include "pipeline/progress.hpp"

namespace tessuro {

// The two branches of a cycle, and the last step of a finished job once its library item is
// saved. The defaults are run_job, the extraction ahead through a fresh job context and the
// removal of the job's work folder; tests put their own in (an empty step is skipped).
// run_current gets the call that starts the extraction ahead: it makes that call once its own
// extraction has ended, so the two never compete; a call it never makes counts as made when it
// returns. Further calls change nothing. prepare_next runs on a thread of its own; its progress
// reports are dropped while its job is queued and set the job's status once it is handed over.
struct WorkerSteps {
  std::function<Result<LibraryItem>(Engine&, const Job&, std::stop_token,
                                    const ExtractionEnded& extraction_ended)>
      run_current;
  std::function<void(Engine&, const Job&, std::stop_token, const ProgressFn& progress)>
      prepare_next;
  std::function<void(Engine&, const Job&)> tidy_finished;
};
WorkerSteps default_worker_steps();

// The worker loop. Runs until `stop` is requested (request_stop at quit, or the destruction of
// its thread), which also cancels the jobs in hand.
void job_worker(const std::shared_ptr<Engine>& engine, const std::stop_token& stop,
                const WorkerSteps& steps = default_worker_steps());

// start_job_worker (<tessuro/job_worker.hpp>) with the branches given.
std::jthread start_job_worker(std::shared_ptr<Engine> engine, WorkerSteps steps);

// The current job's work before its hand-over to finish_job: a fresh context, the pipeline,
// and the library item of a finished video. Unless the job replaces, a video the library
// already records with its SRT file beside it stops as AlreadySubtitled before any work (a
// run killed before its work folder was removed must not record the video twice); when that
// SRT is the one its work folder's job saved, the folder goes. Once its clients are built, and
// before any work, the library is made ready for the job's item: records whose subtitle file a
// check of this job found gone are let go where that item needs it (when the library is full,
// the fewest that make room, longest first; those of other videos naming its SRT's place
// always), and a library with no room for the item, its real labels and paths counted
// (room_for_item), stops it with the text its save would give.
Result<LibraryItem> run_job(Engine& engine, const Job& job, std::stop_token stop,
                            const ExtractionEnded& extraction_ended = {});

// The local part of a job done ahead of its turn: work folder, duration, audio, with the
// extraction's progress to `progress`. The caller drops the result: the job's own run meets
// any failure again.
Status extract_ahead(const JobContext& context, const std::filesystem::path& video, bool replace,
                     const ProgressFn& progress, std::stop_token stop);

// Milliseconds since the epoch in lower-case hexadecimal ("0" before the epoch).
std::string library_item_id(std::chrono::system_clock::time_point now);

}  // namespace tessuro
