#include "core/job_worker.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <tessuro/path_compare.hpp>
#include <tessuro/providers.hpp>

#include "base/completion_queue.hpp"
#include "base/file_checks.hpp"
#include "core/engine_context.hpp"
#include "core/engine_state.hpp"
#include "core/library_store.hpp"
#include "formats/srt_placement.hpp"
#include "pipeline/pipeline.hpp"
#include "pipeline/progress.hpp"
#include "pipeline/workdir.hpp"

namespace tessuro {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

namespace {

std::uint64_t unix_seconds(Clock::time_point now) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  return s > 0 ? static_cast<std::uint64_t>(s) : 0;
}

// The item a job for `video` will record, as far as it is known before any work: its paths and
// the labels of its clients. Its SRT may go beside the video or to its fallback place: the item
// names the longer, and both places are kept.
struct PlannedItem {
  LibraryItem item;
  fs::path beside;
  fs::path fallback;
};

PlannedItem planned_item(const DataDirs& dirs, const fs::path& video, const JobClients& clients) {
  std::error_code ec;
  fs::path canonical = fs::canonical(video, ec);
  if (ec) canonical = video;
  PlannedItem planned{
      {}, path_with_extension(canonical, "srt"), fallback_srt_path(dirs, canonical)};
  LibraryItem& item = planned.item;
  item.video_path = video;
  item.srt_path = planned.fallback.native().size() > planned.beside.native().size()
                      ? planned.fallback
                      : planned.beside;
  if (clients.transcriber) item.transcriber = clients.transcriber->describe();
  if (clients.translator) item.translator = clients.translator->describe();
  return planned;
}

// How long letting go of gone records waits for the file system: as long as a list does.
constexpr std::chrono::seconds kGoneCheckBound{2};

// Makes the library ready to record `planned`: lets go of records whose subtitle file is gone
// (the list already treats them as not there) where the job needs it. When the library has no
// room for the item, the fewest such records that make room, longest first; in any case those
// of other videos that name one of the places the job's SRT may go, so that a failed save of
// the job's item (or a kill before it) never leaves a record naming this video's subtitles as
// another's. The files are asked off the lock, through the engine's file checks, and only a
// check of this call that found the file gone counts: an error, a check that did not answer
// and an answer an earlier call got keep their record. A full library in which nothing could
// be let go is refused without asking again until its records change or some check finds a
// file gone. Errors: the save's, or room_for_item's refusal.
Status make_room(Engine& engine, const PlannedItem& planned) {
  const auto claims = [&](const LibraryItem& item) {
    return !paths_equal(item.video_path, planned.item.video_path) &&
           (paths_equal(item.srt_path, planned.beside) ||
            paths_equal(item.srt_path, planned.fallback));
  };
  FileChecks& checks = engine_core(engine).file_checks;
  std::vector<LibraryItem> asked;
  Status room;
  EngineState::NothingToLetGo asked_at;
  {
    const LockedState state = lock_engine(engine);
    const Library& library = state->library;
    room = room_for_item(library, planned.item);
    asked_at = {library.changes, checks.gone_answers()};
    if (!room) {
      const auto& verdict = state->nothing_to_let_go;
      if (verdict && verdict->changes == asked_at.changes &&
          verdict->gone_answers == asked_at.gone_answers) {
        return room;
      }
      asked = library.items;
    } else {
      std::copy_if(library.items.begin(), library.items.end(), std::back_inserter(asked), claims);
    }
  }
  if (asked.empty()) return room;
  std::vector<const fs::path*> paths;
  paths.reserve(asked.size());
  for (const LibraryItem& item : asked) paths.push_back(&item.srt_path);
  const std::vector<FileChecks::Checked> answers =
      checks.are_files(std::move(paths), kGoneCheckBound);
  std::vector<LibraryItem> claimed;
  std::vector<LibraryItem> others;
  for (std::size_t i = 0; i < asked.size(); ++i) {
    if (!answers[i].fresh || answers[i].answer != FileChecks::Answer::gone) continue;
    (claims(asked[i]) ? claimed : others).push_back(std::move(asked[i]));
  }
  std::size_t dropped = 0;
  {
    LockedState state = lock_engine(engine);
    Library& library = state->library;
    std::vector<LibraryItem> gone = std::move(claimed);
    bool every_gone = true;
    if (!room_for_item(library, planned.item)) {
      const std::size_t found = others.size();
      std::vector<LibraryItem> chosen = items_to_let_go(library, planned.item, std::move(others));
      every_gone = chosen.size() == found;
      std::move(chosen.begin(), chosen.end(), std::back_inserter(gone));
    }
    if (!gone.empty()) {
      Result<std::size_t> let_go = drop_items(library, std::move(gone));
      if (!let_go) return fail(std::move(let_go).error());
      dropped = *let_go;
    }
    room = room_for_item(library, planned.item);
    // Every record left was asked and none found gone: no later job needs to ask again while
    // they stay as they are.
    if (!room && every_gone && library.changes == asked_at.changes + (dropped > 0 ? 1 : 0)) {
      state->nothing_to_let_go =
          EngineState::NothingToLetGo{library.changes, asked_at.gone_answers};
    }
  }
  if (dropped > 0) engine.send(events::LibraryChanged{});
  return room;
}

// Whether the library can take the save a job ends with: asked before anything is paid for,
// off the lock (the folder may be on a slow share).
Status data_folder_takes_saves(Engine& engine) {
  const DataFolderLock* folder_lock = lock_engine(engine)->library.folder_lock;
  if (folder_lock == nullptr) return {};
  return folder_lock->check_takes_saves();
}

}  // namespace

