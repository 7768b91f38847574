#include "commands/file_steps.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

#include <tessuro/mounts.hpp>

#include "commands/place_pool.hpp"

namespace tessuro::shell {

struct FileUnits::Group {
  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t moves = 0;  // every step, delivery, end and give-up
};

struct FileSteps::State {
  std::shared_ptr<FileUnits::Group> group;
  std::chrono::milliseconds bound{0};
  std::string place;  // the pool's place it waits for a thread of
  // Guarded by the group's mutex.
  std::string path;  // of the step in hand
  std::chrono::steady_clock::time_point began;
  bool running = false;                       // has its thread
  std::chrono::steady_clock::time_point ran;  // when it got its thread
  bool ended = false;
  bool given_up = false;
  bool delivered = false;  // answered: never given up after
};

namespace {

PlacePool& file_pool() {
  static auto* pool = new PlacePool(kFileThreads, kThreadsPerMount);  // threads may outlive main
  return *pool;
}

// The mount table, read again only when it changed: the kernel marks a change on an open
// mountinfo for poll(). A test may enter a namespace of its own, whose table is another one.
class MountTable {
 public:
  std::string place_of(const std::string& path) {
    std::lock_guard lock(mutex_);
    refresh();
    const std::size_t at = mount_of(path, mounts_);
    return at < mounts_.size() ? mounts_[at] : std::string();
  }

 private:
  void refresh() {
    std::array<char, 64> ns{};
    const ssize_t size = ::readlink("/proc/self/ns/mnt", ns.data(), ns.size() - 1);
    const std::string now = size > 0 ? std::string(ns.data(), static_cast<std::size_t>(size)) : "";
    bool stale = fd_ < 0 || now != namespace_;
    if (!stale) {
      pollfd watch{fd_, POLLPRI, 0};
      stale = ::poll(&watch, 1, 0) != 0 && (watch.revents & (POLLPRI | POLLERR)) != 0;
    }
    if (!stale) return;
    if (fd_ >= 0) (void)::close(fd_);
    // Opened before the read, so a change during it is seen next time.
    fd_ = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (fd_ >= 0) {
      pollfd watch{fd_, POLLPRI, 0};
      (void)::poll(&watch, 1, 0);
    }
    namespace_ = now;
    mounts_ = read_mount_points();
  }

