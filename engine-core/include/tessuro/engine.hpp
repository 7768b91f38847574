#pragma once
// layer: core
// The Engine: the one shared object of the engine library, held through a shared_ptr by the
// shell's commands, the job worker and the watched-folder loop.
//
// Threads: every function here may be called from any thread, also concurrently. One mutex
// guards the EngineState; each operation takes it once, does in-memory work under it (plus the
// save of library.json), releases it, then sends its events through the EventSink on the
// calling thread, then wakes the job worker where it says so. The sink may call back into the
// engine. Nothing may wait, call out or send an event while holding the lock.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <tessuro/dirs.hpp>
#include <tessuro/job.hpp>
#include <tessuro/library.hpp>
#include <tessuro/result.hpp>

namespace tessuro {

// Hands one event to the shell. Called from any thread, also from several at once, never with
// the engine lock held. Must not throw.
using EventSink = std::function<void(EngineEvent)>;

// The engine's own parts: its lock, the state it guards and the worker's wake-up signal. Only
// the engine library sees them (src/core/engine_state.hpp); a front end uses the functions below.
struct EngineCore;

class Engine {
 public:
  // Start-up builds exactly one per data folder: it holds the folder's lock (lock_data_folder,
  // taken before anything else touches the data) for its life, and works in the lock's folders,
  // with the library from load_library.
  Engine(DataFolderLock lock, std::optional<std::filesystem::path> media_tools_dir,
         EventSink events, Library library);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Fixed at construction: read without the lock.
  const DataDirs& dirs() const { return dirs_; }
  const std::optional<std::filesystem::path>& media_tools_dir() const { return media_tools_dir_; }

  // Sends one event. Only ever call this without the lock held.
  void send(EngineEvent event) const;

  // The last step of a quit, right before the process ends: lets go of the data folder's lock
  // (DataFolderLock::give_back), so that a new start can take it while a thread of this
  // process still waits on a stalled file. No save of library.json is made after it. Any
  // thread.
  void give_back_data_folder() { lock_.give_back(); }

 private:
  friend EngineCore& engine_core(Engine& engine);

  DataFolderLock lock_;  // given back only at quit
  const DataDirs dirs_;
  const std::optional<std::filesystem::path> media_tools_dir_;
  const EventSink events_;
  const std::unique_ptr<EngineCore> core_;
};

// ---- Library ----

// Removes every item with exactly this id and saves library.json (also when none matched).
// Sends LibraryChanged after a successful save; returns the Io error of a failed one.
Status forget_item(Engine& engine, std::string_view id);

// Copies of the items whose subtitle file still exists as a file, newest first. Waits at most
// about 2 s for the file system: an item whose check has not answered by then is listed.
std::vector<LibraryItem> list_library(Engine& engine);

}  // namespace tessuro