std::string library_item_id(Clock::time_point now) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  return fmt::format("{:x}", ms > 0 ? static_cast<std::uint64_t>(ms) : 0);
}

Result<LibraryItem> run_job(Engine& engine, const Job& job, std::stop_token stop,
                            const ExtractionEnded& extraction_ended) {
  const fs::path beside = path_with_extension(job.video_path, "srt");
  bool recorded = false;
  if (!job.replace) {
    LockedState state = lock_engine(engine);
    for (const LibraryItem& item : state->library.items) {
      if (paths_equal(item.video_path, job.video_path) && paths_equal(item.srt_path, beside)) {
        recorded = true;
        break;
      }
    }
  }
  if (recorded && has_srt_beside(job.video_path)) {
    // Its own SRT: an earlier run recorded it and was killed before removing its folder.
    remove_job_dir_of_saved(engine.dirs(), job.video_path);
    return fail(errors::AlreadySubtitled{beside});
  }
  // A data folder moved, deleted or made read-only since the start: the job's item could never
  // be recorded, so nothing is sent and no SRT written.
  TRY(data_folder_takes_saves(engine));
  const JobContext context = TRY(job_context(engine));
  const JobClients clients = TRY(make_job_clients(context));
  // A library that could not record the result refuses the job before its audio is sent and
  // its SRT written, with the text its save would give.
  TRY(make_room(engine, planned_item(engine.dirs(), job.video_path, clients)));
  const ProgressFn progress = report_progress(
      [&engine](std::uint64_t id, Stage stage, std::optional<double> fraction) {
        set_job_status(engine, id, job_status::Working{stage, fraction});
      },
      job.id);
  const VideoOutcome outcome =
      TRY(run_pipeline(context, *clients.transcriber, clients.translator.get(), job.video_path,
                       job.replace, progress, std::move(stop), extraction_ended));
  LibraryItem item;
  item.id = library_item_id(Clock::now());
  item.video_path = job.video_path;
  item.srt_path = outcome.srt_path;
  item.created_at = unix_seconds(Clock::now());
  item.duration_secs = outcome.duration_secs;
  item.transcriber = outcome.transcriber;
  item.translator = outcome.translator;
  return item;
}

Status extract_ahead(const JobContext& context, const fs::path& video, bool replace,
                     const ProgressFn& progress, std::stop_token stop) {
  const std::unique_ptr<Transcriber> transcriber =
      TRY(make_transcriber(context.config.transcribe, context.secrets));
  TRY(open_job(context, *transcriber, video, replace, OpeningFor::Ahead, progress,
               std::move(stop)));
  return {};
}

WorkerSteps default_worker_steps() {
  WorkerSteps steps;
  steps.run_current = run_job;
  steps.prepare_next = [](Engine& engine, const Job& next, std::stop_token stop,
                          const ProgressFn& progress) {
    {
      // A job the library has no room for, even before its labels count, is refused in its turn
      // (unless letting go of gone records makes room then): nothing to prepare for it.
      const PlannedItem planned = planned_item(engine.dirs(), next.video_path, JobClients{});
      const LockedState state = lock_engine(engine);
      if (!room_for_item(state->library, planned.item)) return;
    }
    if (!data_folder_takes_saves(engine)) return;
    // Whatever the extraction ahead gives is dropped: the job meets it again in its turn.
    if (Result<JobContext> context = job_context(engine)) {
      [[maybe_unused]] const Status ignored =
          extract_ahead(*context, next.video_path, next.replace, progress, std::move(stop));
    }
  };
  steps.tidy_finished = [](Engine& engine, const Job& job) {
    remove_job_dir(job_dir_of(engine.dirs(), job.video_path));
  };
  return steps;
}

