// The job and library commands: add, jobs, retry, cancel, forget, subtitles.

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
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
// is the order by components). Entries that cannot be read are skipped; an unlistable folder
// gives none.
std::vector<fs::path> folder_entries(const fs::path& folder) {
  std::vector<fs::path> entries;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return entries;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    entries.push_back(it->path());
  }
  std::sort(entries.begin(), entries.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().native() < b.filename().native();
  });
  return entries;
}

}  // namespace

Answer add_command(CommandContext& context, const Arguments& args) {
  TESSURO_ARG(paths, args.texts("paths"));
  // Shared with the helper, which may outlive this call.
  auto added = std::make_shared<std::atomic<std::size_t>>(0);
  const std::optional<std::string> silent =
      run_file_steps(kFileBound, [engine = context.engine, paths, added](FileSteps& steps) {
        for (const std::string& text : paths) {
          // The file system would read such a text only up to the NUL: a different path.
          if (text.find('\0') != std::string::npos) continue;
          const fs::path path(text);
          std::vector<fs::path> kept;
          steps.begin(text);
          std::error_code ec;
          const fs::file_status status = fs::status(path, ec);
          if (!ec && fs::is_directory(status)) {
            for (fs::path& entry : folder_entries(path)) {
              if (is_video_file(entry)) kept.push_back(std::move(entry));
            }
          } else if (is_video_file(path)) {
            kept.push_back(path);
          }
          for (const fs::path& video : kept) {
            // Told the drop did not answer, the person may drop it again: no job turns up late.
            if (!steps.wanted()) return;
            steps.begin(video.native());
            enqueue(*engine, video, false, false);
            ++*added;
          }
        }
      });
  // The videos before the one that did not answer are queued; those after it are not looked at.
  if (silent) return Answer::error(no_answer_text(*silent));
  return Answer::value(std::to_string(added->load()));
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

Answer subtitles_command(CommandContext& context, const Arguments&) {
  auto list = nlohmann::ordered_json::array();
  for (LibraryItem& item : list_library(*context.engine)) {
    list.push_back(to_json_value(subtitle_view(std::move(item))));
  }
  return Answer::value(to_json_text(list));
}

}  // namespace tessuro::shell
