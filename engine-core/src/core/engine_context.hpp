#pragma once
// The job context the engine gives each job: built afresh from the engine's fixed fields, the
// settings file and the key store, so new settings or tools take effect with the next job.

#include <tessuro/result.hpp>

#include "pipeline/job_context.hpp"

namespace tessuro {

class Engine;

// Locates the tools, loads config.toml and picks the key store; its recorded_elsewhere asks
// the engine's library (under the engine lock, briefly). The context must not outlive
// `engine`. Errors: ToolMissing, or the Io/Settings error of load_config.
Result<JobContext> job_context(Engine& engine);

}  // namespace tessuro
