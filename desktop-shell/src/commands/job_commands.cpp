// The job and library commands: add, jobs, retry, cancel, forget, subtitles.

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <tessuro/engine.hpp>
#include <tessuro/errors.hpp>
#include <tessuro/filters.hpp>
#include <tessuro/job_queue.hpp>

#include "commands/command_bodies.hpp"
#include "commands/file_steps.hpp"
#include "commands/views.hpp"

namespace tessuro::shell {

namespace fs = std::filesystem;

namespace {

// The entries of one folder, one level, sorted by name bytes (they share the folder, so this
// is the order by components), each read of the listing a step of its own, so a slow share
// that answers each in time is listed whole. Entries that cannot be read are skipped; an
// unlistable folder gives none.
std::vector<fs::path> folder_entries(FileSteps& steps, const fs::path& folder) {
  std::vector<fs::path> entries;
  std::error_code ec;
  steps.begin(folder.native());
  fs::directory_iterator it(folder, ec);
  if (ec) return entries;
  for (const fs::directory_iterator end; it != end;) {
    entries.push_back(it->path());
    steps.begin(folder.native());
    it.increment(ec);
    if (ec || !steps.wanted()) break;
  }
  std::sort(entries.begin(), entries.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().native() < b.filename().native();
  });
  return entries;
}

// "1 other video was queued", "2 other videos were queued"
std::string others_queued(std::size_t count) {
  return count == 1 ? "1 other video was queued"
                    : fmt::format("{} other videos were queued", count);
}

}  // namespace

Answer add_command(CommandContext& context, const Arguments& args) {
  TESSURO_ARG(given, args.texts("paths"));
  // The file system would read such a text only up to the NUL: a different path.
  std::vector<std::string> paths;
  for (std::string& text : given) {
    if (text.find('\0') == std::string::npos) paths.push_back(std::move(text));
  }
  // Each given path, then each kept video, is a unit of its own: one that does not answer is
  // named, and those after it are still looked at. Shared with the helpers, which may outlive
  // this call; each unit writes only its own slot.
  auto kept = std::make_shared<std::vector<std::vector<fs::path>>>(paths.size());
  const auto shared_paths = std::make_shared<const std::vector<std::string>>(paths);
  std::vector<UnansweredUnit> silent = run_file_units(
      kFileBound, paths.size(), [kept, shared_paths](FileSteps& steps, std::size_t i) {
        const fs::path path((*shared_paths)[i]);
        std::vector<fs::path> videos;
        steps.begin(path.native());
        std::error_code ec;
        const fs::file_status status = fs::status(path, ec);
        if (!ec && fs::is_directory(status)) {
          for (fs::path& entry : folder_entries(steps, path)) {
            if (is_video_file(entry)) videos.push_back(std::move(entry));
          }
        } else if (is_video_file(path)) {
          videos.push_back(path);
        }
        if (steps.wanted()) (*kept)[i] = std::move(videos);
      });
  std::vector<std::string> unanswered;
  auto videos = std::make_shared<std::vector<fs::path>>();
  for (std::size_t i = 0, next = 0; i < paths.size(); ++i) {
    if (next < silent.size() && silent[next].unit == i) {
      unanswered.push_back(std::move(silent[next++].path));
      continue;
    }
    for (fs::path& video : (*kept)[i]) videos->push_back(std::move(video));
  }
  auto added = std::make_shared<std::atomic<std::size_t>>(0);
  for (UnansweredUnit& unit :
       run_file_units(kFileBound, videos->size(),
                      [engine = context.engine, videos, added](FileSteps&steps, std::size_t i) {
                        const fs::path& video = (*videos)[i];
                        steps.begin(video.native());
                        // The engine names a job by the video's real path, which asks the file
                        // system.
                        std::error_code ec;
                        fs::path real = fs::canonical(video, ec);
                        // Told the video did not answer, the person may drop it again: no job turns
                        // up late.
                        if (!steps.wanted()) return;
                        enqueue(*engine, ec ? video : real, false, false);
                        ++*added;
                      })) {
    unanswered.push_back(std::move(unit.path));
  }
  if (unanswered.empty()) return Answer::value(std::to_string(added->load()));
  // One line for each path not taken, then what was queued: the page names them all.
  std::string text;
  for (const std::string& path : unanswered) text += no_answer_text(path) + "\n";
  if (*added > 0) text += others_queued(*added) + "\n";
  text.pop_back();
  return Answer::error(std::move(text));
}

Answer jobs_command(CommandContext& context, const Arguments&) {
  auto list = nlohmann::ordered_json::array();
  for (Job& job : list_jobs(*context.engine))
    list.push_back(to_json_value(job_view(std::move(job))));
  return Answer::value(to_json_text(list));
}

Answer retry_command(CommandContext& context, const Arguments& args) {
  TESSURO_ARG(id, args.unsigned_integer("id"));
  TESSURO_ARG(replace, args.boolean("replace"));
  retry_job(*context.engine, id, replace);
  return Answer::null();
}

Answer cancel_command(CommandContext& context, const Arguments& args) {
  TESSURO_ARG(id, args.unsigned_integer("id"));
  cancel_job(*context.engine, id);
  return Answer::null();
}

Answer forget_command(CommandContext& context, const Arguments& args) {
  TESSURO_ARG(subtitle_id, args.text("subtitleId"));
  if (Status forgotten = forget_item(*context.engine, subtitle_id); !forgotten) {
    return Answer::error(display(forgotten.error()));
  }
  return Answer::null();
}

Answer subtitles_command(CommandContext& context, const Arguments&, const AnswerPart& part) {
  // The first part holds a view's rows and more, so they are drawn while the rest is made;
  // the others are small enough that the page reads each in a few milliseconds.
  constexpr std::size_t kFirstPartBytes = 16 << 10;
  constexpr std::size_t kPartBytes = 192 << 10;
  std::string text = "[";
  std::size_t bound = kFirstPartBytes;
  for (LibraryItem& item : list_library(*context.engine)) {
    if (text.size() >= bound) {
      text += ']';
      part(std::exchange(text, std::string(1, '[')));
      bound = kPartBytes;
    } else if (text.size() > 1) {
      text += ',';
    }
    text += to_json(subtitle_view(std::move(item)));
  }
  text += ']';
  return Answer::value(std::move(text));
}

}  // namespace tessuro::shell
