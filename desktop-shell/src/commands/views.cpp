/*
 * Turns engine jobs and library items into the page's views, then into JSON objects with the
 * page's camelCase keys. job_view and subtitle_view make paths into text and map each job status
 * to its view. to_json_value then writes a view out, with a "kind" member telling the three
 * statuses apart. Text that may not be UTF-8 goes through utf8_lossy, and numbers that are missing
 * or not finite are written as null.
 */
#include "commands/views.hpp"

#include <cmath>

#include <tessuro/overloaded.hpp>
#include <tessuro/utf8.hpp>

namespace tessuro::shell {

namespace {

// Missing, NaN or infinite values become null: a NaN fraction is sent as null, while 0.5 passes
// through.
nlohmann::ordered_json number_or_null(std::optional<double> value) {
  if (!value || !std::isfinite(*value)) return nullptr;
  return *value;
}

nlohmann::ordered_json text_or_null(const std::optional<std::string>& value) {
  if (!value) return nullptr;
  return utf8_lossy(*value);
}

}  // namespace

// Every enumerator has its own case. The return after the switch covers a value outside them,
// which is sent as "extracting".
std::string stage_word(Stage stage) {
  switch (stage) {
    case Stage::Extracting:
      return "extracting";
    case Stage::Transcribing:
      return "transcribing";
    case Stage::Translating:
      return "translating";
    case Stage::Saving:
      return "saving";
  }
  return "extracting";
}

// Converts the platform's native string through utf8_lossy, the same routine applied to ids and
// messages below.
std::string path_text(const std::filesystem::path& path) {
  return utf8_lossy(path.native());
}

// Takes the job by value, so the Failed branch can move its message and key out instead of copying
// them.
JobView job_view(Job job) {
  JobView view;
  view.id = job.id;
  view.video_path = path_text(job.video_path);
  view.from_watch = job.from_watch;
  view.status =
      std::visit(Overloaded{
                     [](job_status::Queued&) -> StatusView { return status_view::Queued{}; },
                     [](job_status::Working& w) -> StatusView {
                       return status_view::Working{stage_word(w.stage), w.fraction};
                     },
                     [](job_status::Failed& f) -> StatusView {
                       return status_view::Failed{std::move(f.message), std::move(f.key_needed),
                                                  f.already_subtitled};
                     },
                 },
                 job.status);
  return view;
}

SubtitleView subtitle_view(LibraryItem item) {
  SubtitleView view;
  view.id = std::move(item.id);
  view.video_path = path_text(item.video_path);
  view.srt_path = path_text(item.srt_path);
  view.created_at = item.created_at;
  view.duration_secs = item.duration_secs;
  return view;
}

nlohmann::ordered_json to_json_value(const JobView& view) {
  // Each alternative builds its own object with "kind" first. ordered_json keeps insertion order,
  // so the page sees kind, then that status's other members.
  nlohmann::ordered_json status = std::visit(Overloaded{
                                                 [](const status_view::Queued&) {
                                                   nlohmann::ordered_json s;
                                                   s["kind"] = "queued";
                                                   return s;
                                                 },
                                                 [](const status_view::Working& w) {
                                                   nlohmann::ordered_json s;
                                                   s["kind"] = "working";
                                                   s["stage"] = w.stage;
                                                   s["fraction"] = number_or_null(w.fraction);
                                                   return s;
                                                 },
                                                 [](const status_view::Failed& f) {
                                                   nlohmann::ordered_json s;
                                                   s["kind"] = "failed";
                                                   s["message"] = utf8_lossy(f.message);
                                                   s["keyNeeded"] = text_or_null(f.key_needed);
                                                   s["alreadySubtitled"] = f.already_subtitled;
                                                   return s;
                                                 },
                                             },
                                             view.status);
  nlohmann::ordered_json out;
  out["id"] = view.id;
  out["videoPath"] = view.video_path;
  out["status"] = std::move(status);
  out["fromWatch"] = view.from_watch;
  return out;
}

// Only the id passes through utf8_lossy here; the paths were already made text when the view was
// built.
nlohmann::ordered_json to_json_value(const SubtitleView& view) {
  nlohmann::ordered_json out;
  out["id"] = utf8_lossy(view.id);
  out["videoPath"] = view.video_path;
  out["srtPath"] = view.srt_path;
  out["createdAt"] = view.created_at;
  out["durationSecs"] = number_or_null(view.duration_secs);
  return out;
}

}  // namespace tessuro::shell
