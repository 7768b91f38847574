#include "commands/dispatch.hpp"

#include <array>
#include <exception>
#include <thread>
#include <utility>

#include "commands/command_bodies.hpp"

namespace tessuro::shell {

namespace {

struct Command {
  std::string_view name;
  CommandBody body;
};

constexpr std::array<Command, 17> kCommands = {{
    {"add", add_command},
    {"jobs", jobs_command},
    {"retry", retry_command},
    {"cancel", cancel_command},
    {"forget", forget_command},
    {"subtitles", subtitles_command},
    {"providers", providers_command},
    {"readiness", readiness_command},
    {"settings", settings_command},
    {"save_settings", save_settings_command},
    {"set_key", set_key_command},
    {"watched_folders", watched_folders_command},
    {"set_watched_folders", set_watched_folders_command},
    {"reveal", reveal_command},
    {"open_file", open_file_command},
    {"open_url", open_url_command},
    {"save_copy", save_copy_command},
}};

constexpr std::string_view kCheckForUpdate = "check_for_update";

// Nothing thrown in a body may cross the bridge: it becomes an error answer.
Answer run_body(CommandBody body, CommandContext& context, const Arguments& args) noexcept {
  try {
    return body(context, args);
  } catch (const std::exception& e) {
    return Answer::error(std::string("Tessuro hit an internal error: ") + e.what());
  } catch (...) {
    return Answer::error("Tessuro hit an internal error");
  }
}

void start_update_check(CommandContext& context, std::unique_ptr<Responder> responder) {
  prepare_update_check();
  // std::function needs a copyable callable.
  std::shared_ptr<Responder> shared(std::move(responder));
  auto task = [settings = context.update, shared]() noexcept {
    std::string answer = "null";
    try {
      answer = update_answer(check_for_update(settings));
    } catch (...) {
      // The check never answers with an error: any failure means no newer release.
    }
    shared->succeed(std::move(answer));
  };
  try {
    if (context.spawn) {
      context.spawn(std::move(task));
    } else {
      std::thread(std::move(task)).detach();
    }
  } catch (...) {
    // No thread to run it: no newer release can be told.
    shared->succeed("null");
  }
}

}  // namespace

bool is_command_name(std::string_view name) {
  if (name == kCheckForUpdate) return true;
  for (const Command& command : kCommands) {
    if (command.name == name) return true;
  }
  return false;
}

bool dispatch_command(CommandContext& context, std::string_view name, const nlohmann::json& args,
                      std::unique_ptr<Responder> responder) {
  if (name == kCheckForUpdate) {
    start_update_check(context, std::move(responder));
    return true;
  }
  for (const Command& command : kCommands) {
    if (command.name != name) continue;
    const Answer answer = run_body(command.body, context, Arguments(command.name, args));
    if (answer.ok) {
      responder->succeed(answer.text);
    } else {
      responder->fail(answer.text);
    }
    return true;
  }
  return false;
}

}  // namespace tessuro::shell
