#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include <tessuro/helper_thread.hpp>
#include <tessuro/quit.hpp>

#include "core/engine_state.hpp"
#include "watch/watch_service.hpp"

namespace tessuro {

namespace {

// Lets go of the watched-folder service on a helper thread, since dropping it joins its loop,
// and waits for that until `until`; a loop slow to see the stop is left to end by itself. True
// when the service ended in time.
bool drop_watch_by(std::shared_ptr<WatchService> watch,
                   std::chrono::steady_clock::time_point until) {
  if (!watch) return true;
  return run_until(until, [watch = std::move(watch)]() mutable { watch.reset(); });
}

}  // namespace

bool request_stop(Engine& engine, std::jthread& worker, std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  std::shared_ptr<WatchService> watch;
  {
    LockedState state = lock_engine(engine);
    state->quitting = true;
    for (JobSlot* slot : {&state->current, &state->ahead}) {
      if (slot->stop_source) slot->stop_source->request_stop();
    }
    watch = std::move(state->watch_service);
  }
  worker.request_stop();
  // Outside the lock, which the watched-folder loop takes.
  const bool watch_ended = drop_watch_by(std::move(watch), until);

  EngineCore& core = engine_core(engine);
  std::unique_lock hold(core.worker_mutex);
  const bool ended =
      core.worker_ended.wait_until(hold, until, [&core] { return core.workers_running == 0; });
  hold.unlock();
  if (worker.joinable()) {
    if (ended) {
      worker.join();
    } else {
      worker.detach();
    }
  }
  return ended && watch_ended;
}

}  // namespace tessuro
