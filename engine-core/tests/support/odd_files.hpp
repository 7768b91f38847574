#pragma once
// Entries that sit where the engine expects a file it reads whole, and that must never block
// the reader nor fill its memory: a FIFO, a folder, a link to an endless device, a loop of
// links (exists, cannot be opened) and, when the tests do not run as root, a file without
// read permission. Plus what a test of such places needs: a check that the entry was left as
// it was, a step run under a hang guard, and a step run as an unprivileged user.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tessuro::test {

struct OddFile {
  const char* what;
  const char* name;  // a file name for it, unique among these
  std::function<void(const std::filesystem::path& at)> make;  // `at` does not exist yet
};

std::vector<OddFile> odd_files();

// The entry at `path` itself (links not followed): its type, a link's target, a folder's
// names. Equal before and after means it was left alone.
std::string entry_shape(const std::filesystem::path& path);

// Runs `step` on a thread of its own. A step still running after `limit` has hung: the test
// fails and the process ends at once (a blocked read can't be stopped, and one that fills
// memory must not go on).
void run_unless_hung(const std::string& what, const std::function<void()>& step,
                     std::chrono::seconds limit = std::chrono::seconds(60));

// Runs `step` in a child process as the user "nobody" when the tests run as root (as the
// current user otherwise) and gives its exit status (0 to 255), or -1 when the child could
// not be run. `step` must not start threads.
int run_as_unprivileged_user(const std::function<int()>& step);

}  // namespace tessuro::test
