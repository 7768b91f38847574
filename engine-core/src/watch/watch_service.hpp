#pragma once
// The watched-folder service: a loop on a thread of its own that collects new video files from
// file-system events and periodic scans, waits until each has stopped growing, and hands it on
// (the engine queues it as a job from a watched folder).
//
// Threads: start() and take_over() run on the caller's thread and never wait on the file
// system: folders are registered with the watcher by the loop itself, and a service taken over
// from is kept, stopped, until its loop ends. Destruction does wait: it stops the loop and joins
// its thread (and those of the services it took over from), and a loop may be inside a stat of
// a file on a stalled mount. So destroy a service only where such a wait is allowed (quit bounds
// it with a deadline), and never while holding a lock that `enqueue` takes, since the loop calls
// `enqueue` on its own thread. A scan still running then is left to finish on its own thread,
// unobserved.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include <tessuro/config.hpp>

#include "watch/fs_watcher.hpp"

namespace tessuro {

// What the loop waits on between ticks. The real one follows std::chrono::steady_clock; tests
// drive their own so no test waits for real ticks.
class WatchClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~WatchClock() = default;
  virtual time_point now() = 0;
  // Blocks on `cv` (with `lock` held on entry and on return) until `ready()` holds, `deadline`
  // has passed or stop is requested. `ready` is evaluated with the lock held.
  virtual void wait_until(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                          std::stop_token stop, time_point deadline,
                          const std::function<bool()>& ready) = 0;
};

std::shared_ptr<WatchClock> steady_watch_clock();

using WatcherFactory = std::function<Result<std::unique_ptr<FsWatcher>>(FsEventHandler)>;

// The full walk; runs on a thread of its own, which may outlive the service, so it must hold
// nothing of the caller's by reference.
using FolderScan =
    std::function<std::vector<std::filesystem::path>(const std::vector<WatchFolder>&)>;

struct WatchOptions {
  std::chrono::milliseconds period{5000};
  std::uint64_t scan_every = 12;      // a full scan on the first tick and every this many after
  std::shared_ptr<WatchClock> clock;  // none: steady_watch_clock()
  WatcherFactory make_watcher;        // none: create_fs_watcher
  FolderScan scan;                    // none: scan_watch_folders
};

// Called on the loop's thread with each settled path, at most once per path in a loop's life.
using WatchEnqueue = std::function<void(const std::filesystem::path&)>;

// What a service shares with its loop and with the services that take over from it; defined
// with the service.
struct WatchLine;

class WatchService {
 public:
  // Starts the watcher (when one can be made) and the loop, whose first acts are registering
  // each folder with the watcher by itself (failures ignored) and then its first tick and first
  // scan. A folder whose path holds a NUL is skipped: the system would read another path. Never
  // fails.
  static std::unique_ptr<WatchService> start(std::vector<WatchFolder> folders, WatchEnqueue enqueue,
                                             WatchOptions options = {});

  // A restart: stops `old` (when given) without waiting for it and starts a service for
  // `folders` in its place, which keeps `old` until it has ended. From the return on, `old`
  // starts no delivery; one already under way finishes before the new service delivers anything.
  // With no folders the result watches nothing and only keeps `old` (none when there is no
  // `old` either). Calls for the same line of services must not overlap.
  static std::shared_ptr<WatchService> take_over(std::shared_ptr<WatchService> old,
                                                 std::vector<WatchFolder> folders,
                                                 WatchEnqueue enqueue, WatchOptions options = {});

  // Stops the loop and joins it (the loop lets go of the watcher as it ends), then lets go of
  // the services taken over from.
  ~WatchService();
  WatchService(const WatchService&) = delete;
  WatchService& operator=(const WatchService&) = delete;

  bool has_watcher() const { return has_watcher_; }
  // Whether this service has a loop of its own (a take_over() with no folders has none).
  bool watching() const { return loop_.joinable(); }
  // True once the loop has ended (and it let go of the watcher); at once without a loop.
  bool ended() const;

 private:
  WatchService() = default;
  static std::unique_ptr<WatchService> launch(std::unique_ptr<WatchService> service,
                                              std::vector<WatchFolder> folders,
                                              WatchEnqueue enqueue, WatchOptions options);
  // Drops the services taken over from whose loops have ended.
  void let_go_of_ended();

  std::shared_ptr<WatchLine> line_;
  bool has_watcher_ = false;
  std::jthread loop_;
  std::shared_ptr<WatchService> replaced_;  // stopped, still ending
};

}  // namespace tessuro
