#include "watch/watch_service.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <tessuro/path_compare.hpp>

#include "base/path_compare.hpp"
#include "watch/watch_candidates.hpp"

namespace tessuro {

namespace fs = std::filesystem;

namespace {

class SteadyWatchClock final : public WatchClock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  void wait_until(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                  std::stop_token stop, time_point deadline,
                  const std::function<bool()>& ready) override {
    cv.wait_until(lock, stop, deadline, ready);
  }
};

// The event channel: the watcher's handler pushes, the loop pops. Unbounded, so the handler
// never waits.
struct Inbox {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::deque<fs::path> paths;
};

// Paths are told apart by their components, as everywhere else, so "a//b.mp4" and "a/b.mp4"
// are one entry.
std::string path_key(const fs::path& path) {
  std::string key;
  for (std::string_view part : path_components(path.native())) {
    if (!key.empty() && key != "/") key += '/';
    key += part;
  }
  return key;
}

// The loop's own tables; touched by the loop thread alone.
class LoopState {
 public:
  LoopState(std::vector<WatchFolder> folders, std::uint64_t scan_every)
      : folders_(std::move(folders)), scan_every_(scan_every) {}

  const std::vector<WatchFolder>& folders() const { return folders_; }

  void on_path(const fs::path& path) {
    const WatchFolder* folder = is_inside_watch_folder(path, folders_);
    if (folder == nullptr || !is_candidate(path, *folder)) return;
    std::string key = path_key(path);
    if (queued_.contains(key)) return;
    // An entry already there keeps its counters.
    pending_.try_emplace(std::move(key), Pending{path});
  }

  // Counts the tick towards the next scan; true when this tick scans.
  bool take_scan_turn() {
    const bool due = scan_countdown_ == 0;
    if (due) scan_countdown_ = scan_every_;
    --scan_countdown_;
    return due;
  }

  void on_scanned(std::vector<fs::path> found) {
    for (fs::path& path : found) {
      std::string key = path_key(path);
      if (queued_.contains(key)) continue;
      pending_.try_emplace(std::move(key), Pending{std::move(path)});
    }
  }