  std::mutex mutex_;
  int fd_ = -1;
  std::string namespace_;
  std::vector<std::string> mounts_;
};

std::mutex watcher_mutex;
FileWaitWatcher& watcher() {
  static FileWaitWatcher instance;
  return instance;
}
// How many waits each path shown has: it is shown from the first and hidden after the last.
std::map<std::string, std::size_t>& shown() {
  static std::map<std::string, std::size_t> instance;
  return instance;
}

void tell_watcher(const std::string& path, bool waiting) {
  std::lock_guard lock(watcher_mutex);
  std::size_t& count = shown()[path];
  if (waiting) {
    if (++count > 1) return;
  } else {
    if (count == 0 || --count > 0) {
      if (count == 0) shown().erase(path);
      return;
    }
    shown().erase(path);
  }
  // Under the lock, so what one path is told keeps its order; the watcher only hands over.
  if (watcher()) watcher()(path, waiting);
}

// When the unit's wait began: the step in hand, or, while it waits for a thread behind others
// that move, their last move. `moves` keeps what the pool told of each place, so one pass over
// many units asks it once a place. Under the group's mutex.
std::chrono::steady_clock::time_point waiting_since(
    const FileSteps::State& unit,
    std::map<std::string, std::chrono::steady_clock::time_point>& moves) {
  if (unit.running) return unit.began;
  auto found = moves.find(unit.place);
  if (found == moves.end()) {
    found = moves.emplace(unit.place, file_pool().last_move(unit.place)).first;
  }
  return std::max(unit.began, found->second);
}

}  // namespace

std::string no_answer_text(const std::string& path) {
  return fmt::format("{} did not answer within {} seconds", path, kFileBound.count());
}

std::string mount_place(const std::string& path) {
  static auto* table = new MountTable();
  return table->place_of(path);
}

std::size_t file_threads() {
  return file_pool().threads();
}

void set_file_wait_watcher(FileWaitWatcher told) {
  std::lock_guard lock(watcher_mutex);
  watcher() = std::move(told);
}

bool FileSteps::begin(const std::string& path) {
  FileUnits::Group& group = *state_->group;
  std::chrono::steady_clock::time_point until;
  {
    std::lock_guard lock(group.mutex);
    if (state_->given_up) return false;
    state_->path = path;
    state_->began = std::chrono::steady_clock::now();
    until = state_->began + state_->bound;
    ++group.moves;
  }
  group.changed.notify_all();
  // A mount whose threads are all held does not get another one.
  if (file_pool().move_to(mount_place(path), until)) return true;
  {
    // Given up here, so the call is told as not answering even when the work ends first.
    std::lock_guard lock(group.mutex);
    state_->given_up = true;
    ++group.moves;
  }
  group.changed.notify_all();
  return false;
}

bool FileSteps::wanted() const {
  std::lock_guard lock(state_->group->mutex);
  return !state_->given_up;
}

bool FileSteps::deliver(const std::function<void()>& hand_over) {
  FileUnits::Group& group = *state_->group;
  {
    std::lock_guard lock(group.mutex);
    if (state_->given_up) return false;
    hand_over();
    state_->delivered = true;
    state_->path.clear();
    state_->began = std::chrono::steady_clock::now();
    ++group.moves;
  }
  group.changed.notify_all();
  return true;
}

FileUnits::FileUnits(std::chrono::milliseconds bound)
    : bound_(bound), group_(std::make_shared<Group>()) {}

FileUnits::~FileUnits() {
  std::vector<std::string> untold;
  {
    std::lock_guard lock(group_->mutex);
    for (std::size_t i = 0; i < units_.size(); ++i) {
      if (!units_[i]->ended) units_[i]->given_up = true;
      if (!told_[i].empty()) untold.push_back(told_[i]);
    }
  }
  for (const std::string& path : untold) tell_watcher(path, false);
}

std::size_t FileUnits::start(const std::string& place, std::function<void(FileSteps&)> work) {
  auto state = std::make_shared<FileSteps::State>();
  state->group = group_;
  state->bound = bound_;
  state->place = mount_place(place);
  {
    std::lock_guard lock(group_->mutex);
    // Until it begins, the unit waits for a thread of its mount's share of the pool.
    state->path = place;
    state->began = std::chrono::steady_clock::now();
  }
  file_pool().post(state->place, [state, work = std::move(work)]() mutable noexcept {
    {
      std::lock_guard lock(state->group->mutex);
      state->running = true;
      state->began = state->ran = std::chrono::steady_clock::now();
    }
    {
      FileSteps steps(state);
      if (steps.wanted()) work(steps);
      // What the work holds goes before the caller is told it ended.
      work = nullptr;
    }
    {
      std::lock_guard lock(state->group->mutex);
      state->ended = true;
      ++state->group->moves;
    }
    state->group->changed.notify_all();
  });
  units_.push_back(std::move(state));
  told_.emplace_back();
  return units_.size() - 1;
}

void FileUnits::wait(std::chrono::steady_clock::time_point until) {
  // What to tell the watcher, outside the lock.
  std::vector<std::pair<std::string, bool>> tell;
  {
    std::unique_lock lock(group_->mutex);
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      auto next = until;
      std::map<std::string, std::chrono::steady_clock::time_point> moves;
      for (std::size_t i = 0; i < units_.size(); ++i) {
        FileSteps::State& unit = *units_[i];
        const bool done = unit.ended || unit.given_up || unit.delivered;
        const auto since = done ? unit.began : waiting_since(unit, moves);
        if (!done && now >= since + bound_) {
          unit.given_up = true;
          ++group_->moves;
        } else if (!done && bound_ > kSlowStep && !unit.path.empty()) {
          if (now >= since + kSlowStep) {
            // A wait that goes on stays shown, step after step, until another path is slow.
            if (told_[i] != unit.path) {
              if (!told_[i].empty()) tell.emplace_back(told_[i], false);
              told_[i] = unit.path;
              tell.emplace_back(unit.path, true);
            }
          } else {
            next = std::min(next, since + kSlowStep);
          }
        }
        if (!done && !unit.given_up) next = std::min(next, since + bound_);
        if ((unit.ended || unit.given_up) && !told_[i].empty()) {
          tell.emplace_back(told_[i], false);
          told_[i].clear();
        }
      }
      if (group_->moves != seen_ || !tell.empty() || now >= until) break;
      group_->changed.wait_until(lock, next);
    }
    seen_ = group_->moves;
  }
  for (const auto& [path, waiting] : tell) tell_watcher(path, waiting);
}

bool FileUnits::open(std::size_t unit) const {
  std::lock_guard lock(group_->mutex);
  return !units_[unit]->ended && !units_[unit]->given_up;
}

bool FileUnits::any_open() const {
  std::lock_guard lock(group_->mutex);
  return std::any_of(units_.begin(), units_.end(),
                     [](const auto& unit) { return !unit->ended && !unit->given_up; });
}

std::chrono::steady_clock::time_point FileUnits::running_since(std::size_t unit) const {
  std::lock_guard lock(group_->mutex);
  const FileSteps::State& state = *units_[unit];
  if (state.running) return state.ran;
  std::map<std::string, std::chrono::steady_clock::time_point> moves;
  return waiting_since(state, moves);
}

std::optional<std::string> FileUnits::silent(std::size_t unit) const {
  std::lock_guard lock(group_->mutex);
  if (!units_[unit]->given_up) return std::nullopt;
  return units_[unit]->path;
}

std::optional<std::string> run_file_steps(std::chrono::milliseconds bound, const std::string& place,
                                          std::function<void(FileSteps&)> work) {
  FileUnits units(bound);
  const std::size_t unit = units.start(place, std::move(work));
  while (units.open(unit)) units.wait(std::chrono::steady_clock::now() + std::chrono::hours(1));
  return units.silent(unit);
}

}  // namespace tessuro::shell
