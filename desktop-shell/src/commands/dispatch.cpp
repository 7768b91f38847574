#include "commands/dispatch.hpp"

#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "commands/command_bodies.hpp"

namespace tessuro::shell {

namespace {

// Where a command runs. Each line runs its tasks in the order they were handed over, on a
// thread of its own, so neither a silent key store nor a stalled mount holds the main thread
// or the other line.
enum class Runs {
  Now,
  // Reads what a save writes, or starts a job that reads it: held until the saves sent before
  // it have ended, so it sees them.
  AfterSaves,
  // May wait on the key store.
  KeyLine,
  // Reads the settings and may wait on the key store: held as AfterSaves, then on the key line
  // behind the key changes sent before it, so it sees both (and perhaps key changes sent after
  // it, never fewer).
  KeyLineAfterSaves,
  // A settings save, on a line of its own: a key change waiting for the keychain must not
  // hold it, nor what waits for it.
  Save,
  // The list, which checks each subtitle file: a line of its own, so that actions on files
  // that do not answer, each waited for within its bound, never pile up in front of it.
  ListLine,
};

struct Command {
  std::string_view name;
  CommandBody body;
  Runs runs;
  // Waits on files in the user's folders: once its turn has come it runs on the file line of
  // the mounts that hold the files under these keys, which gives each call on a file a bound.
  std::array<std::string_view, 2> file_keys = {};
  // Waits on files, on a line of its own.
  bool files_apart = false;
  // In place of `body`: a command whose list answer may come in parts.
  PartedBody parted = nullptr;
};

constexpr std::array<Command, 15> kCommands = {{
    // Its paths are waited for side by side: a stalled one holds no other call.
    {"add", add_command, Runs::AfterSaves, {}, true},
    {"jobs", jobs_command, Runs::Now},
    {"retry", retry_command, Runs::AfterSaves},
    {"cancel", cancel_command, Runs::Now},
    {"forget", forget_command, Runs::Now},
    // Checks that each subtitle file is still there.
    {"subtitles", nullptr, Runs::ListLine, {}, false, subtitles_command},
    {"providers", providers_command, Runs::KeyLine},
    {"readiness", readiness_command, Runs::KeyLineAfterSaves},
    {"settings", settings_command, Runs::AfterSaves},
    {"save_settings", save_settings_command, Runs::Save},
    {"set_key", set_key_command, Runs::KeyLine},
    {"watched_folders", watched_folders_command, Runs::AfterSaves},
    {"set_watched_folders", set_watched_folders_command, Runs::Save},
    {"open_url", open_url_command, Runs::Now},
    // By source and target: a copy waiting on either holds no call on another mount.
    {"save_copy", save_copy_command, Runs::Now, {"from", "to"}},
}};

constexpr std::string_view kCheckForUpdate = "check_for_update";
// Check the file on the file line, then ask the opener from the main thread.
constexpr std::string_view kReveal = "reveal";
constexpr std::string_view kOpenFile = "open_file";

// Nothing thrown in a body may cross the bridge: it becomes an error answer.
Answer guarded(const std::function<Answer()>& body) noexcept {
  try {
    return body();
  } catch (const std::exception& e) {
    return Answer::error(std::string("Tessuro hit an internal error: ") + e.what());
  } catch (...) {
    return Answer::error("Tessuro hit an internal error");
  }
}

Answer run_body(const Command& command, CommandContext& context, const nlohmann::json& args,
                Responder& responder) {
  return guarded([&] {
    if (command.parted != nullptr) {
      return command.parted(context, Arguments(command.name, args),
                            [&responder](std::string json) { responder.part(std::move(json)); });
    }
    return command.body(context, Arguments(command.name, args));
  });
}

void answer_with(Responder& responder, const Answer& answer) {
  if (answer.ok) {
    responder.succeed(answer.text);
  } else {
    responder.fail(answer.text);
  }
}

// The file the call names under `key`; empty when it names none (its arguments are then
// refused on the line).
std::string file_under(const nlohmann::json& args, std::string_view key) {
  if (!args.is_object()) return {};
  const auto found = args.find(key);
  if (found == args.end() || !found->is_string()) return {};
  return found->get<std::string>();
}

// Every text the call names under `key`, one or a list.
std::vector<std::string> texts_under(const nlohmann::json& args, std::string_view key) {
  std::vector<std::string> texts;
  if (!args.is_object()) return texts;
  const auto found = args.find(key);
  if (found == args.end()) return texts;
  for (const nlohmann::json& value : found->is_array() ? *found : nlohmann::json::array({*found})) {
    if (value.is_string()) texts.push_back(value.get<std::string>());
  }
  return texts;
}

// Runs `task`, which answers `responder`, on the file line of `paths`.
void run_on_files(CommandContext& context, const std::vector<std::string>& paths,
                  const std::shared_ptr<Responder>& responder, std::function<void()> task) {
  if (!context.file_line) {
    task();
    return;
  }
  try {
    context.file_line(paths, std::move(task));
  } catch (const std::system_error& e) {
    // Never on the main thread, where a stalled file would freeze the window.
    responder->fail(std::string("Tessuro could not start a thread for this action: ") + e.what());
  }
}

void run_on(const std::function<void(std::function<void()>)>& line, std::function<void()> task) {
  if (line) {
    line(std::move(task));
  } else {
    task();
  }
}

// Main thread: the saves up to `number` have ended; what was held behind them runs now.
void saves_ended(CommandContext& context, std::uint64_t number) {
  SavesInOrder& saves = context.saves;
  saves.ended = number;
  while (!saves.held.empty() && saves.held.front().after <= saves.ended) {
    const std::function<void()> task = std::move(saves.held.front().task);
    saves.held.pop_front();
    task();
  }
}

// Main thread: runs `task` now, or once the saves sent so far have ended.
void after_saves(CommandContext& context, std::function<void()> task) {
  SavesInOrder& saves = context.saves;
  if (saves.ended == saves.sent) {
    task();
  } else {
    saves.held.push_back({saves.sent, std::move(task)});
  }
}

void run_command(CommandContext& context, const Command& command, const nlohmann::json& args,
                 std::unique_ptr<Responder> responder) {
  // std::function needs a copyable callable.
  std::shared_ptr<Responder> shared(std::move(responder));
  // A drop is held until its answer: one that a quit meets unanswered (waiting on a share that
  // stopped answering, or queued behind one) is kept for the next start.
  const std::uint64_t held = command.name == "add" && context.held_drops != nullptr
                                 ? context.held_drops->hold(texts_under(args, "paths"))
                                 : 0;
  std::function<void()> answer = [&context, &command, args, shared, held]() noexcept {
    const Answer answered = run_body(command, context, args, *shared);
    if (held != 0) context.held_drops->let_go(held);
    answer_with(*shared, answered);
  };
  if (!command.file_keys[0].empty() || command.files_apart) {
    std::vector<std::string> paths;
    for (std::string_view key : command.file_keys) {
      if (!key.empty()) paths.push_back(file_under(args, key));
    }
    answer = [&context, paths = std::move(paths), shared, body = std::move(answer)]() noexcept {
      run_on_files(context, paths, shared, body);
    };
  }
  switch (command.runs) {
    case Runs::Now:
      answer();
      return;
    case Runs::AfterSaves:
      after_saves(context, std::move(answer));
      return;
    case Runs::KeyLine:
      run_on(context.key_line, std::move(answer));
      return;
    case Runs::KeyLineAfterSaves:
      after_saves(context, [&context, answer = std::move(answer)]() noexcept {
        run_on(context.key_line, answer);
      });
      return;
    case Runs::Save: {
      const std::uint64_t number = ++context.saves.sent;
      run_on(context.settings_line, [&context, answer = std::move(answer), number]() noexcept {
        answer();
        run_on(context.on_main, [&context, number]() noexcept { saves_ended(context, number); });
      });
      return;
    }
    case Runs::ListLine:
      run_on(context.list_line, std::move(answer));
      return;
  }
}

// The check runs on the file line and gives the path to hand the opener; `open` asks the
// opener from the main thread and answers through `done`.
using CheckBody = Answer (*)(const Arguments&, std::string& path);
using OpenStep = void (*)(Opener&, const std::string& path, const Opener::Done& done);

void start_checked_open(CommandContext& context, std::string_view name, CheckBody check,
                        OpenStep open, const nlohmann::json& args,
                        std::unique_ptr<Responder> responder) {
  std::shared_ptr<Responder> shared(std::move(responder));
  auto task = [&context, name, check, open, args, shared]() noexcept {
    std::string path;
    const Answer checked = guarded([&] { return check(Arguments(name, args), path); });
    if (!checked.ok) {
      shared->fail(checked.text);
      return;
    }
    run_on(context.on_main, [&context, open, path, shared]() noexcept {
      const Answer asked = guarded([&] {
        open(context.opener, path, [shared](std::optional<std::string> failure) {
          if (failure) {
            shared->fail(std::move(*failure));
          } else {
            shared->succeed("null");
          }
        });
        return Answer::null();
      });
      if (!asked.ok) shared->fail(asked.text);
    });
  };
  run_on_files(context, {file_under(args, "path")}, shared, std::move(task));
}

void reveal_path(Opener& opener, const std::string& path, const Opener::Done& done) {
  opener.reveal(path, done);
}

void open_path(Opener& opener, const std::string& path, const Opener::Done& done) {
  done(opener.open_path(path));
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
  if (name == kCheckForUpdate || name == kReveal || name == kOpenFile) return true;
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
    start_checked_open(context, kReveal, reveal_check, reveal_path, args, std::move(responder));
    return true;
  }
  if (name == kOpenFile) {
    start_checked_open(context, kOpenFile, open_file_check, open_path, args, std::move(responder));
    return true;
  }
  for (const Command& command : kCommands) {
    if (command.name != name) continue;
    run_command(context, command, args, std::move(responder));
    return true;
  }
  return false;
}

}  // namespace tessuro::shell