  // One read of every pending file; gives the paths that have now read the same non-zero size
  // three ticks running and still qualify, each at most once in the loop's life.
  std::vector<fs::path> settle() {
    std::vector<std::pair<std::string, fs::path>> ready;
    for (auto it = pending_.begin(); it != pending_.end();) {
      Pending& p = it->second;
      struct stat st {};
      if (::stat(p.path.c_str(), &st) != 0) {
        it = pending_.erase(it);
        continue;
      }
      const auto size = static_cast<std::uint64_t>(st.st_size);
      p.stable_count = (size == p.last_size && size != 0) ? p.stable_count + 1 : 0;
      p.last_size = size;
      if (p.stable_count >= 2) {
        ready.emplace_back(it->first, std::move(p.path));
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
    std::vector<fs::path> out;
    for (auto& [key, path] : ready) {
      const WatchFolder* folder = is_inside_watch_folder(path, folders_);
      if (folder == nullptr || !is_candidate(path, *folder)) continue;
      if (queued_.insert(std::move(key)).second) out.push_back(std::move(path));
    }
    return out;
  }

 private:
  struct Pending {
    fs::path path;
    std::uint64_t last_size = 0;
    std::uint32_t stable_count = 0;
  };

  const std::vector<WatchFolder> folders_;
  const std::uint64_t scan_every_;
  std::unordered_map<std::string, Pending> pending_;
  std::unordered_set<std::string> queued_;  // only grows
  std::uint64_t scan_countdown_ = 0;
};

// Walks the folders on a thread of its own and waits for it, or for stop. On stop the walk is
// left to finish by itself and its result dropped; it holds nothing but its own copies. A walk
// that cannot be started or fails counts as finding nothing.
std::optional<std::vector<fs::path>> scan_on_own_thread(const FolderScan& scan,
                                                        const std::vector<WatchFolder>& folders,
                                                        std::stop_token stop) {
  struct Outcome {
    std::mutex mutex;
    std::condition_variable_any cv;
    bool done = false;
    std::vector<fs::path> found;
  };
  auto outcome = std::make_shared<Outcome>();
  try {
    std::thread([outcome, scan, folders]() noexcept {
      std::vector<fs::path> found;
      try {
        found = scan ? scan(folders) : scan_watch_folders(folders);
      } catch (...) {
        found.clear();
      }
      std::lock_guard lock(outcome->mutex);
      outcome->found = std::move(found);
      outcome->done = true;
      outcome->cv.notify_all();
    }).detach();
  } catch (...) {
    return std::vector<fs::path>{};
  }
  std::unique_lock lock(outcome->mutex);
  outcome->cv.wait(lock, std::move(stop), [&] { return outcome->done; });
  if (!outcome->done) return std::nullopt;
  return std::move(outcome->found);
}

// The system reads a path only up to a NUL: such a folder would be listed as another one.
bool holds_nul(const WatchFolder& folder) {
  return folder.path.native().find('\0') != std::string::npos;
}

}  // namespace

// One at a time, the services of a line of restarts hand paths on: the newest holds the baton.
struct DeliveryBaton {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::uint64_t holder = 1;  // the place in the line allowed to deliver
  bool delivering = false;
};

struct WatchLine {
  std::shared_ptr<DeliveryBaton> baton;
  std::uint64_t place = 1;
  std::atomic<bool> ended{false};
};

namespace {

// Hands `path` on while this service still holds the baton, after a delivery of an older one
// that is still under way. False once stopped or taken over from.
bool deliver(WatchLine& line, const std::stop_token& stop, const WatchEnqueue& enqueue,
             const fs::path& path) {
  DeliveryBaton& baton = *line.baton;
  {
    std::unique_lock lock(baton.mutex);
    baton.cv.wait(lock, stop, [&] { return baton.holder != line.place || !baton.delivering; });
    if (stop.stop_requested() || baton.holder != line.place) return false;
    baton.delivering = true;
  }
  struct Done {
    DeliveryBaton& baton;
    ~Done() {
      {
        std::lock_guard lock(baton.mutex);
        baton.delivering = false;
      }
      baton.cv.notify_all();
    }
  } done{baton};
  enqueue(path);
  return true;
}

struct LoopSetup {
  LoopState state;
  std::shared_ptr<Inbox> inbox;
  std::shared_ptr<WatchClock> clock;
  std::chrono::milliseconds period;
  WatchEnqueue enqueue;
  FolderScan scan;
  std::unique_ptr<FsWatcher> watcher;
  std::shared_ptr<WatchLine> line;
};

void run_loop(const std::stop_token& stop, LoopSetup setup) noexcept {
  // The watcher goes with the loop, on this thread: letting go of it may wait on a stalled
  // folder as well. Then the loop counts as ended.
  struct Ending {
    LoopSetup& setup;
    ~Ending() {
      setup.watcher.reset();
      setup.line->ended = true;
    }
  } ending{setup};
  try {
    // Registering looks the folders up, which a stalled mount can hold without end.
    if (setup.watcher) {
      for (const WatchFolder& folder : setup.state.folders()) {
        if (stop.stop_requested()) return;
        // A folder that cannot be registered is still found by the scans.
        (void)setup.watcher->watch(folder.path, folder.recursive);
      }
    }
    LoopState& state = setup.state;
    Inbox& inbox = *setup.inbox;
    WatchClock& clock = *setup.clock;
    // Ticks stay on the grid start + n * period; ticks missed while busy follow back to back.
    WatchClock::time_point next_tick = clock.now();
    for (;;) {
      std::optional<fs::path> path;
      {
        std::unique_lock lock(inbox.mutex);
        clock.wait_until(inbox.cv, lock, stop, next_tick, [&] { return !inbox.paths.empty(); });
        if (stop.stop_requested()) return;
        // A due tick goes first, so a flood of events can never hold the ticks back; events
        // wait at most for the ticks that are due.
        if (clock.now() < next_tick) {
          if (inbox.paths.empty()) continue;
          path = std::move(inbox.paths.front());
          inbox.paths.pop_front();
        }
      }
      if (path) {
        state.on_path(*path);
        continue;
      }
      next_tick += setup.period;
      if (state.take_scan_turn()) {
        auto found = scan_on_own_thread(setup.scan, state.folders(), stop);
        if (!found) return;
        state.on_scanned(std::move(*found));
      }
      for (const fs::path& ready : state.settle()) {
        if (stop.stop_requested()) return;
        if (!deliver(*setup.line, stop, setup.enqueue, ready)) return;
      }
    }
  } catch (...) {
    // Out of memory in the loop: the service stops watching rather than take the process down.
  }
}

}  // namespace

std::shared_ptr<WatchClock> steady_watch_clock() {
  static const std::shared_ptr<WatchClock> kClock = std::make_shared<SteadyWatchClock>();
  return kClock;
}

std::unique_ptr<WatchService> WatchService::start(std::vector<WatchFolder> folders,
                                                  WatchEnqueue enqueue, WatchOptions options) {
  std::unique_ptr<WatchService> service(new WatchService);
  service->line_ = std::make_shared<WatchLine>();
  service->line_->baton = std::make_shared<DeliveryBaton>();
  return launch(std::move(service), std::move(folders), std::move(enqueue), std::move(options));
}

std::shared_ptr<WatchService> WatchService::take_over(std::shared_ptr<WatchService> old,
                                                      std::vector<WatchFolder> folders,
                                                      WatchEnqueue enqueue, WatchOptions options) {
  std::unique_ptr<WatchService> next(new WatchService);
  next->line_ = std::make_shared<WatchLine>();
  if (old) {
    DeliveryBaton& baton = *old->line_->baton;
    next->line_->baton = old->line_->baton;
    next->line_->place = old->line_->place + 1;
    {
      std::lock_guard lock(baton.mutex);
      baton.holder = next->line_->place;
    }
    baton.cv.notify_all();
    old->loop_.request_stop();
    old->let_go_of_ended();
    // One that has ended already is let go of with the caller's reference; joining it is immediate.
    if (!old->ended() || old->replaced_) next->replaced_ = std::move(old);
  } else {
    next->line_->baton = std::make_shared<DeliveryBaton>();
  }
  if (std::all_of(folders.begin(), folders.end(), holds_nul)) {
    if (!next->replaced_) return nullptr;
    next->line_->ended = true;  // no loop: it only keeps what it took over from
    return next;
  }
  return launch(std::move(next), std::move(folders), std::move(enqueue), std::move(options));
}

std::unique_ptr<WatchService> WatchService::launch(std::unique_ptr<WatchService> service,
                                                   std::vector<WatchFolder> folders,
                                                   WatchEnqueue enqueue, WatchOptions options) {
  std::erase_if(folders, holds_nul);
  auto inbox = std::make_shared<Inbox>();

  // The handler only appends to the inbox; a watcher error is dropped.
  FsEventHandler forward_fs_event = [inbox](std::variant<FsEvent, FsWatchError> event) {
    auto* paths = std::get_if<FsEvent>(&event);
    if (paths == nullptr) return;
    {
      std::lock_guard lock(inbox->mutex);
      for (fs::path& p : paths->paths) inbox->paths.push_back(std::move(p));
    }
    inbox->cv.notify_all();
  };
  auto made = options.make_watcher ? options.make_watcher(std::move(forward_fs_event))
                                   : create_fs_watcher(std::move(forward_fs_event));
  std::unique_ptr<FsWatcher> watcher;
  if (made) watcher = std::move(*made);
  service->has_watcher_ = watcher != nullptr;

  // A period of zero would tick without end; one that small only ever comes from a test.
  const auto period = std::max(options.period, std::chrono::milliseconds(1));
  const std::uint64_t scan_every = std::max<std::uint64_t>(options.scan_every, 1);
  LoopSetup setup{LoopState(std::move(folders), scan_every),
                  std::move(inbox),
                  options.clock ? std::move(options.clock) : steady_watch_clock(),
                  period,
                  std::move(enqueue),
                  std::move(options.scan),
                  std::move(watcher),
                  service->line_};
  try {
    service->loop_ = std::jthread(run_loop, std::move(setup));
  } catch (const std::system_error&) {
    service->line_->ended = true;  // no thread to be had: a service that watches nothing
  }
  return service;
}

bool WatchService::ended() const {
  return line_->ended.load();
}

void WatchService::let_go_of_ended() {
  if (!replaced_) return;
  replaced_->let_go_of_ended();
  if (replaced_->ended() && !replaced_->replaced_) replaced_.reset();
}

WatchService::~WatchService() {
  loop_.request_stop();
  if (loop_.joinable()) {
    // The last owner of the engine may let go of it from inside `enqueue`, on the loop's own
    // thread; a thread cannot join itself, and the loop ends by itself once stopped.
    if (loop_.get_id() == std::this_thread::get_id()) {
      loop_.detach();
    } else {
      loop_.join();
    }
  }
  replaced_.reset();
}

}  // namespace tessuro
