#pragma once
// A folder nothing can be written in, also by root: a fresh folder bound onto itself and
// remounted read-only, in a private mount namespace of the calling thread (so the mount never
// outlives the test process, and threads started from this one see it too). Needs root.
// Construct and destroy on the test's main thread.

#include <filesystem>
#include <string>

#include "support/temp_dir.hpp"

namespace tessuro::test {

class ReadOnlyMount {
 public:
  // `prepare` fills the folder before it is made read-only.
  template <typename Prepare>
  explicit ReadOnlyMount(Prepare prepare) {
    prepare(dir_.path());
    mount_it();
  }
  ReadOnlyMount() : ReadOnlyMount([](const std::filesystem::path&) {}) {}
  ~ReadOnlyMount();
  ReadOnlyMount(const ReadOnlyMount&) = delete;
  ReadOnlyMount& operator=(const ReadOnlyMount&) = delete;

  // Empty when the folder is read-only; otherwise why not (the test should skip).
  const std::string& unavailable() const { return unavailable_; }
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  void mount_it();

  TempDir dir_;
  std::string unavailable_;
  bool mounted_ = false;
};

}  // namespace tessuro::test
