/*
 * Finds the two media tools a job needs, ffmpeg before ffprobe, each through find_tool with the
 * optional folder; the first one not found fails with ToolMissing, and the search stops there.
 */
#include "pipeline/job_context.hpp"

#include "media/tool_lookup.hpp"

namespace tessuro {

Result<MediaTools> find_media_tools(const std::optional<std::filesystem::path>& media_tools_dir) {
  std::optional<std::filesystem::path> ffmpeg = find_tool("ffmpeg", media_tools_dir);
  if (!ffmpeg) return fail(errors::ToolMissing{"ffmpeg"});
  std::optional<std::filesystem::path> ffprobe = find_tool("ffprobe", media_tools_dir);
  if (!ffprobe) return fail(errors::ToolMissing{"ffprobe"});
  return MediaTools{std::move(*ffmpeg), std::move(*ffprobe)};
}

}  // namespace tessuro
