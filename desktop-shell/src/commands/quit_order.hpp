#pragma once
// Quitting the shell: the engine's stop and the command lines' stops all begin at once and share
// one deadline, so that a line whose task waits (a key save at a keychain prompt) leaves the
// engine its time, and the settings saves the page sent are still written.
//
// Threads: the main thread, once, after the main loop has ended.

#include <chrono>
#include <functional>
#include <vector>

#include "commands/command_worker.hpp"
#include "commands/file_lines.hpp"

namespace tessuro::shell {

struct QuitParts {
  // Stops the engine, waiting for it no later than the time point it is given. Run on a
  // thread of its own, so it must own or share what it touches.
  std::function<void(std::chrono::steady_clock::time_point)> engine;
  // Lines whose queued commands are dropped: they only read, or change a key, and would
  // answer a page that is going.
  std::vector<CommandWorker*> dropping;
  // Lines whose queued commands still run: the settings saves.
  std::vector<CommandWorker*> finishing;
  // The file lines, whose queued commands are dropped.
  FileLines* files = nullptr;
};

// The shell's command lines; a null one is missing (its commands run on the main thread).
struct CommandLines {
  CommandWorker* keys = nullptr;
  FileLines* files = nullptr;
  CommandWorker* list = nullptr;
  CommandWorker* settings = nullptr;
};

// The quit of `lines` and of the engine (`engine_stop`, as QuitParts::engine): which lines drop
// their queued commands and which still finish them.
QuitParts quit_parts(const CommandLines& lines,
                     std::function<void(std::chrono::steady_clock::time_point)> engine_stop);

// True when everything ended by `until`; what did not is left to the process's end. Null
// members are skipped.
bool quit_within(const QuitParts& parts, std::chrono::steady_clock::time_point until);

}  // namespace tessuro::shell
