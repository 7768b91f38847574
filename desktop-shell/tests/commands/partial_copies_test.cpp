#include "commands/partial_copies.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "commands/file_steps.hpp"
#include "support/stalled_mount.hpp"
#include "support/temp_dir.hpp"

namespace tessuro::shell::test {
namespace {

namespace fs = std::filesystem;
using tessuro::test::read_file;
using tessuro::test::TempDir;
using tessuro::test::write_file;

// The names in `folder`, sorted; none when it is not there.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A record an earlier run left: its bytes as written, the path and a NUL.
void leave_record(const fs::path& records, const std::string& name, const std::string& bytes) {
  fs::create_directories(records);
  write_file(records / name, bytes);
}

std::string named(const fs::path& path) {
  return path.string() + std::string(1, '\0');
}

class PartialCopiesTest : public ::testing::Test {
 protected:
  ~PartialCopiesTest() override { keep_partial_copy_records({}); }
  TempDir data_;
  TempDir share_;
  const fs::path records_ = partial_copy_records_in(data_.path());
};

TEST_F(PartialCopiesTest, the_next_start_removes_only_partial_copies_its_records_name) {
  const fs::path folder = share_.path();
  const fs::path kept_file = folder / "film.srt";
  write_file(kept_file, "the person's subtitles");
  fs::create_directory(folder / "sub");
  const struct {
    const char* name;
    fs::path file;       // what the record names
    std::string record;  // its bytes, when not the path and a NUL
    const char* there;   // at `file` before: "file", "folder", "link", "the person's", none
    bool removed;        // the file went
    bool record_kept;    // kept for a later start
  } cases[] = {
      {"a partial copy", folder / ".tessuro-1f-2a-1.part", "", "file", true, false},
      {"in a folder deeper", folder / "sub" / ".tessuro-1f-2b-2.part", "", "file", true, false},
      {"gone already", folder / ".tessuro-1f-2c-3.part", "", nullptr, false, false},
      {"a folder of that name now", folder / ".tessuro-1f-2d-4.part", "", "folder", false, false},
      {"a link of that name now", folder / ".tessuro-1f-2e-5.part", "", "link", false, false},
      {"not a partial copy's name", kept_file, "", "the person's", false, false},
      {"a name like one", folder / ".tessuro-1f-2g.part", "", "file", false, false},
      {"a name with other letters", folder / ".tessuro-1f-2h-x.part", "", "file", false, false},
      {"cut short", folder / ".tessuro-1f-30-6.part", (folder / ".tessuro-1f-30-6.part").string(),
       "file", false, false},
      {"a relative path", ".tessuro-1f-31-7.part", ".tessuro-1f-31-7.part" + std::string(1, '\0'),
       nullptr, false, false},
      {"two paths", folder / ".tessuro-1f-32-8.part",
       named(folder / ".tessuro-1f-32-8.part") + named(folder / ".tessuro-1f-32-9.part"), "file",
       false, false},
      {"its folder not there (a share not mounted)", folder / "unmounted" / ".tessuro-1f-33-a.part",
       "", nullptr, false, true},
  };
  std::vector<std::string> expected_removed;
  std::vector<std::string> expected_kept;
  int n = 0;
  for (const auto& c : cases) {
    const std::string there = c.there ? c.there : "";
    if (there == "file") write_file(c.file, "part of a copy");
    if (there == "folder") fs::create_directory(c.file);
    if (there == "link") fs::create_symlink(kept_file, c.file);
    leave_record(records_, "5-1-" + std::to_string(n++),
                 c.record.empty() ? named(c.file) : c.record);
    if (c.removed) expected_removed.push_back(c.file.string());
    if (c.record_kept) expected_kept.push_back(c.file.string());
  }
  const ClearedCopies cleared = clear_interrupted_copies(records_, kFileBound);
  EXPECT_EQ(cleared.removed, expected_removed);
  EXPECT_EQ(cleared.kept, expected_kept);
  for (const auto& c : cases) {
    std::error_code ec;
    const bool there = fs::symlink_status(c.file, ec).type() != fs::file_type::not_found;
    EXPECT_EQ(there, c.there != nullptr && !c.removed) << c.name;
  }
  EXPECT_EQ(read_file(kept_file), "the person's subtitles");
  EXPECT_EQ(read_file(folder / ".tessuro-1f-30-6.part"), "part of a copy");
  EXPECT_TRUE(fs::is_symlink(folder / ".tessuro-1f-2e-5.part"));
  // Only the record whose file could not be told stays; a later start tries it again.
  ASSERT_EQ(names_in(records_).size(), 1U);
  EXPECT_EQ(clear_interrupted_copies(records_, kFileBound).kept, expected_kept);
  fs::create_directory(folder / "unmounted");
  write_file(folder / "unmounted" / ".tessuro-1f-33-a.part", "part of a copy");
  EXPECT_EQ(clear_interrupted_copies(records_, kFileBound).removed,
            std::vector<std::string>{(folder / "unmounted" / ".tessuro-1f-33-a.part").string()});
  EXPECT_EQ(names_in(records_), std::vector<std::string>{});
}

TEST_F(PartialCopiesTest, a_copy_in_progress_is_recorded_until_its_file_is_gone) {
  keep_partial_copy_records(records_);
  const std::string part = partial_copy_name(share_.path());
  ASSERT_TRUE(hold_partial_copy(part));
  // Written before the file is made.
  ASSERT_EQ(names_in(records_).size(), 1U);
  write_file(part, "part of a copy");
  ASSERT_TRUE(made_partial_copy(part));
  // A start beside this run (as in a test) leaves this run's copies alone.
  const ClearedCopies cleared = clear_interrupted_copies(records_, kFileBound);
  EXPECT_TRUE(cleared.removed.empty());
  EXPECT_TRUE(fs::exists(part));
  EXPECT_EQ(names_in(records_).size(), 1U);
  fs::remove(part);
  drop_partial_copy(part);
  EXPECT_EQ(names_in(records_), std::vector<std::string>{});
}

TEST_F(PartialCopiesTest, a_share_that_does_not_answer_keeps_its_records_and_holds_no_start) {
  tessuro::test::StalledMount mount;
  if (!mount.unavailable().empty()) GTEST_SKIP() << mount.unavailable();
  // Six folders on the stalled share, then a local partial copy.
  std::vector<std::string> stalled;
  for (int i = 0; i < 6; ++i) {
    stalled.push_back(
        (mount.path() / ("f" + std::to_string(i)) / ".tessuro-1f-3b-1.part").string());
    leave_record(records_, "6-1-" + std::to_string(i), named(stalled.back()));
  }
  const fs::path local = share_.path() / ".tessuro-1f-3a-1.part";
  write_file(local, "part of a copy");
  leave_record(records_, "6-1-9", named(local));
  // At start: handed to a thread of its own. It is held on the share, and only after the bound
  // four times over would it stop asking it; the start goes on at once.
  start_clearing_interrupted_copies(records_);
  EXPECT_TRUE(fs::exists(local));
  EXPECT_EQ(names_in(records_).size(), 7U);
  ASSERT_TRUE(mount.wait_for_lookup(std::chrono::seconds(30)));
  // Asked directly: each file that does not answer is given up within the bound, and after a
  // few the rest wait for a later start. Nothing is lost: every record stays.
  const ClearedCopies cleared = clear_interrupted_copies(records_, std::chrono::milliseconds(200));
  std::vector<std::string> kept = stalled;
  kept.push_back(local.string());
  EXPECT_EQ(cleared.kept, kept);
  EXPECT_TRUE(cleared.removed.empty());
  EXPECT_TRUE(fs::exists(local));
  // The share fails at last: could not tell, so its records stay; the local one is cleared
  // (by this call, or by the start's once it got past the share).
  mount.release();
  const ClearedCopies later = clear_interrupted_copies(records_, kFileBound);
  EXPECT_EQ(later.kept, stalled);
  EXPECT_FALSE(fs::exists(local));
  EXPECT_EQ(names_in(records_),
            (std::vector<std::string>{"6-1-0", "6-1-1", "6-1-2", "6-1-3", "6-1-4", "6-1-5"}));
}

}  // namespace
}  // namespace tessuro::shell::test
