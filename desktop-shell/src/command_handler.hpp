#pragma once
// The handler behind the page's commands: the command layer's dispatch_command, given the
// engine, the opener and the clock. The automation build adds one probe command for the
// real-window tests.

#include <memory>

#include "commands/command_worker.hpp"
#include "commands/file_lines.hpp"
#include "commands/held_drops.hpp"
#include "engine_host.hpp"
#include "main_window.hpp"
#include "web_view.hpp"

namespace tessuro::shell {

// `key_line` runs the commands that may wait on the key store, `file_lines` those that act on
// the user's files (a line per mount), `list_line` the list, `settings_line` the settings saves,
// each in order; none: they run on the main thread, but for the file commands, which need their
// lines. `held_drops` holds each drop until its answer.
CommandHandler make_command_handler(EngineHost& engine, Opener& opener, MainWindow& window,
                                    CommandWorker* key_line, FileLines* file_lines,
                                    CommandWorker* list_line, CommandWorker* settings_line,
                                    HeldDrops* held_drops);

}  // namespace tessuro::shell
