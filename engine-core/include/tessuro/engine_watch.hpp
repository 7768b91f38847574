#pragma once
// layer: watch
// Starting the watched-folder service for the engine, and saving settings that restart it.
//
// Threads: called on the caller's thread (the shell's main thread, or setup). Neither holds the
// engine lock while a service is stopped: the old loop is swapped out under the lock and
// joined after it is released, since the loop takes that lock itself to queue a job.

#include <memory>

#include <tessuro/config.hpp>
#include <tessuro/engine.hpp>
#include <tessuro/result.hpp>

namespace tessuro {

// Reads the settings afresh and puts a new service for their watch list in place of the old
// one: none when the settings cannot be read or nothing is watched. The new loop runs before
// the old one stops. Never fails and never waits for a scan. The loop holds the engine only
// weakly, so the engine's life does not hang on it.
void restart_watch(const std::shared_ptr<Engine>& engine);

// Saves the settings and, when that worked, restarts the service from the file just written.
// A failed save is returned and leaves the running service as it was.
Status apply_config(const std::shared_ptr<Engine>& engine, const Config& config);

}  // namespace tessuro
