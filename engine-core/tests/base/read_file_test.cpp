#include "base/read_file.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace tessuro {
namespace {

using test::TempDir;

TEST(ReadWholeFile, gives_the_bytes_or_an_io_error_that_tells_a_missing_file) {
  TempDir dir;
  // Past one read's buffer, with a NUL inside.
  std::string big(200000, 'x');
  big[70000] = '\0';
  test::write_file(dir / "big.bin", big);
  test::write_file(dir / "empty", "");
  std::filesystem::create_directory(dir / "folder");

  auto read = read_whole_file(dir / "big.bin");
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, big);
  read = read_whole_file(dir / "empty");
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, "");

  read = read_whole_file(dir / "absent");
  ASSERT_FALSE(read);
  EXPECT_TRUE(is_missing_file(read.error()));
  read = read_whole_file(dir / "folder");
  ASSERT_FALSE(read);
  EXPECT_FALSE(is_missing_file(read.error()));
  ASSERT_TRUE(holds<errors::Io>(read.error()));
  EXPECT_EQ(std::get<errors::Io>(read.error()).code, std::errc::is_a_directory);
}

TEST(IsPresentFile, follows_links_and_refuses_folders) {
  TempDir dir;
  test::write_file(dir / "file", "x");
  std::filesystem::create_directory(dir / "folder");
  std::filesystem::create_symlink(dir / "file", dir / "to_file");
  std::filesystem::create_symlink(dir / "gone", dir / "dangling");
  const std::pair<const char*, bool> cases[] = {
      {"file", true}, {"to_file", true}, {"folder", false}, {"dangling", false}, {"absent", false},
  };
  for (const auto& [name, present] : cases) EXPECT_EQ(is_present_file(dir / name), present) << name;
}

}  // namespace
}  // namespace tessuro
