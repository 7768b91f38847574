#pragma once
// The real wall clock for the commands. Any thread.

#include "commands/platform.hpp"

namespace tessuro::shell {

class SystemClock : public Clock {
 public:
  std::chrono::system_clock::time_point now() override { return std::chrono::system_clock::now(); }
};

}  // namespace tessuro::shell