namespace {

// The extraction of one job's audio ahead of its turn, on a thread of its own. Its reports are
// kept back while the job is queued; once the job is handed over they set its status. Made,
// handed over, waited on and destroyed by the worker thread; destroying it joins its thread.
class AheadExtraction {
 public:
  using Prepare = std::function<void(Engine&, const Job&, std::stop_token, const ProgressFn&)>;

  // Throws when no thread can be had.
  AheadExtraction(Engine& engine, Job job, std::stop_source stop_source, const Prepare& prepare)
      : engine_(engine), job_(std::move(job)), stop_source_(std::move(stop_source)) {
    thread_ = std::thread([this, &prepare, stop = stop_source_.get_token()] {
      const ProgressFn relay = [this](Progress progress) { report(progress); };
      try {
        prepare(engine_, job_, stop, relay);
      } catch (...) {
        // Dropped like any other outcome of the extraction ahead.
      }
      {
        std::lock_guard hold(mutex_);
        ended_ = true;
      }
      changed_.notify_all();
    });
  }
  ~AheadExtraction() { thread_.join(); }
  AheadExtraction(const AheadExtraction&) = delete;
  AheadExtraction& operator=(const AheadExtraction&) = delete;

  // While the extraction still runs, the job becomes the current one (hand_over_ahead), shown
  // with the latest report; later reports go to its status. Held across the hand-over, so no
  // report overtakes it. An extraction that has ended is not handed over: its audio waits in
  // the work folder, and the next cycle takes the jobs in list order (a job retried meanwhile
  // above it comes first).
  std::optional<TakenJobs> hand_over() {
    std::lock_guard hold(mutex_);
    if (ended_) {
      clear_ahead(engine_);
      return std::nullopt;
    }
    const job_status::Working shown =
        last_ ? job_status::Working{last_->stage, last_->fraction} : job_status::Working{};
    std::optional<TakenJobs> taken = hand_over_ahead(engine_, shown);
    live_ = taken.has_value();
    return taken;
  }

  // True once the extraction has ended; false when `stop` came first.
  bool wait_ended(std::stop_token stop) {
    std::unique_lock hold(mutex_);
    return changed_.wait(hold, std::move(stop), [this] { return ended_; });
  }

  bool ended() {
    std::lock_guard hold(mutex_);
    return ended_;
  }

  // From here on its reports reach nobody: the job has been dealt with.
  void cancel() {
    std::lock_guard hold(mutex_);
    live_ = false;
    stop_source_.request_stop();
  }

 private:
  void report(Progress progress) {
    std::lock_guard hold(mutex_);
    last_ = progress;
    if (live_) {
      set_job_status(engine_, job_.id, job_status::Working{progress.stage, progress.fraction});
    }
  }

  Engine& engine_;
  const Job job_;
  std::stop_source stop_source_;
  std::mutex mutex_;
  std::condition_variable_any changed_;
  bool ended_ = false;
  bool live_ = false;
  std::optional<Progress> last_;
  std::thread thread_;  // last: started once the rest is in place
};

}  // namespace

