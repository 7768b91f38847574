#include "commands/place_pool.hpp"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace tessuro::shell {

struct PlacePool::Inner {
  struct Task {
    std::string place;
    std::function<void()> run;
  };

  Inner(std::size_t threads, std::size_t per_place)
      : max_threads(threads == 0 ? 1 : threads), per_place(per_place == 0 ? 1 : per_place) {}

  bool has_room(const std::string& place) const {
    const auto found = running.find(place);
    return found == running.end() || found->second.tasks < per_place;
  }
  // The first queued task whose place has room, or queue.end().
  std::deque<Task>::iterator runnable() {
    for (auto it = queue.begin(); it != queue.end(); ++it) {
      if (has_room(it->place)) return it;
    }
    return queue.end();
  }
  void charge(const std::string& place, std::chrono::steady_clock::time_point now) {
    Place& charged = running[place];
    ++charged.tasks;
    charged.moved = now;
    any_moved = now;
  }
  void uncharge(const std::string& place, std::chrono::steady_clock::time_point now) {
    any_moved = now;
    const auto charged = running.find(place);
    if (--charged->second.tasks == 0) {
      running.erase(charged);
    } else {
      charged->second.moved = now;
    }
  }

  const std::size_t max_threads;
  const std::size_t per_place;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Task> queue;
  // Dropped at quit: they stay, with the page they would have answered.
  std::deque<Task> dropped;
  // The places with tasks running: how many, and when one of them last started or ended.
  struct Place {
    std::size_t tasks = 0;
    std::chrono::steady_clock::time_point moved;
  };
  std::map<std::string, Place> running;
  std::chrono::steady_clock::time_point any_moved;  // when a task of any place did
  std::size_t threads = 0;
  bool stopping = false;
};

namespace {

// The pool and place the task running on this thread is charged to.
struct Charge {
  const void* pool = nullptr;
  std::string place;
};
thread_local Charge charge;

void serve(const std::shared_ptr<PlacePool::Inner>& inner) noexcept {
  std::unique_lock lock(inner->mutex);
  for (;;) {
    const auto next = inner->stopping ? inner->queue.end() : inner->runnable();
    if (next == inner->queue.end()) break;
    PlacePool::Inner::Task task = std::move(*next);
    inner->queue.erase(next);
    inner->charge(task.place, std::chrono::steady_clock::now());
    charge = {inner.get(), task.place};
    lock.unlock();
    task.run();
    // The task and what it holds (a responder) go before the next one starts.
    task.run = nullptr;
    lock.lock();
    inner->uncharge(charge.place, std::chrono::steady_clock::now());
    charge = {};
    inner->changed.notify_all();
  }
  --inner->threads;
  inner->changed.notify_all();
}

}  // namespace

PlacePool::PlacePool(std::size_t threads, std::size_t per_place)
    : inner_(std::make_shared<Inner>(threads, per_place)) {}

PlacePool::~PlacePool() {
  begin_stop();
  std::unique_lock lock(inner_->mutex);
  inner_->changed.wait(lock, [this] { return inner_->threads == 0; });
}

void PlacePool::post(const std::string& place, std::function<void()> task) {
  std::lock_guard lock(inner_->mutex);
  if (inner_->stopping) return;
  inner_->queue.push_back({place, std::move(task)});
  // A task that must wait for its place is taken by the thread that frees the place.
  if (!inner_->has_room(place) || inner_->threads >= inner_->max_threads) return;
  try {
    std::thread([inner = inner_] { serve(inner); }).detach();
    ++inner_->threads;
  } catch (const std::system_error&) {
    if (inner_->threads > 0) return;  // a running thread takes it in turn
    inner_->queue.pop_back();
    throw;
  }
}

bool PlacePool::move_to(const std::string& place, std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(inner_->mutex);
  if (charge.pool != inner_.get() || charge.place == place) return true;
  if (!inner_->changed.wait_until(lock, until, [&] { return inner_->has_room(place); })) {
    return false;
  }
  const auto now = std::chrono::steady_clock::now();
  inner_->uncharge(charge.place, now);
  inner_->charge(place, now);
  charge.place = place;
  inner_->changed.notify_all();
  return true;
}

void PlacePool::begin_stop() {
  std::lock_guard lock(inner_->mutex);
  inner_->stopping = true;
  for (Inner::Task& task : inner_->queue) inner_->dropped.push_back(std::move(task));
  inner_->queue.clear();
  inner_->changed.notify_all();
}

bool PlacePool::wait_stopped(std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(inner_->mutex);
  return inner_->changed.wait_until(lock, until, [this] { return inner_->threads == 0; });
}

std::chrono::steady_clock::time_point PlacePool::last_move(const std::string& place) const {
  std::lock_guard lock(inner_->mutex);
  if (inner_->has_room(place)) return inner_->any_moved;
  return inner_->running.at(place).moved;
}

std::size_t PlacePool::threads() const {
  std::lock_guard lock(inner_->mutex);
  return inner_->threads;
}

std::size_t PlacePool::queued() const {
  std::lock_guard lock(inner_->mutex);
  return inner_->queue.size();
}

}  // namespace tessuro::shell
