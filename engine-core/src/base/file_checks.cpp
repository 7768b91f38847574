#include "base/file_checks.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

namespace tessuro {

namespace {

using Clock = std::chrono::steady_clock;
using Tick = Clock::rep;
using Answer = FileChecks::Answer;

Tick now_tick() {
  return Clock::now().time_since_epoch().count();
}

// Helpers not stuck that may check at once, and every helper, stuck ones counted: a helper that
// sticks is replaced. A lookup on a device that has not answered yet may never answer: at most
// kMostTrying such lookups run at once, so one helper is always left for devices that answer,
// and none is started once kMostUntried helpers are stuck, so that the rest stay there for
// them however many shares hang.
constexpr std::size_t kFreeHelpers = 4;
constexpr std::size_t kMostTrying = kFreeHelpers - 1;
constexpr std::size_t kMostHelpers = 40;
constexpr std::size_t kMostUntried = 28;
// Links followed for one path, as the system's own limit.
constexpr int kMostLinks = 40;

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept {
    return std::hash<std::string_view>{}(text);
  }
};

// An answer and the sequence number of the check that gave it, in one word, so that a check
// that answers late never replaces what a later one found.
constexpr std::uint64_t pack(std::uint64_t seq, Answer answer) {
  return seq << 3 | static_cast<std::uint64_t>(answer);
}

// What a failed lookup tells: only "no such file" and "not a folder" on the way say the file is
// not there; anything else (EIO, EACCES, EMFILE, ELOOP, ...) says nothing about it.
Answer failed(int error) {
  return error == ENOENT || error == ENOTDIR ? Answer::gone : Answer::unknown;
}

std::string joined(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

// The folder and name of a path's text; "." for a path without a slash.
std::pair<std::string, std::string> split(std::string_view text) {
  const std::size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return {".", std::string(text)};
  return {slash == 0 ? "/" : std::string(text.substr(0, slash)),
          std::string(text.substr(slash + 1))};
}

// The device and type of an open descriptor, from what the system holds: no server is asked.
bool device_of(int fd, dev_t& dev, mode_t& mode, bool* automount = nullptr) {
  struct statx stx {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC, STATX_TYPE, &stx) !=
      0) {
    return false;
  }
  dev = makedev(stx.stx_dev_major, stx.stx_dev_minor);
  mode = stx.stx_mode;
  if (automount != nullptr) {
    *automount = (stx.stx_attributes_mask & stx.stx_attributes & STATX_ATTR_AUTOMOUNT) != 0;
  }
  return true;
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace

struct FileChecks::State {
  struct Task;

  // One path's checks, kept across calls.
  struct Entry {
    std::atomic<std::uint64_t> last{0};  // pack() of the newest check that answered
    Task* pending = nullptr;             // the task that will check it again
    std::size_t tasks = 0;               // tasks that refer to it: kept while any does
    std::uint64_t asked = 0;             // the call that last asked for it
  };

  struct Folder {
    std::unordered_map<std::string, Entry, TextHash, std::equal_to<>> entries;  // by name
    dev_t dev = 0;
    std::uint64_t dev_epoch = 0;  // the mount table's epoch `dev` was learned in; 0: never
    std::uint64_t call = 0;       // the call that builds `call_task`
    Task* call_task = nullptr;
  };

  // One call waiting for its tasks.
  struct Waiter {
    std::size_t outstanding = 0;
    std::condition_variable answered;
    std::vector<std::shared_ptr<Task>> tasks;  // every task it waits for, done ones too
    bool returned = false;                     // the call has returned: `tasks` stays empty
  };

  struct Helper;

  // Files of one folder, checked on one helper in order; or where one file that is a link
  // leads, followed.
  struct Task : std::enable_shared_from_this<Task> {
    // held: waits for a stalled device; spare: waits for a helper that may try a new device.
    enum class Where : unsigned char { queued, held, spare, running, done };
    Folder* folder = nullptr;
    std::string folder_text;
    std::vector<std::pair<const std::string*, Entry*>> items;  // name (its entry's key), entry
    std::uint64_t seq = 0;
    bool link = false;
    std::string link_name;  // a link's target: its name in `folder_text`
    int links = 0;          // links followed to get there
    Where where = Where::queued;
    Helper* helper = nullptr;  // while running
    dev_t held_on = 0;         // while held
    std::vector<std::shared_ptr<Waiter>> waiters;
  };

  // A device with a helper stuck in a check on it: its tasks wait here instead of holding up
  // more helpers.
  struct Stall {
    Tick since = 0;
    std::size_t helpers = 0;
    std::vector<std::shared_ptr<Task>> held;
  };

  struct Helper {
    std::atomic<Tick> since{0};      // when the check in progress began; 0 while none is
    std::atomic<bool> stuck{false};  // written under the mutex
    Tick stuck_since = 0;
    bool on_dev = false;  // the check in progress is a lookup on `dev`
    bool trying = false;  // ... which has not answered a lookup yet
    dev_t dev = 0;
    bool stall_counted = false;
    dev_t stall_dev = 0;
    std::shared_ptr<Task> task;
  };

  std::mutex mutex;
  std::condition_variable work;
  std::deque<std::shared_ptr<Task>> queue;
  std::unordered_map<std::string, Folder, TextHash, std::equal_to<>> folders;
  std::map<dev_t, Stall> stalls;
  std::set<dev_t> answering;  // devices that answered a lookup in this epoch
  std::vector<std::shared_ptr<Task>> spare;
  std::vector<Waiter*> waiting;  // the calls waiting for their tasks
  std::list<Helper> helpers;     // nodes never move
  std::size_t free_helpers = 0;  // alive and not stuck
  std::size_t idle_helpers = 0;  // waiting for work, or starting
  std::size_t trying = 0;        // helpers not stuck in a lookup on a device not answered yet
  std::size_t entry_count = 0;
  std::size_t active_calls = 0;
  std::uint64_t epoch = 1;
  std::uint64_t next_seq = 0;
  std::uint64_t calls = 0;
  std::atomic<std::uint64_t> gone_answers{0};
  std::atomic<bool> closing{false};
  int mount_table = -1;  // /proc/self/mountinfo, polled for changes

  ~State() {
    if (mount_table >= 0) ::close(mount_table);
  }

  void store(Entry& entry, std::uint64_t seq, Answer answer) {
    if (answer == Answer::gone) ++gone_answers;
    const std::uint64_t want = pack(seq, answer);
    std::uint64_t seen = entry.last.load();
    while ((seen >> 3) < seq && !entry.last.compare_exchange_weak(seen, want)) {
    }
  }

  std::size_t stuck_helpers() const { return helpers.size() - free_helpers; }

  // Under the mutex, as every function below that takes no lock.
  bool hold_if_stalled(const std::shared_ptr<Task>& task) {
    if (task->link || task->folder->dev_epoch != epoch) return false;
    const auto found = stalls.find(task->folder->dev);
    if (found == stalls.end()) return false;
    hold(task, found);
    return true;
  }

  void hold(const std::shared_ptr<Task>& task, std::map<dev_t, Stall>::iterator stall) {
    task->where = Task::Where::held;
    task->held_on = stall->first;
    stall->second.held.push_back(task);
  }

  void enqueue(const std::shared_ptr<Task>& task) {
    task->where = Task::Where::queued;
    queue.push_back(task);
  }

  void requeue_front(std::vector<std::shared_ptr<Task>> tasks) {
    for (auto it = tasks.rbegin(); it != tasks.rend(); ++it) {
      (*it)->where = Task::Where::queued;
      queue.push_front(*it);
    }
    if (!tasks.empty()) work.notify_all();
  }

  void unstick(Helper& helper) {
    if (!helper.stuck) return;
    helper.stuck = false;
    ++free_helpers;
    // A helper stuck no more: what waits to try a device may have one.
    requeue_front(std::move(spare));
    spare.clear();
    if (!helper.stall_counted) return;
    helper.stall_counted = false;
    const auto found = stalls.find(helper.stall_dev);
    if (found == stalls.end()) return;
    if (--found->second.helpers > 0) return;
    // The device answers again: what waited for it is asked again, first in line.
    std::vector<std::shared_ptr<Task>> held = std::move(found->second.held);
    stalls.erase(found);
    requeue_front(std::move(held));
  }

  // Marks the helpers in one check for at least `suspect` as stuck, and their devices stalled.
  void watch(Tick now, Tick suspect) {
    for (Helper& helper : helpers) {
      const Tick since = helper.since;
      if (helper.stuck || since == 0 || now - since < suspect) continue;
      helper.stuck = true;
      helper.stuck_since = since;
      --free_helpers;
      if (helper.trying) {
        // Another may try now; this one counts among the stuck.
        helper.trying = false;
        --trying;
        requeue_front(std::move(spare));
        spare.clear();
      }
      if (!helper.on_dev) continue;
      Stall& stall = stalls[helper.dev];
      if (stall.helpers++ == 0) stall.since = since;
      helper.stall_counted = true;
      helper.stall_dev = helper.dev;
    }
  }

  // The mount table changed: a folder may now be on another device (and a device number may
  // now be another mount's), and a stuck check on a mount no longer there. Every folder is
  // resolved anew, so what waits for a stalled device, and what a stuck check holds, is asked
  // again: a folder still on that device waits again (the device stays stalled until its check
  // answers), one now elsewhere is checked. While half the helpers there may be are stuck, what
  // they hold stays held: asking it again could cost a helper each time the mount table
  // changes.
  void remounted() {
    ++epoch;
    answering.clear();
    for (auto& [dev, stall] : stalls) {
      for (const std::shared_ptr<Task>& task : stall.held) enqueue(task);
      stall.held.clear();
    }
    for (const std::shared_ptr<Task>& task : spare) enqueue(task);
    spare.clear();
    if (stuck_helpers() >= kMostHelpers / 2) return;
    for (Helper& helper : helpers) {
      if (!helper.stuck || !helper.task) continue;
      for (const auto& [name, entry] : helper.task->items) {
        if (entry->pending == helper.task.get()) entry->pending = nullptr;
      }
    }
  }

  void finish(Task& task) {
    task.where = Task::Where::done;
    task.helper = nullptr;
    for (const auto& [name, entry] : task.items) {
      --entry->tasks;
      if (entry->pending == &task) entry->pending = nullptr;
    }
    for (const std::shared_ptr<Waiter>& waiter : task.waiters) {
      if (--waiter->outstanding == 0) waiter->answered.notify_all();
    }
    task.waiters.clear();
    wake_if_idle(1);
  }

  // Nothing left to run but what waits for a stuck check: a call waiting only for that may be
  // done, and looks again now rather than at its next tick. `busy`: the calling helper's own
  // task, 1 while it still counts as running.
  void wake_if_idle(std::size_t busy) {
    if (!queue.empty() || free_helpers - idle_helpers > busy) return;
    for (Waiter* waiter : waiting) waiter->answered.notify_all();
  }

  void add_helpers(const std::shared_ptr<State>& self) {
    while (!closing && idle_helpers < queue.size() && free_helpers < kFreeHelpers &&
           helpers.size() < kMostHelpers) {
      const auto helper = helpers.emplace(helpers.end());
      try {
        std::thread([self, helper] { serve(self, helper); }).detach();
      } catch (const std::system_error&) {
        helpers.erase(helper);
        return;  // no thread: what is queued waits for the helpers there are
      }
      ++free_helpers;
      ++idle_helpers;
    }
  }

  // What a helper may do next on a device, under the mutex.
  enum class Gate : unsigned char { go, held, closing };

  // Before a lookup on `dev` that may wait for its server: the task waits instead when the
  // device is stalled, or when it has not answered yet and too many helpers are stuck already.
  // Otherwise the helper is marked as checking on it.
  Gate enter(Helper& helper, Task& task, dev_t dev) {
    if (closing) return Gate::closing;
    const std::shared_ptr<Task> self = task.shared_from_this();
    const auto stall = stalls.find(dev);
    if (stall != stalls.end()) {
      hold(self, stall);
    } else if (!answering.contains(dev) &&
               (trying >= kMostTrying || stuck_helpers() >= kMostUntried)) {
      task.where = Task::Where::spare;
      spare.push_back(self);
    } else {
      helper.on_dev = true;
      helper.dev = dev;
      if (!answering.contains(dev)) {
        helper.trying = true;
        ++trying;
      }
      return Gate::go;
    }
    helper.task = nullptr;
    task.helper = nullptr;
    wake_if_idle(1);
    return Gate::held;
  }

  // A lookup on `dev` answered, whatever it answered: the device answers.
  void answered(Helper& helper, std::uint64_t epoch_then, dev_t dev) {
    if (epoch == epoch_then) answering.insert(dev);
    if (helper.trying) {
      helper.trying = false;
      --trying;
      requeue_front(std::move(spare));
      spare.clear();
    }
  }

  // After the lookups on `dev` that enter() let a helper make.
  static void leave(State& state, Helper& helper, std::uint64_t epoch_then, dev_t dev) {
    helper.since = 0;
    std::lock_guard hold(state.mutex);
    state.answered(helper, epoch_then, dev);
    helper.on_dev = false;
    state.unstick(helper);
  }

  // One lookup on `dev`, `call` run between enter() and leave(); false when the task was put
  // aside (or the checks are closing) instead.
  template <class Call>
  static bool on_device(const std::shared_ptr<State>& state, Helper& helper, Task& task, dev_t dev,
                        Call call) {
    std::uint64_t epoch_then = 0;
    {
      std::lock_guard hold(state->mutex);
      if (state->enter(helper, task, dev) != Gate::go) return false;
      epoch_then = state->epoch;
    }
    helper.since = now_tick();
    call();
    leave(*state, helper, epoch_then, dev);
    return true;
  }

  // Resolves `folder` to a folder and gives its device, a part at a time where the system does
  // not hold the whole path: every lookup is made through on_device. Errors: the errno of the
  // lookup that failed, or 0 when the task was put aside.
  static bool resolve(const std::shared_ptr<State>& state, Helper& helper, Task& task,
                      const std::string& folder, dev_t& dev, int& error);

  static void serve(const std::shared_ptr<State>& state, std::list<Helper>::iterator self) noexcept;
  // False when the task was put aside, to be run again from its start.
  static bool run(const std::shared_ptr<State>& state, Helper& helper, Task& task);
  static bool run_link(const std::shared_ptr<State>& state, Helper& helper, Task& task);
};

bool FileChecks::State::resolve(const std::shared_ptr<State>& state, Helper& helper, Task& task,
                                const std::string& folder, dev_t& dev, int& error) {
  error = 0;
  mode_t mode = 0;
  // What the system resolves from what it holds, without asking any server.
  open_how how{};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_CACHED;
  helper.since = now_tick();
  const long cached = ::syscall(SYS_openat2, AT_FDCWD, folder.c_str(), &how, sizeof how);
  const int cached_error = errno;
  helper.since = 0;
  if (helper.stuck) {
    std::lock_guard hold(state->mutex);
    state->unstick(helper);
  }
  if (cached >= 0) {
    const Fd fd(static_cast<int>(cached));
    if (device_of(fd.get(), dev, mode)) return true;
    error = errno;
    return false;
  }
  if (cached_error != EAGAIN && cached_error != ENOSYS && cached_error != EINVAL &&
      cached_error != E2BIG) {
    error = cached_error;
    return false;
  }
  // A part at a time: each lookup is made knowing the device it waits on.
  std::deque<std::string> parts;
  const auto push_parts = [&parts](std::string_view text) {
    std::vector<std::string> found;
    std::size_t at = 0;
    while (at <= text.size()) {
      std::size_t end = text.find('/', at);
      if (end == std::string_view::npos) end = text.size();
      if (end > at) found.emplace_back(text.substr(at, end - at));
      at = end + 1;
    }
    parts.insert(parts.begin(), found.begin(), found.end());
  };
  Fd here(::open(folder.starts_with('/') ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (here.get() < 0 || !device_of(here.get(), dev, mode)) {
    error = errno;
    return false;
  }
  push_parts(folder);
  int links = 0;
  while (!parts.empty()) {
    const std::string part = std::move(parts.front());
    parts.pop_front();
    if (part == ".") continue;
    int next = -1;
    int lookup_error = 0;
    dev_t next_dev = 0;
    mode_t next_mode = 0;
    std::string target;
    const bool went = on_device(state, helper, task, dev, [&] {
      next = ::openat(here.get(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
      bool automount = false;
      if (next < 0 || !device_of(next, next_dev, next_mode, &automount)) {
        lookup_error = errno;
        return;
      }
      if (automount) {
        // A mount made on first use (autofs): a descriptor of the bare point would not lead
        // into it, a stat of the name makes the mount.
        struct statx stx {};
        ::close(next);
        next = -1;
        if (::statx(here.get(), part.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE, &stx) != 0) {
          lookup_error = errno;
          return;
        }
        next = ::openat(here.get(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0 || !device_of(next, next_dev, next_mode)) {
          lookup_error = errno;
          return;
        }
      }
      if (S_ISLNK(next_mode)) {
        char text[PATH_MAX];
        const ssize_t length = ::readlinkat(next, "", text, sizeof text);
        if (length < 0) {
          lookup_error = errno;
        } else {
          target.assign(text, static_cast<std::size_t>(length));
        }
      }
    });
    Fd found(next);
    if (!went) return false;
    if (lookup_error != 0) {
      error = lookup_error;
      return false;
    }
    if (S_ISLNK(next_mode)) {
      if (++links > kMostLinks) {
        error = ELOOP;
        return false;
      }
      if (target.starts_with('/')) {
        here.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (here.get() < 0 || !device_of(here.get(), dev, mode)) {
          error = errno;
          return false;
        }
      }
      push_parts(target);
      continue;
    }
    if (!S_ISDIR(next_mode)) {
      error = ENOTDIR;
      return false;
    }
    here.reset(found.release());
    dev = next_dev;
  }
  return true;
}

bool FileChecks::State::run_link(const std::shared_ptr<State>& state, Helper& helper, Task& task) {
  // Where a subtitle that is a link leads: any folder, on any mount.
  Entry& entry = *task.items.front().second;
  for (;;) {
    dev_t dev = 0;
    int error = 0;
    if (!resolve(state, helper, task, task.folder_text, dev, error)) {
      if (error == 0) return false;
      state->store(entry, task.seq, failed(error));
      return true;
    }
    const std::string path = joined(task.folder_text, task.link_name);
    struct stat st {};
    int found = -1;
    int stat_error = 0;
    std::string target;
    const bool went = on_device(state, helper, task, dev, [&] {
      found = ::lstat(path.c_str(), &st);
      if (found != 0) {
        stat_error = errno;
      } else if (S_ISLNK(st.st_mode)) {
        char text[PATH_MAX];
        const ssize_t length = ::readlink(path.c_str(), text, sizeof text);
        if (length < 0) {
          stat_error = errno;
        } else {
          target.assign(text, static_cast<std::size_t>(length));
        }
      }
    });
    if (!went) return false;
    if (found != 0 || stat_error != 0) {
      state->store(entry, task.seq, failed(stat_error));
      return true;
    }
    if (!S_ISLNK(st.st_mode)) {
      state->store(entry, task.seq, S_ISREG(st.st_mode) ? Answer::file : Answer::not_file);
      return true;
    }
    if (++task.links > kMostLinks) {
      state->store(entry, task.seq, Answer::unknown);
      return true;
    }
    auto [folder, name] =
        split(target.starts_with('/') ? target : joined(task.folder_text, target));
    task.folder_text = std::move(folder);
    task.link_name = std::move(name);
  }
}

bool FileChecks::State::run(const std::shared_ptr<State>& state, Helper& helper, Task& task) {
  if (task.link) return run_link(state, helper, task);
  dev_t dev = 0;
  int error = 0;
  if (!resolve(state, helper, task, task.folder_text, dev, error)) {
    if (error == 0) return false;
    // No folder there (or not one), or it could not be reached: each of its files the same.
    for (const auto& [name, entry] : task.items) state->store(*entry, task.seq, failed(error));
    return true;
  }
  std::uint64_t epoch_then = 0;
  {
    std::lock_guard hold(state->mutex);
    task.folder->dev = dev;
    task.folder->dev_epoch = state->epoch;
    if (state->enter(helper, task, dev) != Gate::go) return false;
    epoch_then = state->epoch;
  }
  for (const auto& [name, entry] : task.items) {
    if (state->closing) break;
    // By path: the folder is held by no descriptor between two checks.
    const std::string path = joined(task.folder_text, *name);
    helper.since = now_tick();
    struct stat st {};
    const int found = ::lstat(path.c_str(), &st);
    const int stat_error = found == 0 ? 0 : errno;
    std::string target;
    if (found == 0 && S_ISLNK(st.st_mode)) {
      char text[PATH_MAX];
      const ssize_t length = ::readlink(path.c_str(), text, sizeof text);
      if (length >= 0) target.assign(text, static_cast<std::size_t>(length));
    }
    helper.since = 0;
    if (helper.stuck || helper.trying) {
      std::lock_guard hold(state->mutex);
      state->answered(helper, epoch_then, dev);
      state->unstick(helper);
    }
    if (found != 0) {
      state->store(*entry, task.seq, failed(stat_error));
      continue;
    }
    if (!S_ISLNK(st.st_mode)) {
      state->store(*entry, task.seq, S_ISREG(st.st_mode) ? Answer::file : Answer::not_file);
      continue;
    }
    if (target.empty()) {
      state->store(*entry, task.seq, Answer::unknown);  // the link could not be read
      continue;
    }
    std::lock_guard hold(state->mutex);
    auto link = std::make_shared<Task>();
    link->folder = task.folder;
    auto [folder, target_name] =
        split(target.starts_with('/') ? target : joined(task.folder_text, target));
    link->folder_text = std::move(folder);
    link->link_name = std::move(target_name);
    link->links = 1;
    link->items.emplace_back(name, entry);
    link->seq = task.seq;
    link->link = true;
    link->waiters = task.waiters;
    for (const std::shared_ptr<Waiter>& waiter : link->waiters) {
      ++waiter->outstanding;
      if (!waiter->returned) waiter->tasks.push_back(link);
    }
    ++entry->tasks;
    if (entry->pending == &task) entry->pending = link.get();
    state->enqueue(link);
    state->add_helpers(state);
    state->work.notify_one();
  }
  leave(*state, helper, epoch_then, dev);
  return true;
}

void FileChecks::State::serve(const std::shared_ptr<State>& state,
                              std::list<Helper>::iterator self) noexcept {
  Helper& helper = *self;
  std::unique_lock lock(state->mutex);
  for (;;) {
    state->work.wait(lock, [&] { return state->closing || !state->queue.empty(); });
    if (state->closing) break;
    std::shared_ptr<Task> task = std::move(state->queue.front());
    state->queue.pop_front();
    if (state->hold_if_stalled(task)) {
      state->wake_if_idle(0);
      continue;
    }
    --state->idle_helpers;
    task->where = Task::Where::running;
    task->helper = &helper;
    helper.task = task;
    lock.unlock();
    const bool done = run(state, helper, *task);
    lock.lock();
    helper.on_dev = false;
    state->unstick(helper);
    if (done && task->where == Task::Where::running) state->finish(*task);
    helper.task = nullptr;
    task = nullptr;
    ++state->idle_helpers;
    // Replaced while it was stuck: the helpers that took over stay.
    if (state->free_helpers > kFreeHelpers) break;
  }
  --state->idle_helpers;
  if (!helper.stuck) --state->free_helpers;
  state->helpers.erase(self);
}

FileChecks::FileChecks() : state_(std::make_shared<State>()) {
  state_->mount_table = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
}

FileChecks::~FileChecks() {
  std::lock_guard lock(state_->mutex);
  state_->closing = true;
  state_->work.notify_all();
}

std::uint64_t FileChecks::gone_answers() const {
  return state_->gone_answers.load();
}

std::vector<FileChecks::Checked> FileChecks::are_files(
    std::vector<const std::filesystem::path*> paths, std::chrono::milliseconds bound) {
  const std::size_t count = paths.size();
  if (count == 0) return {};
  State& state = *state_;
  const Tick start = now_tick();
  const Tick bound_ticks = std::chrono::duration_cast<Clock::duration>(bound).count();
  const Tick deadline = start + bound_ticks;
  // A check this long in one file is taken for stuck: the rest is handed to other helpers.
  const Tick suspect = std::max<Tick>(bound_ticks / 4, 1);
  auto waiter = std::make_shared<State::Waiter>();
  std::vector<State::Entry*> entries(count);

  std::unique_lock lock(state.mutex);
  ++state.active_calls;
  const std::uint64_t call = ++state.calls;
  state.watch(start, suspect);
  if (state.mount_table >= 0) {
    pollfd changed{state.mount_table, POLLPRI, 0};
    if (::poll(&changed, 1, 0) > 0 && (changed.revents & (POLLPRI | POLLERR)) != 0) {
      state.remounted();
    }
  }
  const std::uint64_t seq = ++state.next_seq;
  std::vector<std::shared_ptr<State::Task>> made;
  State::Folder* folder = nullptr;
  std::string_view folder_text;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string_view text = paths[i]->native();
    const std::size_t slash = text.rfind('/');
    const std::string_view in = slash == std::string_view::npos ? std::string_view(".")
                                : slash == 0                    ? std::string_view("/")
                                                                : text.substr(0, slash);
    const std::string_view name = slash == std::string_view::npos ? text : text.substr(slash + 1);
    if (folder == nullptr || in != folder_text) {
      auto found = state.folders.find(in);
      if (found == state.folders.end()) found = state.folders.try_emplace(std::string(in)).first;
      folder = &found->second;
      folder_text = found->first;
    }
    auto found = folder->entries.find(name);
    if (found == folder->entries.end()) {
      found = folder->entries.try_emplace(std::string(name)).first;
      ++state.entry_count;
    }
    State::Entry& entry = found->second;
    entry.asked = call;
    entries[i] = &entry;
    if (entry.pending != nullptr) {
      // Asked already, by this call or by one before that did not wait for it.
      State::Task& task = *entry.pending;
      if (task.waiters.empty() || task.waiters.back() != waiter) {
        task.waiters.push_back(waiter);
        ++waiter->outstanding;
        waiter->tasks.push_back(task.shared_from_this());
      }
      continue;
    }
    if (folder->call != call) {
      auto task = std::make_shared<State::Task>();
      task->folder = folder;
      task->folder_text = std::string(folder_text);
      task->seq = seq;
      task->waiters.push_back(waiter);
      ++waiter->outstanding;
      folder->call = call;
      folder->call_task = task.get();
      made.push_back(task);
      waiter->tasks.push_back(std::move(task));
    }
    folder->call_task->items.emplace_back(&found->first, &entry);
    ++entry.tasks;
    entry.pending = folder->call_task;
  }
  for (const std::shared_ptr<State::Task>& task : made) {
    if (!state.hold_if_stalled(task)) state.enqueue(task);
  }
  made.clear();
  state.add_helpers(state_);
  state.work.notify_all();

  state.waiting.push_back(waiter.get());
  // Until every task is done, or what is left waits only on checks stuck for the whole bound
  // (or for a helper that may try a device, which only a stuck one's return gives).
  while (waiter->outstanding > 0) {
    const Tick now = now_tick();
    if (now >= deadline) break;
    state.watch(now, suspect);
    state.add_helpers(state_);
    // Also woken now and then for a check that began since: one that sticks is replaced.
    Tick wake = std::min(deadline, now + suspect);
    for (const State::Helper& helper : state.helpers) {
      const Tick since = helper.since;
      if (!helper.stuck && since != 0) wake = std::min(wake, since + suspect);
    }
    bool waiting = false;
    for (const std::shared_ptr<State::Task>& task : waiter->tasks) {
      Tick stuck_since = 0;
      if (task->where == State::Task::Where::running && task->helper->stuck) {
        stuck_since = task->helper->stuck_since;
      } else if (task->where == State::Task::Where::held) {
        const auto stall = state.stalls.find(task->held_on);
        if (stall != state.stalls.end()) stuck_since = stall->second.since;
      } else if (task->where == State::Task::Where::done ||
                 task->where == State::Task::Where::spare) {
        continue;
      }
      if (stuck_since == 0) {
        waiting = true;
      } else if (now - stuck_since < bound_ticks) {
        waiting = true;
        wake = std::min(wake, stuck_since + bound_ticks);
      }
    }
    if (!waiting) break;
    waiter->answered.wait_until(lock, Clock::time_point(Clock::duration(wake)));
  }
  std::erase(state.waiting, waiter.get());
  std::vector<Checked> answers(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint64_t last = entries[i]->last.load();
    answers[i] = {static_cast<Answer>(last & 7), (last >> 3) >= seq};
  }
  // The tasks it holds hold it too: let go, so that neither outlives the other's use.
  waiter->returned = true;
  waiter->tasks.clear();
  // Paths no call asks for any more are let go, now and then, while no other call uses them.
  if (state.active_calls == 1 && state.entry_count > 2 * count + 1024) {
    for (auto it = state.folders.begin(); it != state.folders.end();) {
      state.entry_count -= std::erase_if(it->second.entries, [&](const auto& named) {
        const State::Entry& entry = named.second;
        return entry.asked != call && entry.pending == nullptr && entry.tasks == 0;
      });
      it = it->second.entries.empty() ? state.folders.erase(it) : std::next(it);
    }
  }
  --state.active_calls;
  return answers;
}

}  // namespace tessuro
