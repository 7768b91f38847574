/*
 * Helps tests that meet entries other than plain readable files. It provides builders for such
 * entries and a text form of whatever lies at a path, which tests can compare before and after. It
 * also offers two ways to run a step: one ends the whole process if the step outlasts a time
 * limit, and one runs the step in a forked child without root.
 */
#include "support/odd_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "support/temp_dir.hpp"

namespace tessuro::test {

namespace fs = std::filesystem;

// Each item gives a description, a name for the entry and a builder that creates it at the full
// path it is given.
std::vector<OddFile> odd_files() {
  std::vector<OddFile> out = {
      {"a FIFO", "fifo",
       [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0) << at; }},
      {"a folder", "folder",
       [](const fs::path& at) {
         fs::create_directory(at);
         write_file(at / "inside", "kept");
       }},
      {"a link to /dev/zero", "zero",
       [](const fs::path& at) { fs::create_symlink("/dev/zero", at); }},
      {"a loop of links", "loop",
       [](const fs::path& at) { fs::create_symlink(at.filename(), at); }},
  };
  // Root reads every file: for it the entries above are the unreadable ones.
  if (::geteuid() != 0) {
    out.push_back({"a file without read permission", "locked", [](const fs::path& at) {
                     write_file(at, "secret");
                     // Only owner write is left, so even the owner cannot read the file.
                     fs::permissions(at, fs::perms::owner_write);
                   }});
  }
  return out;
}

std::string entry_shape(const fs::path& path) {
  std::error_code ec;
  // symlink_status does not follow links, so a link is shown as a link and not as its target. A
  // missing path gives not_found without an error, shown as "nothing".
  const fs::file_status st = fs::symlink_status(path, ec);
  if (ec) return "error: " + ec.message();
  switch (st.type()) {
    case fs::file_type::not_found:
      return "nothing";
    case fs::file_type::regular:
      return "file of " + std::to_string(fs::file_size(path, ec)) + " bytes";
    case fs::file_type::symlink:
      return "link to " + fs::read_symlink(path, ec).native();
    case fs::file_type::fifo:
      return "FIFO";
    case fs::file_type::directory: {
      std::vector<std::string> names;
      // The names are sorted because folder order is unspecified. An error while listing stops the
      // listing and keeps the names read so far.
      for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
        names.push_back(it->path().filename().native());
      }
      std::sort(names.begin(), names.end());
      std::string out = "folder:";
      for (const std::string& name : names) out += " " + name;
      return out;
    }
    default:
      return "other";
  }
}

void run_unless_hung(const std::string& what, const std::function<void()>& step,
                     std::chrono::seconds limit) {
  struct Shared {
    std::mutex mutex;
    std::condition_variable done_changed;
    bool done = false;
  };
  // The runner thread holds the state through its own pointer rather than a reference into this
  // frame.
  const auto shared = std::make_shared<Shared>();
  std::thread runner([shared, &step] {
    step();
    std::lock_guard lock(shared->mutex);
    shared->done = true;
    shared->done_changed.notify_all();
  });
  std::unique_lock lock(shared->mutex);
  // The predicate covers spurious wakeups and a step that finished before the wait began.
  if (!shared->done_changed.wait_for(lock, limit, [&] { return shared->done; })) {
    ADD_FAILURE() << what << ": still running after " << limit.count() << " s";
    (void)std::fflush(stdout);
    (void)std::fflush(stderr);
    // _Exit ends the process at once with the hung thread still running, since destroying a
    // joinable std::thread would call std::terminate. stdio is flushed first because _Exit does
    // not flush it.
    std::_Exit(1);
  }
  lock.unlock();
  runner.join();
}

int run_as_unprivileged_user(const std::function<int()>& step) {
  (void)std::fflush(stdout);
  (void)std::fflush(stderr);
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    // Only root switches, group first because after setuid it could no longer change its group. A
    // failed switch exits with 254, and without root the step runs as the current user.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(254);
    ::_exit(step());
  }
  int status = 0;
  // waitpid is retried when a signal interrupts it. Any other error, or a child ended by a signal,
  // gives -1.
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace tessuro::test
