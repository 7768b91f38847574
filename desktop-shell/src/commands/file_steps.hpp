#pragma once
// Work on the user's files done on the file pool while the caller waits on each call only within
// a bound: a folder on a mount that stopped answering must hold neither the caller nor what is
// queued behind it. When a call does not answer in time its thread is left to end by itself,
// told that nobody waits any more.
//
// The file pool is the only place where the user's files are touched: at most kFileThreads
// threads, at most kThreadsPerMount of them on one mount at once (a thread stuck on a stalled
// mount counts there), each ending as soon as nothing is left to do.
//
// Threads: run_file_steps and FileUnits from any thread but the pool's; `work` runs on the pool
// and must own or share everything it touches, since it may outlive the call. The watcher is
// set once, before any file work, and is called on the waiting thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tessuro::shell {

// How long one call on a file may take before the person is told it did not answer; the same
// as the list's check of each subtitle file.
inline constexpr std::chrono::seconds kFileBound{2};
// A call on a file that takes longer than this is told to the watcher: the person sees what
// the action waits for.
inline constexpr std::chrono::milliseconds kSlowStep{300};
inline constexpr std::size_t kFileThreads = 16;
inline constexpr std::size_t kThreadsPerMount = 4;

// "<path> did not answer within 2 seconds"
std::string no_answer_text(const std::string& path);

// The mount point that holds `path`, from its text and the mount table as it is now, so asking
// never waits on a mount (an empty text for a path that is not absolute).
std::string mount_place(const std::string& path);

// The file pool's threads now.
std::size_t file_threads();

// Told `true` once an action has waited on `path` for longer than kSlowStep, and `false` once
// no action waits on it any more; an action that goes on waiting on it (a folder read by read)
// is not told again in between.
using FileWaitWatcher = std::function<void(const std::string& path, bool waiting)>;
void set_file_wait_watcher(FileWaitWatcher watcher);

class FileSteps {
 public:
  struct State;
  explicit FileSteps(std::shared_ptr<State> state) : state_(std::move(state)) {}

  // A call that may wait on `path` starts now: the caller gives up when it has not ended, that
  // is when no next step has begun and the work has not ended, within the bound. False when the
  // call must not be made: the caller gave up, or the mount of `path` had no room in the pool
  // within the bound. The work then returns at once.
  [[nodiscard]] bool begin(const std::string& path);
  // False once the caller gave up: the work should change nothing more.
  bool wanted() const;
  // Runs `hand_over`, which must not throw nor wait, unless the caller gave up, under the lock
  // it gives up under: what it hands over is then told as answered. The step in hand counts as
  // answered. False when the caller gave up.
  bool deliver(const std::function<void()>& hand_over);

 private:
  std::shared_ptr<State> state_;
};

// Runs `work`, which must not throw, on the file pool, charged first to the mount of `place`,
// and waits for it. Nothing once it ended; else the path of the step that did not end within
// `bound`. Throws std::system_error when no thread can start.
std::optional<std::string> run_file_steps(std::chrono::milliseconds bound, const std::string& place,
                                          std::function<void(FileSteps&)> work);

// Calls on files waited for side by side, each of its steps within the bound, by one caller.
class FileUnits {
 public:
  explicit FileUnits(std::chrono::milliseconds bound);
  // Gives up the units still open: nobody waits for them any more.
  ~FileUnits();
  FileUnits(const FileUnits&) = delete;
  FileUnits& operator=(const FileUnits&) = delete;

  // Starts `work` (which must not throw) on the file pool, charged first to the mount of
  // `place`; gives the unit's number. Throws std::system_error when no thread can start.
  std::size_t start(const std::string& place, std::function<void(FileSteps&)> work);

  // Waits until some unit made a step, delivered, ended or was given up, or until `until`.
  // A unit whose step has not ended within the bound is given up here.
  void wait(std::chrono::steady_clock::time_point until);

  // Neither ended nor given up.
  bool open(std::size_t unit) const;
  bool any_open() const;
  // Since when the unit has run: from when it got its thread, or, while it waits for one behind
  // others that move, from their last move.
  std::chrono::steady_clock::time_point running_since(std::size_t unit) const;
  // Given up: the path of its step that did not answer.
  std::optional<std::string> silent(std::size_t unit) const;

  struct Group;

 private:
  std::chrono::milliseconds bound_;
  std::shared_ptr<Group> group_;
  std::vector<std::shared_ptr<FileSteps::State>> units_;
  std::vector<std::string> told_;
  std::uint64_t seen_ = 0;  // the group's moves when wait last returned  // what the watcher was
                            // told each unit waits for
};

}  // namespace tessuro::shell
