#pragma once
// The drops not yet answered: each `add` from its dispatch until its answer, and the paths that
// a drop kept from the last quit still could not reach. What the quit finds here is kept in the
// data folder (keep_held_drops), so that the next start queues it, as the settings saves queued
// at a quit are still written: a share that stopped answering loses no drop.
//
// Threads: any.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "commands/platform.hpp"

namespace tessuro::shell {

class HeldDrops {
 public:
  // Holds `paths` until let_go with the number returned (never 0).
  std::uint64_t hold(std::vector<std::string> paths);
  void let_go(std::uint64_t number);
  // The paths held, each once, in the order they were held.
  std::vector<std::string> paths() const;

 private:
  mutable std::mutex mutex_;
  std::uint64_t next_ = 1;
  std::map<std::uint64_t, std::vector<std::string>> held_;
};

// The responder of a drop kept from the last quit and sent again at start. Nobody waits for its
// answer; each path it names as not answering stays held in `held` until the next quit keeps it
// again. `held` outlives the answer.
std::unique_ptr<Responder> kept_drop_responder(HeldDrops& held);

}  // namespace tessuro::shell
