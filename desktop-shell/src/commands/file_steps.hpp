#pragma once
// Work on the user's files done on a helper thread while the caller waits on each call only
// within a bound: a folder on a mount that stopped answering must hold neither the caller nor
// what is queued behind it. When a call does not answer in time the helper is left to end by
// itself, told that nobody waits any more.
//
// Threads: run_file_steps and run_file_units from any thread; `work` runs on a helper of its own
// and must own or share everything it touches, since it may outlive the call. The watcher is
// set once, before any file work, and is called on the waiting thread.

#include <chrono>
#include <cstddef>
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

// "<path> did not answer within 2 seconds"
std::string no_answer_text(const std::string& path);

// Told `true` when a call on `path` has taken longer than kSlowStep, and `false` once it ended
// or was given up.
using FileWaitWatcher = std::function<void(const std::string& path, bool waiting)>;
void set_file_wait_watcher(FileWaitWatcher watcher);

class FileSteps {
 public:
  struct State;
  explicit FileSteps(std::shared_ptr<State> state) : state_(std::move(state)) {}

  // A call that may wait on `path` starts now: the caller gives up when it has not ended, that
  // is when no next step has begun and the work has not ended, within the bound.
  void begin(const std::string& path);
  // False once the caller gave up: the work should change nothing more.
  bool wanted() const;

 private:
  std::shared_ptr<State> state_;
};

// Runs `work`, which must not throw, and waits for it. Nothing once it ended; else the path of
// the step that did not end within `bound`. Throws std::system_error when no thread can start.
std::optional<std::string> run_file_steps(std::chrono::milliseconds bound,
                                          std::function<void(FileSteps&)> work);

// A unit given up, and the path of its step that did not answer.
struct UnansweredUnit {
  std::size_t unit = 0;
  std::string path;
};

// Runs unit(steps, 0) up to unit(steps, count - 1) in order, each step of each waited for
// within `bound`. A unit whose step does not answer is given up, and the units after it go on
// on a new helper. Gives the units given up, in order. Throws as run_file_steps.
std::vector<UnansweredUnit> run_file_units(std::chrono::milliseconds bound, std::size_t count,
                                           std::function<void(FileSteps&, std::size_t unit)> unit);

}  // namespace tessuro::shell
