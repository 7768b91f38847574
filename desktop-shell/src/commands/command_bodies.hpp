#pragma once
// The bodies of the page commands, each reading its own arguments and returning its answer.
// Internal to the command layer: the dispatcher is the only caller, on the main thread or on
// a command line (see dispatch.hpp).

#include <functional>
#include <string>

#include "commands/arguments.hpp"
#include "commands/dispatch.hpp"

namespace tessuro::shell {

// What a command answers: the JSON text of a success value, or the display text of a failure.
struct Answer {
  bool ok = true;
  std::string text = "null";

  static Answer value(std::string json) { return {true, std::move(json)}; }
  static Answer null() { return {}; }
  static Answer error(std::string text) { return {false, std::move(text)}; }
};

using CommandBody = Answer (*)(CommandContext&, const Arguments&);
// Sends a part of a list answer ahead of it (Responder::part).
using AnswerPart = std::function<void(std::string json)>;
// A command whose list answer may come in parts: each sent as it is made, the rest answered.
using PartedBody = Answer (*)(CommandContext&, const Arguments&, const AnswerPart&);

// Jobs and library.
Answer add_command(CommandContext&, const Arguments&);
Answer jobs_command(CommandContext&, const Arguments&);
Answer retry_command(CommandContext&, const Arguments&);
Answer cancel_command(CommandContext&, const Arguments&);
Answer forget_command(CommandContext&, const Arguments&);
// A long list comes in parts: a short first one, so the first rows need not wait for the rest.
Answer subtitles_command(CommandContext&, const Arguments&, const AnswerPart&);

// Settings, keys and watched folders.
Answer settings_command(CommandContext&, const Arguments&);
Answer save_settings_command(CommandContext&, const Arguments&);
Answer set_key_command(CommandContext&, const Arguments&);
Answer watched_folders_command(CommandContext&, const Arguments&);
Answer set_watched_folders_command(CommandContext&, const Arguments&);

// Providers and readiness.
Answer providers_command(CommandContext&, const Arguments&);
Answer readiness_command(CommandContext&, const Arguments&);

// Files and links.
// reveal's checks before the file manager is asked; on success `path` is the absolute path to
// show.
Answer reveal_check(const Arguments&, std::string& path);
// open_file's check before the opener is asked; on success `path` is the path to open.
Answer open_file_check(const Arguments&, std::string& path);
Answer open_url_command(CommandContext&, const Arguments&);
Answer save_copy_command(CommandContext&, const Arguments&);

}  // namespace tessuro::shell
