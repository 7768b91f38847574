#pragma once
// The handler behind the page's commands. Until the command layer is linked in, only the
// automation build's probe command exists; every other name is refused.

#include "engine_host.hpp"
#include "shell.hpp"

namespace tessuro::shell {

CommandHandler make_command_handler(EngineHost& engine, Opener& opener, MainWindow& window);

}  // namespace tessuro::shell
