#pragma once
// What the pipeline gets for one job, gathered afresh for each job so that new settings, a new
// key or a newly installed ffmpeg take effect with the next job. Any thread; gathering it takes
// no lock (it reads only the engine's fixed fields, the environment and the files).

#include <filesystem>
#include <optional>

#include <tessuro/config.hpp>
#include <tessuro/dirs.hpp>
#include <tessuro/result.hpp>
#include <tessuro/secrets.hpp>

#include "pipeline/workdir.hpp"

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
  // The video other than `video` whose library item records `srt` as its subtitles, or none;
  // called from the job's thread with no lock held. Empty: nothing counts as recorded.
  SrtOwner recorded_elsewhere = {};
};

// ffmpeg, then ffprobe, searched first in `media_tools_dir`. ToolMissing names the first one
// that is not found.
Result<MediaTools> find_media_tools(const std::optional<std::filesystem::path>& media_tools_dir);

}  // namespace tessuro
