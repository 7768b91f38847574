#pragma once
// The one handler behind the page's command bridge: selects one of the eighteen commands by
// its exact name, reads its arguments by key, runs it and answers through the Responder.
//
// Threads: dispatch_command runs on the main thread, one call at a time. The commands that
// may wait on something outside the process run on one of four lines and answer from there,
// in the order they were sent: the key line for what may wait on the key store (providers,
// readiness, set_key), the settings line for the settings saves, the file lines for what acts
// on files in the user's folders (save_copy, and the checks of open_file and reveal: one line
// per mount, or pair of mounts for a copy, so a mount that stopped answering holds only the
// calls on it; add on a line of its own, since it waits for all its paths side by side; each
// call on a file waited for at most kFileBound), the list line for subtitles. No line holds
// another, so a key change waiting for the keychain holds no settings save, and a drop of local
// videos waits for no stalled share. add runs on its file line once the saves sent before it
// have ended, as do retry, settings and watched_folders, which then run on the main thread;
// readiness goes to the key line then, behind the key changes sent before it; the other
// commands answer before dispatch_command returns. check_for_update hands its responder to a
// thread of its own (through `spawn`).

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include <tessuro/engine.hpp>

#include "commands/held_drops.hpp"
#include "commands/platform.hpp"
#include "commands/update_check.hpp"

namespace tessuro::shell {

// The settings saves sent and ended, and the commands held until the saves sent before them
// have ended. Main thread only.
struct SavesInOrder {
  struct Held {
    std::uint64_t after = 0;  // the number of saves that must have ended
    std::function<void()> task;
  };
  std::uint64_t sent = 0;
  std::uint64_t ended = 0;
  std::deque<Held> held;
};

struct CommandContext {
  std::shared_ptr<Engine> engine;
  Opener& opener;
  Clock& clock;
  UpdateCheckSettings update = build_update_settings();
  // Starts background work (the update check) off the main thread. None: a detached thread
  // of its own, never joined, since a feed that never answers must not hold up anything.
  std::function<void(std::function<void()>)> spawn;
  // Run a task on the key line, the list line or the settings line, after the tasks handed to
  // that line before it. None: at once, on the calling thread.
  std::function<void(std::function<void()>)> key_line;
  // The same on the file line of the mounts that hold `paths`, the call's files (none: a line
  // of its own). May throw std::system_error when no thread can run it.
  std::function<void(const std::vector<std::string>& paths, std::function<void()>)> file_line;
  std::function<void(std::function<void()>)> list_line;
  std::function<void(std::function<void()>)> settings_line;
  // Runs a task on the main thread (the file manager is asked from there, and the end of a
  // save is told there). None: at once.
  std::function<void(std::function<void()>)> on_main;
  SavesInOrder saves;
  // Each add from its dispatch until its answer; none: nothing is kept at quit.
  HeldDrops* held_drops = nullptr;
};

// Whether `name` is exactly one of the eighteen command names, so the shell can refuse any
// other name with its own not-found text before it hands the call over.
bool is_command_name(std::string_view name);

// False when `name` is none of the eighteen commands: the responder is dropped unanswered and
// the shell refuses the call itself. True when the call was answered or handed on to answer.
bool dispatch_command(CommandContext& context, std::string_view name, const nlohmann::json& args,
                      std::unique_ptr<Responder> responder);

}  // namespace tessuro::shell
