/*
 * Tests write_atomic: the target ends up holding exactly the new content, a failure leaves no
 * temporary beside it and names the target, and a link planted at the temporary name is replaced,
 * not followed. It also checks that the requested mode is applied and that the next write of a
 * target removes temporaries left by dead processes for that same target. temp_name builds the
 * temporary name these tests plant things at: the target, a dot, this process's pid, then ".tmp".
 */
#include "base/atomic_write.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/temp_dir.hpp"

namespace tessuro {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// For example, a target /t/config.toml in process 1234 gives /t/config.toml.1234.tmp, so a folder
// or link can be put there before the write.
std::string temp_name(const fs::path& target) {
  return target.string() + "." + std::to_string(getpid()) + ".tmp";
}

bool only_entry_is(const fs::path& folder, const std::string& name) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
  // Comparing with a one-element list checks that the named entry is there and that nothing else
  // is, so a leftover temporary fails the check.
  return names == std::vector<std::string>{name};
}

TEST(WriteAtomic, creates_missing_folders_then_the_file) {
  TempDir dir;
  const fs::path target = dir / "a/b/library.json";
  ASSERT_TRUE(write_atomic(target, "[]"));
  EXPECT_EQ(read_file(target), "[]");
  // Only the target is left in a/b: the temporary written beside it did not stay behind.
  EXPECT_TRUE(only_entry_is(dir / "a/b", "library.json"));
}

TEST(WriteAtomic, replaces_existing_content_completely) {
  TempDir dir;
  const fs::path target = dir / "f.txt";
  write_file(target, "a much longer old content");
  // The new text is shorter than the old, so any old bytes left after it would make the read
  // differ from "new".
  ASSERT_TRUE(write_atomic(target, "new"));
  EXPECT_EQ(read_file(target), "new");
}

TEST(WriteAtomic, folder_target_fails_and_leaves_no_temporary) {
  TempDir dir;
  const fs::path target = dir / "taken";
  fs::create_directory(target);
  const auto r = write_atomic(target, "x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(holds<errors::Io>(r.error()));
  EXPECT_TRUE(fs::is_directory(target));
  // Only "taken" remains in the parent, so the failed write removed its temporary.
  EXPECT_TRUE(only_entry_is(dir.path(), "taken"));
}

TEST(WriteAtomic, parent_that_is_a_file_fails_before_writing) {
  TempDir dir;
  write_file(dir / "file", "keep");
  EXPECT_FALSE(write_atomic(dir / "file/child.json", "x"));
  // The file standing where a folder is needed keeps its content.
  EXPECT_EQ(read_file(dir / "file"), "keep");
}

// The errno alone names no file: every failure says which file could not be saved.
TEST(WriteAtomic, a_failure_names_the_file) {
  TempDir dir;
  write_file(dir / "file", "keep");
  fs::create_directory(dir / "taken");
  // A non-empty folder at the temporary name of dir/blocked makes that write fail, though nothing
  // exists at the target itself.
  fs::create_directories(temp_name(dir / "blocked") + "/in the way");
  struct Case {
    const char* name;
    fs::path target;
    const char* why;
  };
  const Case cases[] = {
      {"a folder at the target", dir / "taken", "Is a directory (os error 21)"},
      {"a file where a parent folder goes", dir / "file/child.json",
       "Not a directory (os error 20)"},
      {"a folder at the temporary name", dir / "blocked", "Is a directory (os error 21)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Status written = write_atomic(c.target, "x");
    ASSERT_FALSE(written);
    // The whole text is compared: the target's path, then the system's message with its errno,
    // e.g. "Couldn't save <dir>/taken: Is a directory (os error 21)".
    EXPECT_EQ(display(written.error()), "Couldn't save " + c.target.string() + ": " + c.why);
  }
}

TEST(WriteAtomic, planted_link_at_the_temporary_name_never_redirects_the_write) {
  TempDir dir;
  const fs::path victim = dir / "victim";
  write_file(victim, "precious");
  const fs::path target = dir / "config.toml";
  fs::create_symlink(victim, temp_name(target));

  ASSERT_TRUE(write_atomic(target, "settings"));
  EXPECT_EQ(read_file(victim), "precious");
  EXPECT_EQ(read_file(target), "settings");
  EXPECT_FALSE(fs::is_symlink(target));
  // symlink_status rather than status, so a link still left at the temporary name counts even if
  // it dangles.
  EXPECT_FALSE(fs::exists(fs::symlink_status(temp_name(target))));
}

TEST(WriteAtomic, applies_the_requested_mode) {
  TempDir dir;
  const fs::path target = dir / "credentials.toml";
  ASSERT_TRUE(write_atomic(target, "k = 'v'\n", 0600));
  struct stat st {};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  // Masking with 0777 drops the file-type bits of st_mode and keeps only the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(WriteAtomic, temporaries_of_dead_processes_go_with_the_next_write_of_that_target) {
  TempDir t;
  // Above any possible pid, so surely not alive; the parent (ctest or the shell) is.
  const fs::path dead = t / "movie.srt.4194400.tmp";
  // The parent process is alive while the test runs, so its temporary must survive the cleanup.
  const fs::path alive = t / ("movie.srt." + std::to_string(::getppid()) + ".tmp");
  // These two have a pid-shaped or a non-numeric middle part, but belong to another target or to
  // no process: both must be kept.
  const fs::path other_target = t / "other.srt.4194400.tmp";
  const fs::path not_a_pid = t / "movie.srt.backup.tmp";
  for (const fs::path& p : {dead, alive, other_target, not_a_pid}) write_file(p, "left");
  ASSERT_TRUE(write_atomic(t / "movie.srt", "new"));
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_TRUE(fs::exists(alive));
  EXPECT_TRUE(fs::exists(other_target));
  EXPECT_TRUE(fs::exists(not_a_pid));
  EXPECT_EQ(read_file(t / "movie.srt"), "new");
}

TEST(WriteAtomic, bare_file_name_is_written_in_the_working_folder) {
  TempDir dir;
  const fs::path old = fs::current_path();
  fs::current_path(dir.path());
  const auto r = write_atomic("plain.txt", "x");
  // The working folder is restored before the ASSERT, so a failure cannot leave later tests
  // running in the temporary folder.
  fs::current_path(old);
  ASSERT_TRUE(r);
  EXPECT_EQ(read_file(dir / "plain.txt"), "x");
}

}  // namespace
}  // namespace tessuro
