#pragma once
// Folder entries a walk meets that fail when read as what they look like, for tests of walks
// that must skip them and go on.

#include <filesystem>
#include <functional>
#include <vector>

namespace tessuro::test {

struct FailingEntry {
  const char* what;
  // Adds the entry to `dir`, named like a video, and old (written in 1970).
  std::function<void(const std::filesystem::path& dir)> make;
};

// A loop of links, a link to nothing, a folder nested past the path limit, a pipe.
std::vector<FailingEntry> failing_entries();

}  // namespace tessuro::test
