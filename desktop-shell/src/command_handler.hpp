#pragma once
// The handler behind the page's commands: the command layer's dispatch_command, given the
// engine, the opener and the clock. The automation build adds one probe command for the
// real-window tests.

#include <memory>

#include "engine_host.hpp"
#include "shell.hpp"

namespace tessuro::shell {

CommandHandler make_command_handler(EngineHost& engine, Opener& opener, MainWindow& window);

}  // namespace tessuro::shell
