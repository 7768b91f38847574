#pragma once
// The Engine: the one shared object of the engine library, held through a shared_ptr by the
// shell's commands, the job worker and the watched-folder loop.
//
// Threads: every function here may be called from any thread, also concurrently. One mutex
// guards the EngineState; each operation takes it once, does in-memory work under it (plus the
// save of library.json), releases it, then sends its events through the EventSink on the
// calling thread, then wakes the job worker where it says so. The sink may call back into the
// engine. Nothing may wait, call out or send an event while holding the lock.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/dirs.hpp"
#include "base/result.hpp"
#include "core/job.hpp"
#include "core/library.hpp"

namespace tessuro {

// Hands one event to the shell. Called from any thread, also from several at once, never with
// the engine lock held. Must not throw.
using EventSink = std::function<void(EngineEvent)>;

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

// The watched-folder machinery; defined with the watched-folder service.
class WatchService;

struct EngineState {
  // None until the watched-folder service first starts; replaced on every restart. Swap it
  // out under the lock and let the old one go (joining its thread) only after unlocking: its
  // loop takes this lock too.
  std::shared_ptr<WatchService> watch_service;
  std::vector<Job> jobs;  // in the order first added
  Library library;
  std::uint64_t next_id = 1;
  JobSlot current;  // the job whose pipeline runs
  JobSlot ahead;    // the job whose audio is extracted ahead of its turn
};

class Engine;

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
  friend class Engine;
  explicit LockedState(Engine& engine);

  Engine& engine_;
  std::unique_lock<std::mutex> lock_;
  EngineState* state_;
  int exceptions_at_entry_;
};

class Engine {
 public:
  // Start-up builds exactly one, with the library from load_library.
  Engine(DataDirs dirs, std::optional<std::filesystem::path> media_tools_dir, EventSink events,
         Library library);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Fixed at construction: read without the lock.
  const DataDirs& dirs() const { return dirs_; }
  const std::optional<std::filesystem::path>& media_tools_dir() const { return media_tools_dir_; }
  JobSignal& job_signal() { return job_signal_; }

  LockedState lock() { return LockedState(*this); }

  // Sends one event. Only ever call this without the lock held.
  void send(EngineEvent event) const;

 private:
  friend class LockedState;

  const DataDirs dirs_;
  const std::optional<std::filesystem::path> media_tools_dir_;
  const EventSink events_;
  std::mutex mutex_;
  std::atomic<std::thread::id> owner_{};
  std::atomic<bool> poisoned_{false};
  EngineState state_;
  JobSignal job_signal_;
};

// ---- Library ----

// Removes every item with exactly this id and saves library.json (also when none matched).
// Sends LibraryChanged after a successful save; returns the Io error of a failed one.
Status forget_item(Engine& engine, std::string_view id);

// Copies of the items whose subtitle file still exists as a file, newest first.
std::vector<LibraryItem> list_library(Engine& engine);

}  // namespace tessuro
