#include "core/job_queue.hpp"

#include <algorithm>
#include <utility>

#include <tessuro/catalog.hpp>
#include <tessuro/fatal.hpp>

#include "base/errors.hpp"
#include "base/path_compare.hpp"
#include "core/engine_state.hpp"
#include "core/library_store.hpp"

namespace tessuro {

namespace fs = std::filesystem;

namespace {

bool is_active(const JobStatus& status) {
  return !std::holds_alternative<job_status::Failed>(status);
}

// Jobs are appended with ever larger ids and never reordered, so the list is in the order of
// its ids: a progress event of one job among thousands finds it without a walk.
std::vector<Job>::iterator find_job(std::vector<Job>& jobs, std::uint64_t id) {
  const auto found = std::lower_bound(
      jobs.begin(), jobs.end(), id, [](const Job& job, std::uint64_t key) { return job.id < key; });
  return found != jobs.end() && found->id == id ? found : jobs.end();
}

// Removes the job with `id`, and its video from the index; true when it was listed.
bool remove_job(EngineState& state, std::uint64_t id) {
  const auto found = find_job(state.jobs, id);
  if (found == state.jobs.end()) return false;
  const auto indexed = state.job_paths.find(path_key(found->video_path));
  if (indexed != state.job_paths.end() && indexed->second == id) state.job_paths.erase(indexed);
  state.jobs.erase(found);
  return true;
}

std::optional<std::string> key_needed_for(const EngineError& error) {
  if (const auto* needs = std::get_if<errors::NeedsKey>(&error)) return needs->provider;
  const auto* http = std::get_if<errors::Http>(&error);
  if (http == nullptr || !is_auth_error(error)) return std::nullopt;
  if (!http->provider_id.empty()) return http->provider_id;
  // An error built without an identifier: only a row with exactly that display name counts.
  for (const ProviderInfo& row : kProviders) {
    if (row.name == http->provider_name) return std::string(row.id);
  }
  return std::nullopt;
}

}  // namespace

std::uint64_t enqueue(Engine& engine, const fs::path& video, bool replace, bool from_watch) {
  // Outside the lock: this asks the file system.
  std::error_code ec;
  fs::path path = fs::canonical(video, ec);
  if (ec) path = video;
  return enqueue_resolved(engine, std::move(path), replace, from_watch);
}

std::uint64_t enqueue_resolved(Engine& engine, fs::path path, bool replace, bool from_watch) {
  std::string key = path_key(path);
  std::optional<Job> changed;
  std::uint64_t id = 0;
  {
    LockedState state = lock_engine(engine);
    auto& jobs = state->jobs;
    if (const auto known = state->job_paths.find(key); known != state->job_paths.end()) {
      const auto found = find_job(jobs, known->second);
      if (found == jobs.end()) fatal("a queued video's job is missing from the job list");
      id = found->id;
      if (is_active(found->status)) return id;
      found->status = job_status::Queued{};
      found->replace = replace;
      changed = *found;
    } else {
      id = state->next_id++;
      jobs.push_back(Job{std::move(path), job_status::Queued{}, id, from_watch, replace});
      state->job_paths.emplace(std::move(key), id);
      changed = jobs.back();
    }
  }
  engine.send(events::JobChanged{std::move(*changed)});
  job_signal(engine).notify();
  return id;
}

std::vector<Job> list_jobs(Engine& engine) {
  LockedState state = lock_engine(engine);
  return state->jobs;
}

void retry_job(Engine& engine, std::uint64_t id, bool replace) {
  // The listed job itself, by id: its path as stored may no longer be the canonical form of the
  // video (one that did not exist when it was queued), so a lookup by path would miss it.
  std::optional<Job> changed;
  {
    LockedState state = lock_engine(engine);
    auto& jobs = state->jobs;
    const auto found = find_job(jobs, id);
    if (found == jobs.end() || is_active(found->status)) return;
    found->status = job_status::Queued{};
    found->replace = replace;
    changed = *found;
  }
  engine.send(events::JobChanged{std::move(*changed)});
  job_signal(engine).notify();
}

void cancel_job(Engine& engine, std::uint64_t id) {
  bool removed = false;
  {
    LockedState state = lock_engine(engine);
    if (state->ahead.occupied() && state->ahead.id == id) {
      state->ahead.stop_source->request_stop();
    }
    if (state->current.occupied() && state->current.id == id) {
      // The pipeline notices and hands the job back through finish_job.
      state->current.stop_source->request_stop();
      return;
    }
    removed = remove_job(*state, id);
  }
  if (removed) engine.send(events::JobRemoved{id});
}

void set_job_status(Engine& engine, std::uint64_t id, JobStatus status) {
  std::optional<Job> changed;
  {
    LockedState state = lock_engine(engine);
    auto& jobs = state->jobs;
    const auto found = find_job(jobs, id);
    if (found == jobs.end()) return;
    found->status = std::move(status);
    changed = *found;
  }
  engine.send(events::JobChanged{std::move(*changed)});
}

bool finish_job(Engine& engine, const Job& job, Result<LibraryItem> result) {
  const std::uint64_t id = job.id;
  std::optional<Job> failed;
  std::optional<LibraryItem> finished;
  {
    // One lock from the empty slot to the job's new state: an enqueue of the same video in
    // between would otherwise meet a job still shown as working and be dropped.
    LockedState state = lock_engine(engine);
    state->current = JobSlot{};
    std::optional<EngineError> failure;
    if (result) {
      LibraryItem item = *result;
      if (Status saved = upsert_item(state->library, std::move(*result)); saved) {
        remove_job(*state, id);
        finished = std::move(item);
      } else {
        failure = std::move(saved).error();
      }
    } else if (holds<errors::Cancelled>(result.error())) {
      remove_job(*state, id);
    } else {
      failure = std::move(result).error();
    }
    if (failure) {
      auto& jobs = state->jobs;
      const auto found = find_job(jobs, id);
      if (found == jobs.end()) return false;
      found->status = job_status::Failed{display(*failure), key_needed_for(*failure),
                                         holds<errors::AlreadySubtitled>(*failure)};
      failed = *found;
    }
  }

  if (failed) {
    engine.send(events::JobChanged{std::move(*failed)});
    return false;
  }
  // Removed, whether or not a job with that id was still listed.
  engine.send(events::JobRemoved{id});
  if (!finished) return false;
  engine.send(events::Finished{std::move(*finished)});
  engine.send(events::LibraryChanged{});
  return true;
}

// ---- Worker ----

std::optional<TakenJobs> take_jobs(Engine& engine) {
  LockedState state = lock_engine(engine);
  const auto is_queued = [](const Job& job) {
    return std::holds_alternative<job_status::Queued>(job.status);
  };
  auto& jobs = state->jobs;
  auto current = std::find_if(jobs.begin(), jobs.end(), is_queued);
  if (current == jobs.end()) return std::nullopt;
  auto ahead = std::find_if(std::next(current), jobs.end(), is_queued);

  TakenJobs taken{*current, std::stop_source{}, std::nullopt, std::nullopt};
  state->current = JobSlot{current->id, taken.current_stop_source};
  if (ahead != jobs.end()) {
    taken.ahead = *ahead;
    taken.ahead_stop_source = std::stop_source{};
    state->ahead = JobSlot{ahead->id, taken.ahead_stop_source};
  } else {
    state->ahead = JobSlot{};
  }
  return taken;
  // The stop sources' shared states are counted and live on in `taken`; the analyzer loses
  // the count through libstdc++'s _Stop_state_ref and reports a leak that is not there.
  // NOLINTNEXTLINE(clang-analyzer-cplusplus.NewDeleteLeaks)
}

std::optional<TakenJobs> hand_over_ahead(Engine& engine, job_status::Working shown) {
  std::optional<TakenJobs> taken;
  {
    LockedState state = lock_engine(engine);
    JobSlot handed = std::exchange(state->ahead, JobSlot{});
    if (!handed.occupied() || handed.stop_source->stop_requested()) return std::nullopt;
    auto& jobs = state->jobs;
    const auto job = find_job(jobs, handed.id);
    if (job == jobs.end() || !std::holds_alternative<job_status::Queued>(job->status)) {
      return std::nullopt;
    }
    job->status = shown;
    taken = TakenJobs{*job, *handed.stop_source, std::nullopt, std::nullopt};
    state->current = std::move(handed);
    const auto ahead = std::find_if(jobs.begin(), jobs.end(), [](const Job& j) {
      return std::holds_alternative<job_status::Queued>(j.status);
    });
    if (ahead != jobs.end()) {
      taken->ahead = *ahead;
      taken->ahead_stop_source = std::stop_source{};
      state->ahead = JobSlot{ahead->id, taken->ahead_stop_source};
    }
  }
  engine.send(events::JobChanged{taken->current});
  return taken;
}

void clear_ahead(Engine& engine) {
  LockedState state = lock_engine(engine);
  state->ahead = JobSlot{};
}

}  // namespace tessuro
