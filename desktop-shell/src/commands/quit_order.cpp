/*
 * Turns the shell's command lines into a quit plan and carries it out. The engine's stop runs on a
 * helper thread while every line is told to stop. The settings line keeps its queued saves, and
 * the key, list and file lines drop theirs. Each is then awaited against the one shared deadline.
 */
#include "commands/quit_order.hpp"

#include <optional>
#include <utility>

#include <tessuro/helper_thread.hpp>

namespace tessuro::shell {

QuitParts quit_parts(const CommandLines& lines,
                     std::function<void(std::chrono::steady_clock::time_point)> engine_stop) {
  QuitParts parts;
  parts.engine = std::move(engine_stop);
  parts.files = lines.files;
  parts.dropping.push_back(lines.keys);
  parts.dropping.push_back(lines.list);
  parts.finishing = {lines.settings};
  return parts;
}

bool quit_within(const QuitParts& parts, std::chrono::steady_clock::time_point until) {
  // The engine first: cancelling the jobs in hand ends their children and uploads.
  std::optional<HelperRun> engine;
  if (parts.engine) engine.emplace([stop = parts.engine, until] { stop(until); });
  for (CommandWorker* line : parts.dropping) {
    if (line != nullptr) line->begin_stop(CommandWorker::Queued::Dropped);
  }
  for (CommandWorker* line : parts.finishing) {
    if (line != nullptr) line->begin_stop(CommandWorker::Queued::Finished);
  }
  if (parts.files != nullptr) parts.files->begin_stop();
  bool ended = true;
  for (const auto* lines : {&parts.finishing, &parts.dropping}) {
    for (CommandWorker* line : *lines) {
      // The wait comes before `&& ended`, so a line that overran does not skip the waits of the
      // lines after it.
      if (line != nullptr) ended = line->wait_stopped(until) && ended;
    }
  }
  if (parts.files != nullptr) ended = parts.files->wait_stopped(until) && ended;
  if (engine) ended = engine->wait_until(until) && ended;
  return ended;
}

}  // namespace tessuro::shell
