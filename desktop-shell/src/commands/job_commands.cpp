// The job and library commands: add, jobs, retry, cancel, forget, subtitles.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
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

// The video entries of one folder, one level, sorted by name bytes (they share the folder, so
// this is the order by components), each read of the listing a step of its own, so a slow share
// that answers each in time is listed whole. Entries that cannot be read are skipped; an
// unlistable folder gives none. Nothing once the caller gave up.
std::optional<std::vector<fs::path>> folder_videos(FileSteps& steps, const fs::path& folder) {
  std::vector<fs::path> entries;
  std::error_code ec;
  if (!steps.begin(folder.native())) return std::nullopt;
  fs::directory_iterator it(folder, ec);
  if (ec) return entries;
  for (const fs::directory_iterator end; it != end;) {
    if (is_video_file(it->path())) entries.push_back(it->path());
    if (!steps.begin(folder.native())) return std::nullopt;
    it.increment(ec);
    if (ec) break;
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

// What one path of a drop turned out to be, handed over as the unit that looked ends.
struct Found {
  std::optional<fs::path> video;  // its real path, or the path as given when it has none
  std::vector<fs::path> entries;  // of a folder: its videos, in name order
};

// The engine names a job by the video's real path, which asks the file system: a step too.
void resolve_video(FileSteps& steps, const fs::path& video, Found& found) {
  if (!steps.begin(video.native())) return;
  std::error_code ec;
  fs::path real = fs::canonical(video, ec);
  (void)steps.deliver([&] {
    if (ec) {
      found.video = video;
    } else {
      found.video = std::move(real);
    }
  });
}

void look_at(FileSteps& steps, const fs::path& path, Found& found) {
  if (!steps.begin(path.native())) return;
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (!ec && fs::is_directory(status)) {
    std::optional<std::vector<fs::path>> videos = folder_videos(steps, path);
    if (videos) (void)steps.deliver([&] { found.entries = std::move(*videos); });
  } else if (is_video_file(path)) {
    resolve_video(steps, path, found);
  } else {
    (void)steps.deliver([] {});
  }
}

// One path of the drop in the drop's order: a path as dropped, or a video of a dropped folder.
struct Slot {
  std::size_t unit = 0;
  std::string path;
  bool done = false;
  std::optional<std::string> silent;  // the path of its step that did not answer
};

}  // namespace

Answer add_command(CommandContext& context, const Arguments& args) {
  TESSURO_ARG(given, args.texts("paths"));
  // The file system would read such a text only up to the NUL: a different path.
  std::vector<std::string> paths;
  for (std::string& text : given) {
    if (text.find('\0') == std::string::npos) paths.push_back(std::move(text));
  }
  // Every path is looked at at once, side by side, each step within the bound, so the paths
  // that do not answer are waited for together and the others are queued as they answer: in
  // the drop's order (a folder's videos in name order), but a path that waits longer than a
  // moment no longer holds those after it.
  FileUnits units(kFileBound);
  std::vector<std::shared_ptr<Found>> found;
  std::vector<Slot> slots;
  const auto start = [&](const fs::path& path, bool video) {
    auto into = std::make_shared<Found>();
    found.push_back(into);
    return units.start(path.native(), [path, video, into](FileSteps& steps) {
      if (video) {
        resolve_video(steps, path, *into);
      } else {
        look_at(steps, path, *into);
      }
    });
  };
  slots.reserve(paths.size());
  for (const std::string& path : paths) {
    slots.push_back({start(path, false), path, false, {}});
  }
  bool unanswered = false;
  std::size_t added = 0;
  for (std::size_t first = 0;;) {
    const auto now = std::chrono::steady_clock::now();
    auto wake = now + std::chrono::hours(1);
    while (first < slots.size() && slots[first].done) ++first;
    for (std::size_t s = first; s < slots.size(); ++s) {
      if (slots[s].done) continue;
      const std::size_t unit = slots[s].unit;
      if (units.open(unit)) {
        const auto since = units.running_since(unit);
        if (now < since + kSlowStep) {
          // Nothing after it moves until it ends or waits too long.
          wake = std::min(wake, since + kSlowStep);
          break;
        }
        continue;
      }
      slots[s].done = true;
      if (std::optional<std::string> silent = units.silent(unit)) {
        slots[s].silent = std::move(silent);
        unanswered = true;
        continue;
      }
      // Ended: what it found is all there.
      Found& what = *found[unit];
      if (what.video) {
        // Told it answered, so queued as it answered: the engine asks the disk nothing more.
        enqueue_resolved(*context.engine, *what.video, false, false);
        ++added;
      }
      std::vector<Slot> videos;
      for (const fs::path& entry : what.entries) {
        videos.push_back({start(entry, true), entry.native(), false, {}});
      }
      slots.insert(slots.begin() + static_cast<std::ptrdiff_t>(s) + 1, videos.begin(),
                   videos.end());
    }
    if (!units.any_open()) {
      bool all = true;
      for (std::size_t s = first; s < slots.size() && all; ++s) all = slots[s].done;
      if (all) break;
    }
    units.wait(wake);
  }
  if (!unanswered) return Answer::value(std::to_string(added));
  // One line for each path not taken, in the drop's order, then what was queued: the page names
  // them all.
  std::string text;
  for (const Slot& slot : slots) {
    if (slot.silent) text += no_answer_text(*slot.silent) + "\n";
  }
  if (added > 0) text += others_queued(added) + "\n";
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
