#include "watch/engine_watch.hpp"

#include <mutex>
#include <utility>
#include <vector>

#include "core/engine_state.hpp"
#include "core/job_queue.hpp"

namespace tessuro {

void restart_watch(const std::shared_ptr<Engine>& engine, WatchOptions options) {
  std::vector<WatchFolder> folders;
  // An unreadable settings file stops the service without a word, as an empty list does.
  if (Result<Config> config = load_config(engine->dirs())) folders = std::move(config->watch);
  std::weak_ptr<Engine> weak = engine;
  WatchEnqueue queue_job = [weak](const std::filesystem::path& video) {
    if (const std::shared_ptr<Engine> live = weak.lock()) {
      (void)enqueue(*live, video, /*replace=*/false, /*from_watch=*/true);
    }
  };
  // Each new service takes over from the one it replaces, so restarts go one at a time. Held
  // only for steps that never wait: the old loop is stopped, not joined.
  static std::mutex restarting;
  std::lock_guard one_at_a_time(restarting);
  std::shared_ptr<WatchService> old;
  {
    auto state = lock_engine(*engine);
    // Once the quit has taken the service out, a save (the quit still writes them) starts none.
    if (state->quitting) return;
    old = state->watch_service;
  }
  std::shared_ptr<WatchService> next;
  // Only memory running out throws here; the caller gets no service rather than an exception.
  try {
    next =
        WatchService::take_over(old, std::move(folders), std::move(queue_job), std::move(options));
  } catch (...) {
    next.reset();
  }
  {
    auto state = lock_engine(*engine);
    // The quit began while the new service was made: it is let go of below, not kept.
    if (!state->quitting) next = std::exchange(state->watch_service, std::move(next));
  }
  // Outside the lock: the old service is kept by the new one, so this only lets go of
  // references, unless no new one could be made, or the quit began meanwhile: then the new
  // service is dropped here, which stops its loop and joins it.
  next.reset();
  old.reset();
}

Status apply_config(const std::shared_ptr<Engine>& engine, const Config& config,
                    WatchOptions options) {
  TRY(save_config(engine->dirs(), config));
  restart_watch(engine, std::move(options));
  return {};
}

void restart_watch(const std::shared_ptr<Engine>& engine) {
  restart_watch(engine, WatchOptions{});
}

Status apply_config(const std::shared_ptr<Engine>& engine, const Config& config) {
  return apply_config(engine, config, WatchOptions{});
}

}  // namespace tessuro
