#pragma once
// File modes that hold for root too: the calling thread gives up the capability to override
// them (CAP_DAC_OVERRIDE) from its effective set, so a folder of mode 0555 refuses it new files
// though it still opens its own files of mode 0600 for writing. Threads started from this one
// afterwards inherit it; threads started before keep theirs. Given back on destruction.
// Construct and destroy on the test's main thread, before the threads that should be bound.

#include <string>

namespace tessuro::test {

class FileModesBinding {
 public:
  FileModesBinding();
  ~FileModesBinding();
  FileModesBinding(const FileModesBinding&) = delete;
  FileModesBinding& operator=(const FileModesBinding&) = delete;

  // Empty when file modes bind this thread; otherwise why not (the test should skip).
  const std::string& unavailable() const { return unavailable_; }

 private:
  std::string unavailable_;
  bool dropped_ = false;
};

}  // namespace tessuro::test
