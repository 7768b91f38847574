#include "engine_host.hpp"

#include <glib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <system_error>
#include <thread>

#include <tessuro/dirs.hpp>
#include <tessuro/engine.hpp>
#include <tessuro/engine_watch.hpp>
#include <tessuro/held_drops.hpp>
#include <tessuro/helper_thread.hpp>
#include <tessuro/job_queue.hpp>
#include <tessuro/job_worker.hpp>
#include <tessuro/library.hpp>
#include <tessuro/prune_jobs.hpp>
#include <tessuro/quit.hpp>

#include "commands/event_forwarder.hpp"

namespace tessuro::shell {

namespace fs = std::filesystem;

namespace {

// The shipped ffmpeg folder beside the program, when there is one (links followed).
std::optional<fs::path> media_tools_dir() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  const fs::path dir = exe.parent_path() / "ffmpeg";
  if (fs::is_directory(dir, ec) && !ec) return dir;
  return std::nullopt;
}

struct PostedEvent {
  EventForwarder* forwarder;
  Window* window;
  EngineEvent event;
};

// The thread that set the engine up, the one that may touch the page.
std::thread::id main_thread;

gboolean deliver_posted(gpointer data) {
  std::unique_ptr<PostedEvent> posted(static_cast<PostedEvent*>(data));
  if (std::this_thread::get_id() != main_thread) {
    // Nothing to do if stderr is gone: the abort follows either way.
    (void)std::fprintf(stderr, "Tessuro: an engine event reached the page off the main thread\n");
    std::abort();
  }
  posted->forwarder->deliver(std::move(posted->event), *posted->window);
  return G_SOURCE_REMOVE;
}

}  // namespace

struct EngineHost::Parts {
  std::shared_ptr<Engine> engine;
  std::jthread worker;
};

EngineHost::EngineHost(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
EngineHost::~EngineHost() = default;

const std::shared_ptr<Engine>& EngineHost::engine() const {
  return parts_->engine;
}

namespace {
// The data folder's lock from lock_data until start hands it to the engine, which keeps it.
std::optional<DataFolderLock> held_lock;
}  // namespace

DataLock EngineHost::lock_data(std::string& error) {
  Result<DataFolderLock> lock = lock_data_folder(data_dirs());
  if (!lock) {
    if (is_data_folder_in_use(lock.error())) return DataLock::Taken;
    error = display(lock.error());
    return DataLock::Failed;
  }
  held_lock.emplace(std::move(*lock));
  return DataLock::Held;
}

std::unique_ptr<EngineHost> EngineHost::start(Window& window, std::string& error) {
  main_thread = std::this_thread::get_id();
  // The steps that can fail come first, so that nothing else has been done when one does.
  if (!held_lock && lock_data(error) != DataLock::Held) {
    if (error.empty()) error = "another Tessuro is using the data folder";
    return nullptr;
  }
  std::promise<std::shared_ptr<Engine>> handed;
  auto parts = std::make_unique<Parts>();
  try {
    parts->worker = start_job_worker(handed.get_future().share());
  } catch (const std::system_error& e) {
    error = e.what();
    return nullptr;
  }

  DataFolderLock lock = std::move(*held_lock);
  held_lock.reset();
  const DataDirs& dirs = lock.dirs();
  std::optional<fs::path> tools = media_tools_dir();
  prune_jobs(dirs, kJobDirMaxAge);
  Library library = load_library(dirs);

  // The sink only hands over: it never waits for the main thread, which may itself be
  // waiting for an engine thread. From the main thread the event is forwarded at once, so a
  // command's own events reach the page before its answer.
  Window* target = &window;
  // Main thread only, like every delivery; lives as long as the process.
  auto* forwarder = new EventForwarder();
  EventSink sink = [forwarder, target](EngineEvent event) {
    auto* posted = new PostedEvent{forwarder, target, std::move(event)};
    g_main_context_invoke(nullptr, deliver_posted, posted);
  };

  parts->engine = std::make_shared<Engine>(std::move(lock), std::move(tools), std::move(sink),
                                           std::move(library));
  handed.set_value(parts->engine);
  restart_watch(parts->engine);
  return std::unique_ptr<EngineHost>(new EngineHost(std::move(parts)));
}

void EngineHost::stop(std::chrono::steady_clock::time_point until) {
  // request_stop bounds its waits for the worker and the watch loop, but first takes the engine
  // lock, which a library save to a stalled disk may hold. So it runs on a helper thread, and
  // the wait here ends at the deadline whatever an engine thread is stuck in. The helper holds
  // the engine; the worker it may still touch lives as long as the process.
  const auto deadline =
      std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 until - std::chrono::steady_clock::now()));
  (void)run_until(until, [parts = parts_.get(), engine = parts_->engine, deadline] {
    request_stop(*engine, parts->worker, deadline);
  });
}

std::vector<std::string> EngineHost::take_held_drops() {
  return tessuro::take_held_drops(parts_->engine->dirs());
}

bool EngineHost::keep_held_drops(const std::vector<std::string>& paths) {
  return static_cast<bool>(tessuro::keep_held_drops(parts_->engine->dirs(), paths));
}

void EngineHost::give_back_data_folder() {
  parts_->engine->give_back_data_folder();
}

void EngineHost::send_test_event_from_thread(std::uint64_t removed_id) {
  std::shared_ptr<Engine> engine = parts_->engine;
  std::thread([engine, removed_id] { engine->send(events::JobRemoved{removed_id}); }).join();
}

void EngineHost::send_library_changes_from_thread(std::size_t count) {
  std::shared_ptr<Engine> engine = parts_->engine;
  std::thread([engine, count] {
    for (std::size_t i = 0; i < count; ++i) engine->send(events::LibraryChanged{});
  }).join();
}

std::uint64_t EngineHost::enqueue(const fs::path& video) {
  return tessuro::enqueue(*parts_->engine, video, false, false);
}

}  // namespace tessuro::shell