void job_worker(const std::shared_ptr<Engine>& engine, const std::stop_token& stop,
                const WorkerSteps& steps) {
  // The extraction begun ahead of the job that is handed over next.
  std::unique_ptr<AheadExtraction> handed;
  // Extractions of cancelled jobs that did not end when cancelled (a call stuck in the kernel,
  // as on a stalled mount): joined once they end, and at the latest when the worker stops.
  std::vector<std::unique_ptr<AheadExtraction>> leftovers;
  const auto let_go = [&leftovers](std::unique_ptr<AheadExtraction> extraction) {
    if (!extraction) return;
    extraction->cancel();
    if (!extraction->ended()) {
      try {
        leftovers.push_back(std::move(extraction));
        return;
      } catch (...) {
        // No room to keep it: joined here instead.
      }
    }
  };

  while (!stop.stop_requested()) {
    std::erase_if(leftovers, [](const auto& extraction) { return extraction->ended(); });
    std::optional<TakenJobs> taken;
    std::unique_ptr<AheadExtraction> own_extraction;  // the current job's, begun ahead
    if (handed) {
      taken = handed->hand_over();
      if (taken) {
        own_extraction = std::move(handed);
      } else {
        let_go(std::move(handed));  // its job was cancelled meanwhile, or its extraction ended
      }
      handed.reset();
    }
    if (!taken) taken = take_jobs(*engine);
    if (!taken) {
      if (!job_signal(*engine).wait(stop)) break;
      continue;
    }
    // Stopping the worker cancels what it holds, so it never waits on a job's requests.
    std::stop_callback cancel_on_stop(stop, [&taken] {
      taken->current_stop_source.request_stop();
      if (taken->ahead_stop_source) taken->ahead_stop_source->request_stop();
    });

    // Started once the current job's extraction has ended, never beside it.
    std::unique_ptr<AheadExtraction> next;
    std::once_flag ahead_started;
    const ExtractionEnded start_ahead = [&] {
      std::call_once(ahead_started, [&] {
        if (!taken->ahead || !steps.prepare_next) return;
        // Cancelled meanwhile: never starts.
        if (taken->ahead_stop_source->stop_requested()) return;
        try {
          next = std::make_unique<AheadExtraction>(*engine, *taken->ahead,
                                                   *taken->ahead_stop_source, steps.prepare_next);
        } catch (...) {
          // No thread (or memory) to spare: the next job extracts its own audio in its turn.
        }
      });
    };

    Result<LibraryItem> result = fail(errors::Cancelled{});
    try {
      // A job handed over mid-extraction starts its pipeline once that extraction has ended,
      // and finds the audio in its work folder; a cancel meanwhile ends it at once.
      const std::stop_token current_stop = taken->current_stop_source.get_token();
      if (!own_extraction ||
          (own_extraction->wait_ended(current_stop) && !current_stop.stop_requested())) {
        own_extraction.reset();
        result = steps.run_current(*engine, taken->current, taken->current_stop_source.get_token(),
                                   start_ahead);
      }
    } catch (...) {
      result = fail(error_from_exception(std::current_exception()));
    }
    let_go(std::move(own_extraction));
    start_ahead();
    // The work folder goes only once the library holds the item: a kill before that point
    // resumes from the folder's cache.
    if (finish_job(*engine, taken->current, std::move(result)) && steps.tidy_finished) {
      steps.tidy_finished(*engine, taken->current);
    }
    if (next) {
      handed = std::move(next);  // the next cycle hands its job over if it still extracts
    } else {
      clear_ahead(*engine);
    }
  }
  // Stopped: what is still extracting is cancelled and waited for.
  if (handed) handed->cancel();
  for (const auto& extraction : leftovers) extraction->cancel();
}

namespace {

// Counted down on every way out, so request_stop never waits on a thread that is gone.
struct WorkerEnded {
  EngineCore* core;
  ~WorkerEnded() {
    {
      std::lock_guard hold(core->worker_mutex);
      --core->workers_running;
    }
    core->worker_ended.notify_all();
  }
};

void count_worker(EngineCore& core) {
  std::lock_guard hold(core.worker_mutex);
  ++core.workers_running;
}

}  // namespace

std::jthread start_job_worker(std::shared_ptr<Engine> engine, WorkerSteps steps) {
  EngineCore& core = engine_core(*engine);
  count_worker(core);
  try {
    return std::jthread(
        [engine = std::move(engine), steps = std::move(steps)](const std::stop_token& stop) {
          const WorkerEnded ended{&engine_core(*engine)};
          job_worker(engine, stop, steps);
        });
  } catch (...) {
    const WorkerEnded ended{&core};
    throw;
  }
}

std::jthread start_job_worker(std::shared_ptr<Engine> engine) {
  return start_job_worker(std::move(engine), default_worker_steps());
}

std::jthread start_job_worker(std::shared_future<std::shared_ptr<Engine>> engine) {
  return std::jthread([engine = std::move(engine)](const std::stop_token& stop) {
    std::shared_ptr<Engine> given;
    try {
      given = engine.get();
    } catch (...) {
      return;  // never given: setup did not go on
    }
    if (!given) return;
    count_worker(engine_core(*given));
    const WorkerEnded ended{&engine_core(*given)};
    job_worker(given, stop, default_worker_steps());
  });
}

}  // namespace tessuro
