#pragma once
// The file lines: one command line per mount that holds files the page acts on, so a call
// waiting on a mount that stopped answering holds only the calls on that mount; calls on one
// mount still run, and answer, in the order they were sent.
//
// Threads: post on the main thread (the dispatcher's); the tasks run on the lines. The lines
// are stopped through `lines()` at quit, after the last post.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "commands/command_worker.hpp"

namespace tessuro::shell {

class FileLines {
 public:
  // Runs `task` on the line of the mount that holds `path` (from its text alone: a path that is
  // not absolute goes to a line of its own), after the tasks handed to that line before it.
  // Throws std::system_error when a new line's thread cannot start.
  void post(const std::string& path, std::function<void()> task);

  std::vector<CommandWorker*> lines() const;

 private:
  std::map<std::string, std::unique_ptr<CommandWorker>> lines_;
};

}  // namespace tessuro::shell
