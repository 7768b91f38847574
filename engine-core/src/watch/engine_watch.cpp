#include "watch/engine_watch.hpp"

#include <utility>

#include "core/engine_state.hpp"
#include "core/job_queue.hpp"

namespace tessuro {

void restart_watch(const std::shared_ptr<Engine>& engine, WatchOptions options) {
  std::shared_ptr<WatchService> next;
  // An unreadable settings file stops the service without a word, as an empty list does.
  if (Result<Config> config = load_config(engine->dirs()); config && !config->watch.empty()) {
    std::weak_ptr<Engine> weak = engine;
    // Only a thread that cannot be made (or memory running out) throws here; the caller gets
    // no service rather than an exception.
    try {
      next = WatchService::start(
          std::move(config->watch),
          [weak](const std::filesystem::path& video) {
            if (const std::shared_ptr<Engine> live = weak.lock()) {
              (void)enqueue(*live, video, /*replace=*/false, /*from_watch=*/true);
            }
          },
          std::move(options));
    } catch (...) {
      next.reset();
    }
  }
  std::shared_ptr<WatchService> old;
  {
    auto state = engine->lock();
    old = std::exchange(state->watch_service, std::move(next));
  }
  old.reset();  // stops and joins the old loop, now that the lock is free
}

Status apply_config(const std::shared_ptr<Engine>& engine, const Config& config,
                    WatchOptions options) {
  TRY(save_config(engine->dirs(), config));
  restart_watch(engine, std::move(options));
  return {};
}

void restart_watch(const std::shared_ptr<Engine>& engine) { restart_watch(engine, WatchOptions{}); }

Status apply_config(const std::shared_ptr<Engine>& engine, const Config& config) {
  return apply_config(engine, config, WatchOptions{});
}

}  // namespace tessuro
