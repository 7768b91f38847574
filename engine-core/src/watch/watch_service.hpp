#pragma once
// The watched-folder service: a loop on a thread of its own that collects new video files from
// file-system events and periodic scans, waits until each has stopped growing, and hands it on
// (the engine queues it as a job from a watched folder).
//
// Threads: start() and destruction run on the caller's thread. The loop calls `enqueue` on its
// own thread, so destroying a service must never happen while holding a lock that `enqueue`
// takes: destruction stops the loop and joins its thread. A scan still running then is left to
// finish on its own thread, unobserved.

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
using FolderScan = std::function<std::vector<std::filesystem::path>(const std::vector<WatchFolder>&)>;

struct WatchOptions {
  std::chrono::milliseconds period{5000};
  std::uint64_t scan_every = 12;  // a full scan on the first tick and every this many after
  std::shared_ptr<WatchClock> clock;  // none: steady_watch_clock()
  WatcherFactory make_watcher;        // none: create_fs_watcher
  FolderScan scan;                    // none: scan_watch_folders
};

// Called on the loop's thread with each settled path, at most once per path in a loop's life.
using WatchEnqueue = std::function<void(const std::filesystem::path&)>;

class WatchService {
 public:
  // Starts the watcher (when one can be made; each folder registered by itself, failures
  // ignored) and the loop, whose first tick and first scan come at once. Never fails.
  static std::unique_ptr<WatchService> start(std::vector<WatchFolder> folders, WatchEnqueue enqueue,
                                             WatchOptions options = {});

  // Stops the loop first, then the watcher.
  ~WatchService();
  WatchService(const WatchService&) = delete;
  WatchService& operator=(const WatchService&) = delete;

  bool has_watcher() const { return watcher_ != nullptr; }

 private:
  WatchService() = default;
  std::unique_ptr<FsWatcher> watcher_;
  std::jthread loop_;
};

}  // namespace tessuro
