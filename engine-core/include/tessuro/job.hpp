#pragma once
// layer: core
// Jobs, their states, the cancellation slots and the events the engine sends. Plain values:
// copies are independent and may move between threads freely.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>

#include <tessuro/library.hpp>
#include <tessuro/stage.hpp>

namespace tessuro {

namespace job_status {

// Waiting for the worker, also while the worker has taken it but reported no progress yet.
struct Queued {
  bool operator==(const Queued&) const = default;
};
struct Working {
  Stage stage = Stage::Extracting;
  std::optional<double> fraction;  // 0 to 1; none while the stage cannot measure it
  bool operator==(const Working&) const = default;
};
struct Failed {
  std::string message;                    // the error's display text
  std::optional<std::string> key_needed;  // provider whose key is missing or was refused
  bool already_subtitled = false;         // a retry with `replace` may help
  bool operator==(const Failed&) const = default;
};

}  // namespace job_status

using JobStatus = std::variant<job_status::Queued, job_status::Working, job_status::Failed>;

struct Job {
  std::filesystem::path video_path;  // canonical when it could be resolved
  JobStatus status;
  std::uint64_t id = 0;  // unique within one run, never reused
  bool from_watch = false;
  bool replace = false;  // may overwrite a subtitle file that already exists

  bool operator==(const Job&) const = default;
};

// The cancellation handle of a job in progress. Occupied while `stop_source` is present; `id`
// means nothing otherwise. Cancelling any copy of a stop_source cancels them all.
struct JobSlot {
  std::uint64_t id = 0;
  std::optional<std::stop_source> stop_source;

  bool occupied() const { return stop_source.has_value(); }
};

namespace events {

struct JobChanged {
  Job job;
};
struct JobRemoved {
  std::uint64_t id = 0;
};
struct Finished {
  LibraryItem item;
};
struct LibraryChanged {};

}  // namespace events

using EngineEvent =
    std::variant<events::JobChanged, events::JobRemoved, events::Finished, events::LibraryChanged>;

}  // namespace tessuro
