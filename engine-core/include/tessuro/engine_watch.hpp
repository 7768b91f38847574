#pragma once
// layer: watch
// Starting the watched-folder service for the engine, and saving settings that restart it.
//
// Threads: called on the caller's thread (the shell's main thread, or setup). Neither waits for
// the old loop to end (it may be held by a stalled mount): the old service is stopped and kept
// by the new one, which lets go of it once it has ended, and joins it when stopped itself (at
// quit). Neither holds the engine lock while letting go of a service.

#include <memory>

#include <tessuro/config.hpp>
#include <tessuro/engine.hpp>
#include <tessuro/result.hpp>

namespace tessuro {

// Reads the settings afresh and puts a new service for their watch list in place of the old
// one: one that watches nothing when the settings cannot be read or nothing is watched. Once
// this returns the old one queues nothing more (a queuing already under way ends before the
// new one queues anything). Never fails and never waits for a scan or for the old loop. The
// loop holds the engine only weakly, so the engine's life does not hang on it. Once the quit
// has begun (request_stop, <tessuro/quit.hpp>) it starts no service.
void restart_watch(const std::shared_ptr<Engine>& engine);

// Saves the settings and, when that worked, restarts the service from the file just written
// (once the quit has begun, only saves them).
// A failed save is returned and leaves the running service as it was.
Status apply_config(const std::shared_ptr<Engine>& engine, const Config& config);

}  // namespace tessuro
