/*
 * Implements the lock guard, the job worker's wake-up signal and the Engine's construction, plus
 * two library operations built on them. The guard checks the owning thread before blocking, so a
 * second lock on one thread aborts instead of deadlocking, and it poisons the engine when its
 * scope is left by an exception. Operations take the lock, change or copy state, release it, and
 * only then send events, since send aborts on the thread that owns the lock.
 */
#include <exception>

#include <tessuro/engine.hpp>
#include <tessuro/fatal.hpp>

#include "core/engine_state.hpp"
#include "core/library_store.hpp"

namespace tessuro {

// ---- JobSignal ----

void JobSignal::notify() {
  {
    std::lock_guard lock(mutex_);
    permit_ = true;
  }
  changed_.notify_one();
}

bool JobSignal::wait(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  // With a stop token the wait returns false only when stop is requested while no permit is set,
  // so an existing permit is left in place.
  if (!changed_.wait(lock, std::move(stop), [&] { return permit_; })) return false;
  permit_ = false;
  return true;
}

// ---- LockedState ----

LockedState::LockedState(Engine& engine)
    : engine_(engine),
      state_(&engine_core(engine).state),
      exceptions_at_entry_(std::uncaught_exceptions()) {
  EngineCore& core = engine_core(engine);
  // Checked before locking: the mutex is not recursive, so a second lock by its owner would block
  // forever.
  if (core.owner.load() == std::this_thread::get_id()) fatal("engine lock taken twice");
  lock_ = std::unique_lock(core.mutex);
  if (core.poisoned.load()) fatal("engine state used after a failure while it was locked");
  core.owner.store(std::this_thread::get_id());
}

LockedState::~LockedState() {
  EngineCore& core = engine_core(engine_);
  const bool unwinding = std::uncaught_exceptions() > exceptions_at_entry_;
  // Comparing with the count taken at entry tells whether this scope itself is left by an
  // exception, not just running inside an outer unwind.
  if (unwinding) core.poisoned.store(true);
  core.owner.store(std::thread::id{});
  lock_.unlock();
  if (core.after_unlock && !unwinding) core.after_unlock();
}

// ---- Engine ----

Engine::Engine(DataFolderLock lock, std::optional<std::filesystem::path> media_tools_dir,
               EventSink events, Library library)
    : lock_(std::move(lock)),
      dirs_(lock_.dirs()),
      media_tools_dir_(std::move(media_tools_dir)),
      events_(std::move(events)),
      core_(std::make_unique<EngineCore>()) {
  core_->state.library = std::move(library);
  core_->state.library.folder_lock = &lock_;
}

Engine::~Engine() = default;

EngineCore& engine_core(Engine& engine) {
  return *engine.core_;
}

LockedState lock_engine(Engine& engine) {
  return LockedState(engine);
}

void Engine::send(EngineEvent event) const {
  if (core_->owner.load() == std::this_thread::get_id()) {
    fatal("engine event sent under the lock");
  }
  if (events_) events_(std::move(event));
}

// ---- Library ----

Status forget_item(Engine& engine, std::string_view id) {
  Status saved;
  {
    LockedState state = lock_engine(engine);
    saved = remove_item(state->library, id);
  }
  if (saved) engine.send(events::LibraryChanged{});
  return saved;
}

std::vector<LibraryItem> list_library(Engine& engine) {
  std::vector<LibraryItem> items;
  {
    LockedState state = lock_engine(engine);
    items = state->library.items;
  }
  // Outside the lock: a subtitle file on a stalled mount must not hold up the engine, nor the
  // list for longer than a moment.
  return list_items(std::move(items), engine_core(engine).file_checks, std::chrono::seconds(2));
}

}  // namespace tessuro
