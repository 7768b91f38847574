#pragma once
// The page's records of a job and of a library item, and their exact JSON text: compact,
// camelCase keys in a fixed order, paths as UTF-8 text (invalid bytes read as U+FFFD).
// Plain values and pure functions; safe from any thread.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>

#include <tessuro/job.hpp>
#include <tessuro/json_text.hpp>
#include <tessuro/library.hpp>
#include <tessuro/stage.hpp>

namespace tessuro::shell {

namespace status_view {
struct Queued {};
struct Working {
  std::string stage;  // "extracting", "transcribing", "translating" or "saving"
  std::optional<double> fraction;
};
struct Failed {
  std::string message;
  std::optional<std::string> key_needed;
  bool already_subtitled = false;
};
}  // namespace status_view

using StatusView = std::variant<status_view::Queued, status_view::Working, status_view::Failed>;

struct JobView {
  std::uint64_t id = 0;
  std::string video_path;
  StatusView status;
  bool from_watch = false;
};

struct SubtitleView {
  std::string id;
  std::string video_path;
  std::string srt_path;
  std::uint64_t created_at = 0;
  double duration_secs = 0.0;  // written as null when not finite
};

// The lower-case word of a stage.
std::string stage_word(Stage stage);

// A path's bytes as UTF-8 text; each invalid sequence becomes U+FFFD. Never fails.
std::string path_text(const std::filesystem::path& path);

JobView job_view(Job job);
SubtitleView subtitle_view(LibraryItem item);

// The values as ordered JSON, for use inside arrays and event payloads.
nlohmann::ordered_json to_json_value(const JobView& view);
nlohmann::ordered_json to_json_value(const SubtitleView& view);

inline std::string to_json(const JobView& view) {
  return to_json_text(to_json_value(view));
}
inline std::string to_json(const SubtitleView& view) {
  return to_json_text(to_json_value(view));
}

}  // namespace tessuro::shell
