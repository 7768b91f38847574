/*
 * Test file-system helpers. TempDir makes a uniquely named folder and removes it whole. The file
 * helpers report failures through the running gtest test instead of throwing. ScopedEnv swaps an
 * environment variable for a scope, and nest_past_path_limit builds a tree deeper than one call
 * may name.
 */
#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace tessuro::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "tessuro-test-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place, which is why the string's own buffer is passed.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only folders behind; make them writable so they can go.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    // Symlinked folders are skipped, so permissions never change outside the tree; an error ends
    // the loop quietly.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }
  fs::remove_all(path_, ec);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // EXPECT, not ASSERT: on failure the test goes on and gets an empty string.
  EXPECT_TRUE(in.good()) << "cannot read " << path;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const fs::path& path, std::string_view bytes) {
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  EXPECT_TRUE(out.good()) << "cannot write " << path;
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  // The old value is copied now, since setenv may invalidate the pointer getenv returned.
  if (const char* old = std::getenv(name)) {
    had_ = true;
    old_ = old;
  }
  if (value == nullptr) {
    unsetenv(name);
  } else {
    setenv(name, value, 1);
  }
}

ScopedEnv::~ScopedEnv() {
  if (had_) {
    setenv(name_.c_str(), old_.c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

void set_write_time(const fs::path& path, std::int64_t seconds, long nanoseconds) {
  const struct timespec times[2] = {{static_cast<time_t>(seconds), nanoseconds},
                                    {static_cast<time_t>(seconds), nanoseconds}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

void nest_past_path_limit(const fs::path& dir, std::string_view leaf) {
  fs::create_directories(dir);
  // Folder by folder through descriptors: no single call ever sees the whole path.
  int fd = open(dir.c_str(), O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << dir;
  const std::string name(200, 'n');
  // Each step adds 201 characters. From a 20-character dir, 21 folders are made, reaching 4241,
  // past a PATH_MAX of 4096.
  for (std::size_t length = dir.native().size(); length <= PATH_MAX; length += name.size() + 1) {
    const int made = mkdirat(fd, name.c_str(), 0755);
    const int next = made == 0 ? openat(fd, name.c_str(), O_DIRECTORY | O_CLOEXEC) : -1;
    // The parent is closed before the check, so a failed step leaks no descriptor; ASSERT then
    // returns from this helper only.
    close(fd);
    fd = next;
    ASSERT_GE(fd, 0) << "nesting under " << dir;
  }
  const int file = openat(fd, std::string(leaf).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  close(fd);
  ASSERT_GE(file, 0) << leaf;
  close(file);
}

}  // namespace tessuro::test
