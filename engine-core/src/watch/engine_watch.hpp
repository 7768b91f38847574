#pragma once
// The watched-folder service's start with its timing and parts injected (tests, benchmarks).

#include <memory>

#include <tessuro/config.hpp>
#include <tessuro/engine.hpp>
#include <tessuro/engine_watch.hpp>
#include <tessuro/result.hpp>

#include "watch/watch_service.hpp"

namespace tessuro {

// restart_watch (<tessuro/engine_watch.hpp>) with the loop's timing and parts given.
void restart_watch(const std::shared_ptr<Engine>& engine, WatchOptions options);

// apply_config (<tessuro/engine_watch.hpp>) with the loop's timing and parts given.
Status apply_config(const std::shared_ptr<Engine>& engine, const Config& config,
                    WatchOptions options);

}  // namespace tessuro
