/*
 * Tests read_whole_file, which returns a file's bytes or an EngineError, and is_present_file. The
 * cases cover the size bound, links, files that report no size, entries that are not regular
 * files, a file closed by permissions, and which failures count as a missing file. io_code turns
 * an Io error into its errno code for the comparisons.
 */
#include "base/read_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/odd_files.hpp"
#include "support/temp_dir.hpp"

namespace tessuro {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Gives a default errc, value zero, for any error that is not Io, so such errors fail the code
// comparisons below.
std::errc io_code(const EngineError& error) {
  const auto* io = std::get_if<errors::Io>(&error);
  return io == nullptr ? std::errc() : static_cast<std::errc>(io->code.value());
}

TEST(ReadWholeFile, gives_the_bytes_of_a_regular_file_within_the_bound) {
  TempDir dir;
  // Past one read's buffer, with a NUL inside.
  std::string big(200000, 'x');
  // The NUL checks that the bytes come back whole rather than cut at a string terminator.
  big[70000] = '\0';
  test::write_file(dir / "big.bin", big);
  test::write_file(dir / "empty", "");
  fs::create_symlink(dir / "big.bin", dir / "link");

  struct Case {
    const char* name;
    std::size_t bound;
    std::optional<std::string> bytes;  // none: EFBIG
  };
  // The bound is inclusive: a file of exactly the bound reads, one byte under it fails with EFBIG,
  // and a bound of 0 still reads an empty file.
  const Case cases[] = {
      {"big.bin", big.size(), big},
      {"big.bin", big.size() - 1, std::nullopt},
      {"big.bin", 0, std::nullopt},
      {"link", big.size(), big},
      {"empty", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.name << " within " << c.bound);
    const Result<std::string> read = read_whole_file(dir / c.name, c.bound);
    if (c.bytes) {
      ASSERT_TRUE(read) << display(read.error());
      EXPECT_EQ(*read, *c.bytes);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(io_code(read.error()), std::errc::file_too_large) << display(read.error());
    }
  }
  // A regular file that reports no size (like those under /proc) is bounded while it is read.
  const Result<std::string> status = read_whole_file("/proc/self/status", 16);
  ASSERT_FALSE(status);
  EXPECT_EQ(io_code(status.error()), std::errc::file_too_large);
  // The same file reads under a bound of 1 << 20 (1048576 bytes), so the 16-byte failure comes
  // from the bound alone.
  EXPECT_TRUE(read_whole_file("/proc/self/status", 1 << 20));
}

TEST(ReadWholeFile, anything_but_a_regular_file_is_an_error_at_once_and_only_absence_is_missing) {
  TempDir dir;
  // The loop runs inside run_unless_hung, and each odd entry is expected to fail at once rather
  // than be waited on.
  test::run_unless_hung("reading odd files", [&] {
    const Result<std::string> absent = read_whole_file(dir / "absent", 1 << 20);
    ASSERT_FALSE(absent);
    EXPECT_TRUE(is_missing_file(absent.error()));
    for (const test::OddFile& odd : test::odd_files()) {
      SCOPED_TRACE(odd.what);
      const fs::path at = dir / odd.name;
      odd.make(at);
      // Each entry's shape is recorded first, so the test can confirm that the failed read left it
      // unchanged.
      const std::string before = test::entry_shape(at);
      const Result<std::string> read = read_whole_file(at, 1 << 20);
      ASSERT_FALSE(read);
      ASSERT_TRUE(holds<errors::Io>(read.error()));
      EXPECT_FALSE(is_missing_file(read.error())) << display(read.error());
      EXPECT_EQ(test::entry_shape(at), before);
    }
  });
  // These names are among the entries the loop made: a folder fails with EISDIR, and a fifo fails
  // with a plain message.
  const Result<std::string> folder = read_whole_file(dir / "folder", 1 << 20);
  ASSERT_FALSE(folder);
  EXPECT_EQ(io_code(folder.error()), std::errc::is_a_directory);
  const Result<std::string> fifo = read_whole_file(dir / "fifo", 1 << 20);
  ASSERT_FALSE(fifo);
  EXPECT_EQ(display(fifo.error()), "not a regular file");
}

TEST(ReadWholeFile, a_file_without_read_permission_is_an_error_but_not_missing) {
  TempDir dir;
  // The child runs as "nobody": it must reach the file, and only the file is closed to it.
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_exec);
  test::write_file(dir / "locked", "secret");
  fs::permissions(dir / "locked", fs::perms::none);
  // The child's exit code tells how it ended: 1 means the read succeeded, 2 that it reported
  // missing, 3 another error, and 0 the wanted permission denial.
  const int status = test::run_as_unprivileged_user([&] {
    const Result<std::string> read = read_whole_file(dir / "locked", 1 << 20);
    if (read) return 1;
    if (is_missing_file(read.error())) return 2;
    return io_code(read.error()) == std::errc::permission_denied ? 0 : 3;
  });
  EXPECT_EQ(status, 0);
}

TEST(IsPresentFile, follows_links_and_refuses_folders) {
  TempDir dir;
  test::write_file(dir / "file", "x");
  fs::create_directory(dir / "folder");
  fs::create_symlink(dir / "file", dir / "to_file");
  fs::create_symlink(dir / "gone", dir / "dangling");
  // Links are followed, so a link to a file counts, while a dangling link counts as absent, like a
  // missing name.
  const std::pair<const char*, bool> cases[] = {
      {"file", true}, {"to_file", true}, {"folder", false}, {"dangling", false}, {"absent", false},
  };
  for (const auto& [name, present] : cases) EXPECT_EQ(is_present_file(dir / name), present) << name;
}

}  // namespace
}  // namespace tessuro
