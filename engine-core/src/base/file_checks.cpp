#include "base/file_checks.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <mutex>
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

Tick now_tick() {
  return Clock::now().time_since_epoch().count();
}

// Helpers not stuck that may check at once, and every helper, stuck ones counted: a helper that
// sticks is replaced, so stalls that the devices learned cannot foresee (a folder first opened
// on a mount already stalled) each cost a thread, up to this many.
constexpr std::size_t kFreeHelpers = 4;
constexpr std::size_t kMostHelpers = 32;

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept {
    return std::hash<std::string_view>{}(text);
  }
};

// An answer and the sequence number of the check that gave it, in one word, so that a check
// that answers late never replaces what a later one found.
constexpr std::uint64_t pack(std::uint64_t seq, FileChecks::Answer answer) {
  return seq << 2 | static_cast<std::uint64_t>(answer);
}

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

  // Files of one folder, checked on one helper in order; or one file that is a link, followed.
  struct Task : std::enable_shared_from_this<Task> {
    enum class Where : unsigned char { queued, held, running, done };
    Folder* folder = nullptr;
    std::string folder_text;
    std::vector<std::pair<const std::string*, Entry*>> items;  // name (its entry's key), entry
    std::uint64_t seq = 0;
    bool link = false;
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
    bool on_dev = false;  // the check in progress is in a folder of `dev`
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
  std::list<Helper> helpers;     // nodes never move
  std::size_t free_helpers = 0;  // alive and not stuck
  std::size_t idle_helpers = 0;  // waiting for work, or starting
  std::size_t entry_count = 0;
  std::size_t active_calls = 0;
  std::uint64_t epoch = 1;
  std::uint64_t next_seq = 0;
  std::uint64_t calls = 0;
  std::atomic<bool> closing{false};
  int mount_table = -1;  // /proc/self/mountinfo, polled for changes

  ~State() {
    if (mount_table >= 0) ::close(mount_table);
  }

  static void store(Entry& entry, std::uint64_t seq, Answer answer) {
    const std::uint64_t want = pack(seq, answer);
    std::uint64_t seen = entry.last.load();
    while ((seen >> 2) < seq && !entry.last.compare_exchange_weak(seen, want)) {
    }
  }

  // Under the mutex, as every function below that takes no lock.
  bool hold_if_stalled(const std::shared_ptr<Task>& task) {
    if (task->link || task->folder->dev_epoch != epoch) return false;
    const auto found = stalls.find(task->folder->dev);
    if (found == stalls.end()) return false;
    task->where = Task::Where::held;
    task->held_on = task->folder->dev;
    found->second.held.push_back(task);
    return true;
  }

  void enqueue(const std::shared_ptr<Task>& task) {
    task->where = Task::Where::queued;
    queue.push_back(task);
  }

  void unstick(Helper& helper) {
    if (!helper.stuck) return;
    helper.stuck = false;
    ++free_helpers;
    if (!helper.stall_counted) return;
    helper.stall_counted = false;
    const auto found = stalls.find(helper.stall_dev);
    if (found == stalls.end()) return;
    if (--found->second.helpers > 0) return;
    // The device answers again: what waited for it is asked again, first in line.
    std::vector<std::shared_ptr<Task>> held = std::move(found->second.held);
    stalls.erase(found);
    for (auto it = held.rbegin(); it != held.rend(); ++it) {
      (*it)->where = Task::Where::queued;
      queue.push_front(*it);
    }
    work.notify_all();
  }

  // Marks the helpers in one check for at least `suspect` as stuck, and their devices stalled.
  void watch(Tick now, Tick suspect) {
    for (Helper& helper : helpers) {
      const Tick since = helper.since;
      if (helper.stuck || since == 0 || now - since < suspect) continue;
      helper.stuck = true;
      helper.stuck_since = since;
      --free_helpers;
      if (!helper.on_dev) continue;
      Stall& stall = stalls[helper.dev];
      if (stall.helpers++ == 0) stall.since = since;
      helper.stall_counted = true;
      helper.stall_dev = helper.dev;
    }
  }

  // The mount table changed: a folder may now be on another device, and a stuck check on a
  // mount no longer there. Every folder is opened anew, so what waits for a stalled device,
  // and what a stuck check holds, is asked again: a folder still on that device waits again
  // (the device stays stalled until its check answers), one now elsewhere is checked. While
  // half the helpers there may be are stuck, what they hold stays held: asking it again could
  // cost a helper each time the mount table changes.
  void remounted() {
    ++epoch;
    for (auto& [dev, stall] : stalls) {
      for (const std::shared_ptr<Task>& task : stall.held) enqueue(task);
      stall.held.clear();
    }
    if (helpers.size() - free_helpers >= kMostHelpers / 2) return;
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

  static void serve(const std::shared_ptr<State>& state, std::list<Helper>::iterator self) noexcept;
  static void run(const std::shared_ptr<State>& state, Helper& helper, Task& task,
                  std::unique_lock<std::mutex>& lock);
  // Ends one check: if it was counted stuck, it is no longer.
  static void checked(State& state, Helper& helper) {
    helper.since = 0;
    if (helper.stuck) {
      std::lock_guard hold(state.mutex);
      state.unstick(helper);
    }
  }
};

void FileChecks::State::run(const std::shared_ptr<State>& state, Helper& helper, Task& task,
                            std::unique_lock<std::mutex>& lock) {
  lock.unlock();
  if (task.link) {
    // A subtitle that is a link: followed on its own, since it may lead to any mount.
    const auto& [name, entry] = task.items.front();
    const std::string path = task.folder_text == "/" ? "/" + *name : task.folder_text + "/" + *name;
    helper.since = now_tick();
    struct stat st {};
    const bool file = ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    checked(*state, helper);
    store(*entry, task.seq, file ? Answer::file : Answer::not_file);
    lock.lock();
    return;
  }
  helper.since = now_tick();
  const int folder = ::open(task.folder_text.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  bool known = false;
  dev_t dev = 0;
  if (folder >= 0) {
    // The device alone: taken from what the system holds, without asking the mount's server.
    struct statx stx {};
    if (::statx(folder, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, 0, &stx) == 0) {
      known = true;
      dev = makedev(stx.stx_dev_major, stx.stx_dev_minor);
    }
  }
  checked(*state, helper);
  if (known) {
    lock.lock();
    task.folder->dev = dev;
    task.folder->dev_epoch = state->epoch;
    helper.on_dev = true;
    helper.dev = dev;
    const std::shared_ptr<Task> self = task.shared_from_this();
    if (state->hold_if_stalled(self)) {
      // Another helper is stuck on this device: this folder waits for it.
      helper.on_dev = false;
      helper.task = nullptr;
      task.helper = nullptr;
      ::close(folder);
      return;
    }
    lock.unlock();
  }
  for (const auto& [name, entry] : task.items) {
    if (state->closing) break;
    if (folder < 0) {
      store(*entry, task.seq, Answer::not_file);  // missing, not a folder, or not reachable
      continue;
    }
    helper.since = now_tick();
    struct stat st {};
    const int found = ::fstatat(folder, name->c_str(), &st, AT_SYMLINK_NOFOLLOW);
    checked(*state, helper);
    if (found == 0 && S_ISLNK(st.st_mode)) {
      lock.lock();
      auto link = std::make_shared<Task>();
      link->folder = task.folder;
      link->folder_text = task.folder_text;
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
      lock.unlock();
      continue;
    }
    store(*entry, task.seq, found == 0 && S_ISREG(st.st_mode) ? Answer::file : Answer::not_file);
  }
  if (folder >= 0) ::close(folder);
  lock.lock();
  helper.on_dev = false;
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
    if (state->hold_if_stalled(task)) continue;
    --state->idle_helpers;
    task->where = Task::Where::running;
    task->helper = &helper;
    helper.task = task;
    run(state, helper, *task, lock);
    state->unstick(helper);
    if (task->where == Task::Where::running) state->finish(*task);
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

std::vector<FileChecks::Answer> FileChecks::are_files(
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

  // Until every task is done, or what is left waits only on checks stuck for the whole bound.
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
      } else if (task->where == State::Task::Where::done) {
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
  std::vector<Answer> answers(count);
  for (std::size_t i = 0; i < count; ++i) {
    answers[i] = static_cast<Answer>(entries[i]->last.load() & 3);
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
