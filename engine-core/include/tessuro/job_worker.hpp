#pragma once
// layer: core
// Starting the engine's job worker, the one consumer of the job queue (stopping it is quit.hpp's).
// Called on the shell's main thread at start-up.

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

}  // namespace tessuro
