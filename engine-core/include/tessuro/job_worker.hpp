#pragma once
// layer: core
// Starting and stopping the engine's job worker, the one consumer of the job queue. Called on the
// shell's main thread at start-up and at quit.

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <tessuro/engine.hpp>

namespace tessuro {

// Starts the worker on its own thread; destroying the thread object stops and joins it.
std::jthread start_job_worker(std::shared_ptr<Engine> engine);

// The same, with the thread started before the engine exists: it waits for `engine` and then
// works as above (a promise dropped unkept ends it at once). For a front end whose one step
// that can fail, the thread that cannot be had, must come before anything else is done.
// Throws std::system_error when no thread can be started, as std::jthread does.
std::jthread start_job_worker(std::shared_future<std::shared_ptr<Engine>> engine);

// For quitting: cancels every job in hand, stops the watched-folder service and asks `worker` to
// stop, then waits up to `deadline` in all for the watched-folder loop and the worker threads to
// end. True when they ended in time (`worker` is then joined); false leaves what is still running
// to end by itself (`worker` detached, still holding the engine), so that the process can end
// without waiting on it.
bool request_stop(Engine& engine, std::jthread& worker, std::chrono::milliseconds deadline);

}  // namespace tessuro
