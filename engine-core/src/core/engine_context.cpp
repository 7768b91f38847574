#include "core/engine_context.hpp"

#include <tessuro/engine.hpp>

namespace tessuro {

Result<JobContext> job_context(const Engine& engine) {
  MediaTools tools = TRY(find_media_tools(engine.media_tools_dir()));
  Config config = TRY(load_config(engine.dirs()));
  return JobContext{engine.dirs(), std::move(tools), std::move(config),
                    secret_store(engine.dirs().config)};
}

}  // namespace tessuro
