#pragma once
// The file lines: the commands that act on files in the user's folders, each on the line of the
// mounts that hold its files, so a call waiting on a mount that stopped answering holds only the
// calls on that mount; calls on one line still run, and answer, in the order they were sent.
// The lines share a few threads (a line with nothing to do holds none), and each call waits on
// a file only within a bound, so no line holds its thread for long.
//
// Threads: post from the main thread (the dispatcher's); the tasks run on the lines' threads.
// Stopped at quit, after the last post.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "commands/place_pool.hpp"

namespace tessuro::shell {

// At most this many commands on files run at once, each on a line of its own.
inline constexpr std::size_t kFileLineThreads = 8;

// The line of the mounts that hold `paths`, from their text alone (a path that is not
// absolute has a place of its own); no path: a line of its own, behind nothing.
std::string line_of(const std::vector<std::string>& paths);

class FileLines {
 public:
  FileLines() : pool_(kFileLineThreads, 1) {}

  // Runs `task` on the line of `paths` (see line_of), after the tasks handed to that line
  // before it. Throws std::system_error when no thread can start to run it.
  void post(const std::vector<std::string>& paths, std::function<void()> task);

  // Quitting: the queued calls are dropped (they would answer a page that is going), then the
  // ones in hand are waited for until `until`; true when none runs any more.
  void begin_stop() { pool_.begin_stop(); }
  bool wait_stopped(std::chrono::steady_clock::time_point until) {
    return pool_.wait_stopped(until);
  }

  std::size_t threads() const { return pool_.threads(); }

 private:
  PlacePool pool_;
};

}  // namespace tessuro::shell
