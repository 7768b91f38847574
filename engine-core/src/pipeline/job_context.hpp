#pragma once
// What the pipeline gets for one job, gathered afresh for each job so that new settings, a new
// key or a newly installed ffmpeg take effect with the next job. Any thread; gathering it takes
// no lock (it reads only the engine's fixed fields, the environment and the files).

#include <filesystem>
#include <functional>
#include <optional>

#include <tessuro/config.hpp>
#include <tessuro/dirs.hpp>
#include <tessuro/result.hpp>
#include <tessuro/secrets.hpp>

namespace tessuro {

struct MediaTools {
  std::filesystem::path ffmpeg;
  std::filesystem::path ffprobe;
};

// Owned by the job's pipeline run.
struct JobContext {
  DataDirs dirs;
  MediaTools tools;
  Config config;
  SecretStore secrets;
  // True when the library records `srt` as the subtitles of a video other than `video`; called
  // from the job's thread with no lock held. Empty: nothing counts as recorded.
  std::function<bool(const std::filesystem::path& srt, const std::filesystem::path& video)>
      recorded_elsewhere = {};
};

// ffmpeg, then ffprobe, searched first in `media_tools_dir`. ToolMissing names the first one
// that is not found.
Result<MediaTools> find_media_tools(const std::optional<std::filesystem::path>& media_tools_dir);

}  // namespace tessuro
