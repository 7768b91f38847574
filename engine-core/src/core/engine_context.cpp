/*
 * Builds each job's context from the engine's tools directory and data folders, the current
 * settings file and the key store, with a callback that consults the library.
 */
#include "core/engine_context.hpp"

#include <algorithm>
#include <optional>

#include <tessuro/engine.hpp>
#include <tessuro/path_compare.hpp>

#include "core/engine_state.hpp"

namespace tessuro {

Result<JobContext> job_context(Engine& engine) {
  MediaTools tools = TRY(find_media_tools(engine.media_tools_dir()));
  Config config = TRY(load_config(engine.dirs()));
  JobContext context{engine.dirs(), std::move(tools), std::move(config),
                     secret_store(engine.dirs().config)};
  context.recorded_elsewhere =
      [&engine](const std::filesystem::path& srt,
                const std::filesystem::path& video) -> std::optional<std::filesystem::path> {
    // Each call takes the engine lock afresh, so it must not run on a thread already holding it;
    // it answers with the video of the first item that names this subtitle for another video.
    const LockedState state = lock_engine(engine);
    const auto& items = state->library.items;
    const auto found = std::find_if(items.begin(), items.end(), [&](const LibraryItem& item) {
      return paths_equal(item.srt_path, srt) && !paths_equal(item.video_path, video);
    });
    if (found == items.end()) return std::nullopt;
    return found->video_path;
  };
  return context;
}

}  // namespace tessuro
