#pragma once
// layer: watch
// Quitting: the engine's jobs, its job worker and its watched-folder loop stopped within a
// deadline. Called on the shell's main thread at quit.

#include <chrono>
#include <thread>

#include <tessuro/engine.hpp>

namespace tessuro {

// For quitting: cancels every job in hand, stops the watched-folder service for good (a later
// settings save restarts none) and asks `worker` to stop, then waits up to `deadline` in all for
// the watched-folder loop and the worker threads to end. True when they ended in time (`worker` is
// then joined); false leaves what is still running to end by itself (`worker` detached, still
// holding the engine), so that the process can end without waiting on it.
bool request_stop(Engine& engine, std::jthread& worker, std::chrono::milliseconds deadline);

}  // namespace tessuro
