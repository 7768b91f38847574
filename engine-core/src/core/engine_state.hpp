#pragma once
// The engine's state and its lock: the engine library's own view of the Engine
// (<tessuro/engine.hpp>). Threads: see there; the rules of the lock are LockedState's.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <tessuro/engine.hpp>
#include <tessuro/job.hpp>
#include <tessuro/library.hpp>

#include "base/file_checks.hpp"

namespace tessuro {

// The job worker's wake-up signal: notify-one with one stored permit. A notify while nobody
// waits is kept, so the next wait returns at once; several such notifies collapse into one.
class JobSignal {
 public:
  void notify();
  // Takes the permit, waiting for it. Returns false, without taking it, once `stop` is
  // requested.
  bool wait(std::stop_token stop);

 private:
  std::mutex mutex_;
  std::condition_variable_any changed_;
  bool permit_ = false;
};

// The cancellation handle of a job in progress. Occupied while `stop_source` is present; `id` means
// nothing otherwise. Cancelling any copy of a stop_source cancels them all.
struct JobSlot {
  std::uint64_t id = 0;
  std::optional<std::stop_source> stop_source;

  bool occupied() const { return stop_source.has_value(); }
};

// The watched-folder machinery; defined with the watched-folder service.
class WatchService;

struct EngineState {
  // None until the watched-folder service first starts; replaced on every restart by one that
  // keeps the old until its loop has ended. Let go of a service only after unlocking: dropping
  // one whose loop has not ended joins it, and the loop takes this lock too.
  std::shared_ptr<WatchService> watch_service;
  // Set once by the quit, which has taken the watched-folder service out: from then on a
  // settings save is written without starting a service that nothing would stop.
  bool quitting = false;
  std::vector<Job> jobs;  // in the order first added, so in the order of their ids
  // path_key of each listed job's video -> its id: a drop of thousands of videos asks for each
  // whether it is queued already, which a walk of the list would make cost its square.
  std::unordered_map<std::string, std::uint64_t> job_paths;
  Library library;
  // Set when a job found the library full and none of its records' subtitles gone: the
  // library's `changes` and the file checks' gone_answers() then. While both stay the same,
  // a job that needs room is refused without asking every record's file again.
  struct NothingToLetGo {
    std::uint64_t changes = 0;
    std::uint64_t gone_answers = 0;
  };
  std::optional<NothingToLetGo> nothing_to_let_go;
  std::uint64_t next_id = 1;
  JobSlot current;  // the job whose pipeline runs
  JobSlot ahead;    // the job whose audio is extracted ahead of its turn
};

// Holds the engine lock for one scope. Not reentrant: taking it twice on one thread aborts.
// Leaving the scope by an exception marks the engine broken: every later lock aborts, since the
// state may be half changed.
class LockedState {
 public:
  ~LockedState();
  LockedState(const LockedState&) = delete;
  LockedState& operator=(const LockedState&) = delete;

  EngineState& operator*() const { return *state_; }
  EngineState* operator->() const { return state_; }

 private:
  friend LockedState lock_engine(Engine& engine);
  explicit LockedState(Engine& engine);

  Engine& engine_;
  std::unique_lock<std::mutex> lock_;
  EngineState* state_;
  int exceptions_at_entry_;
};

// What the Engine holds behind its public face.
struct EngineCore {
  std::mutex mutex;
  std::atomic<std::thread::id> owner{};
  std::atomic<bool> poisoned{false};
  EngineState state;
  JobSignal job_signal;
  // Tests only: run on the releasing thread right after each release of the lock (not while
  // unwinding), so a test can act between two holds. Set it before the engine is shared
  // between threads; it may take the lock itself.
  std::function<void()> after_unlock;
  // Job worker threads started and not yet ended; request_stop waits on it.
  std::mutex worker_mutex;
  std::condition_variable worker_ended;
  int workers_running = 0;
  // Asks whether the library's subtitle files exist, for every list of the library.
  FileChecks file_checks;
};

// The engine's own parts behind its public face; only the engine library calls these.
EngineCore& engine_core(Engine& engine);
inline JobSignal& job_signal(Engine& engine) {
  return engine_core(engine).job_signal;
}
// Takes the engine lock for the caller's scope.
LockedState lock_engine(Engine& engine);

// A lock value that holds no lock, for the tests of the engine lock's own guards, whose engines
// never touch their data folder.
DataFolderLock unlocked_data_folder(DataDirs dirs);

}  // namespace tessuro
