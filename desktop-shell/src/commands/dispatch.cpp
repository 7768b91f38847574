#include "commands/dispatch.hpp"

#include <array>
#include <exception>
#include <thread>
#include <utility>

#include "commands/command_bodies.hpp"

namespace tessuro::shell {

namespace {

// Where a command runs: at once on the main thread, or on the command worker because it may
// wait on the key store or on a stalled mount.
enum class Runs { Now, InOrder };

struct Command {
  std::string_view name;
  CommandBody body;
  Runs runs;
};

constexpr std::array<Command, 16> kCommands = {{
    {"add", add_command, Runs::Now},
    {"jobs", jobs_command, Runs::Now},
    {"retry", retry_command, Runs::Now},
    {"cancel", cancel_command, Runs::Now},
    {"forget", forget_command, Runs::Now},
    // Checks that each subtitle file is still there.
    {"subtitles", subtitles_command, Runs::InOrder},
    {"providers", providers_command, Runs::InOrder},
    {"readiness", readiness_command, Runs::InOrder},
    {"settings", settings_command, Runs::Now},
    // Both saves restart the watch service, which looks into the watched folders.
    {"save_settings", save_settings_command, Runs::InOrder},
    {"set_key", set_key_command, Runs::InOrder},
    {"watched_folders", watched_folders_command, Runs::Now},
    {"set_watched_folders", set_watched_folders_command, Runs::InOrder},
    {"open_file", open_file_command, Runs::Now},
    {"open_url", open_url_command, Runs::Now},
    {"save_copy", save_copy_command, Runs::Now},
}};

constexpr std::string_view kCheckForUpdate = "check_for_update";
// Checks the file on the command worker, then asks the file manager from the main thread.
constexpr std::string_view kReveal = "reveal";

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

void answer_with(Responder& responder, const Answer& answer) {
  if (answer.ok) {
    responder.succeed(answer.text);
  } else {
    responder.fail(answer.text);
  }
}

void run_in_order(CommandContext& context, std::function<void()> task) {
  if (context.in_order) {
    context.in_order(std::move(task));
  } else {
    task();
  }
}

void run_on_main(CommandContext& context, std::function<void()> task) {
  if (context.on_main) {
    context.on_main(std::move(task));
  } else {
    task();
  }
}

void run_command_in_order(CommandContext& context, const Command& command,
                          const nlohmann::json& args, std::unique_ptr<Responder> responder) {
  // std::function needs a copyable callable.
  std::shared_ptr<Responder> shared(std::move(responder));
  run_in_order(context, [&context, &command, args, shared]() noexcept {
    answer_with(*shared, run_body(command.body, context, Arguments(command.name, args)));
  });
}

Answer run_reveal_check(const Arguments& args, std::string& path) noexcept {
  try {
    return reveal_check(args, path);
  } catch (const std::exception& e) {
    return Answer::error(std::string("Tessuro hit an internal error: ") + e.what());
  } catch (...) {
    return Answer::error("Tessuro hit an internal error");
  }
}

void start_reveal(CommandContext& context, const nlohmann::json& args,
                  std::unique_ptr<Responder> responder) {
  std::shared_ptr<Responder> shared(std::move(responder));
  run_in_order(context, [&context, args, shared]() noexcept {
    std::string path;
    const Answer checked = run_reveal_check(Arguments(kReveal, args), path);
    if (!checked.ok) {
      shared->fail(checked.text);
      return;
    }
    run_on_main(context, [&context, path, shared]() noexcept {
      try {
        context.opener.reveal(path, [shared](std::optional<std::string> failure) {
          if (failure) {
            shared->fail(std::move(*failure));
          } else {
            shared->succeed("null");
          }
        });
      } catch (...) {
        shared->fail("Tessuro hit an internal error");
      }
    });
  });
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
  if (name == kCheckForUpdate || name == kReveal) return true;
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
  if (name == kReveal) {
    start_reveal(context, args, std::move(responder));
    return true;
  }
  for (const Command& command : kCommands) {
    if (command.name != name) continue;
    if (command.runs == Runs::InOrder) {
      run_command_in_order(context, command, args, std::move(responder));
    } else {
      answer_with(*responder, run_body(command.body, context, Arguments(command.name, args)));
    }
    return true;
  }
  return false;
}

}  // namespace tessuro::shell
