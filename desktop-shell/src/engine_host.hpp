#pragma once
// The engine as the shell holds it: setup at start, the event sink, and the stop at the end.
// Names no engine type but Engine, so a file including it takes in none of the engine's headers.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "commands/platform.hpp"

namespace tessuro {
class Engine;
}

namespace tessuro::shell {

enum class DataLock { Held, Taken, Failed };

class EngineHost {
 public:
  // One engine per data folder: takes the engine's lock on the data folder (lock_data_folder),
  // which start hands to the engine. Taken: another engine holds it. Failed sets `error`. Main
  // thread, before any thread starts and before anything else touches the data.
  static DataLock lock_data(std::string& error);

  // Setup, in this order, on the main thread: the data folder's lock (unless lock_data took
  // it), the job worker's thread, media-tools folder, pruning of old work folders, the
  // library, the Engine with its sink and the lock (handed to the worker), the watched
  // folders. Events reach `window` on the main thread. Returns null and sets `error` when the
  // lock or the worker's thread cannot be had, before anything else is done.
  static std::unique_ptr<EngineHost> start(Window& window, std::string& error);

  ~EngineHost();
  const std::shared_ptr<Engine>& engine() const;

  // Quitting: cancels the jobs in hand, asks the job worker and the watch service to stop and
  // waits for them until `until` at the latest. Any thread, once; the caller then ends the
  // process without destroying anything an engine thread may still hold.
  void stop(std::chrono::steady_clock::time_point until);

  // The drops a quit kept (take_held_drops), taken: the next quit keeps them again if they are
  // still held. Main thread, at start.
  std::vector<std::string> take_held_drops();
  // Quitting: keeps `paths` for the next start (keep_held_drops). True when they were written.
  // Any thread; it may wait on the data folder's disk.
  bool keep_held_drops(const std::vector<std::string>& paths);
  // The last step of a quit: the data folder's lock is given back, so that a new start can
  // take it while a thread of this process still waits on a stalled file. Main thread.
  void give_back_data_folder();

  // For the automation build's probe command: an event sent from a thread of its own, as the
  // job worker sends them, and a video queued as `add` would.
  void send_test_event_from_thread(std::uint64_t removed_id);
  // `count` library changes, all sent from one thread of its own without a pause.
  void send_library_changes_from_thread(std::size_t count);
  std::uint64_t enqueue(const std::filesystem::path& video);

 private:
  struct Parts;
  explicit EngineHost(std::unique_ptr<Parts> parts);
  std::unique_ptr<Parts> parts_;
};

}  // namespace tessuro::shell
