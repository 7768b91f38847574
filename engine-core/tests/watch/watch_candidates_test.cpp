#include "watch/watch_candidates.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "support/failing_entries.hpp"
#include "support/stalled_mount.hpp"
#include "support/temp_dir.hpp"

namespace tessuro {
namespace {

namespace fs = std::filesystem;
using test::set_write_time;
using test::TempDir;
using test::write_file;

WatchFolder folder_at(const fs::path& path, bool recursive = true) {
  WatchFolder f;
  f.path = path;
  f.recursive = recursive;
  return f;
}

std::set<fs::path> as_set(const std::vector<fs::path>& paths) {
  return {paths.begin(), paths.end()};
}

TEST(IsInsideWatchFolder, the_first_folder_in_the_list_that_governs_the_path_wins) {
  const WatchFolder a = folder_at("/w/A", true);
  const WatchFolder a_sub_flat = folder_at("/w/A/sub", false);
  const WatchFolder b_flat = folder_at("/w/B/", false);
  const std::vector<WatchFolder> a_first = {a, a_sub_flat, b_flat};
  const std::vector<WatchFolder> sub_first = {a_sub_flat, a, b_flat};

  // The path, then the index of the governing folder in a_first and in sub_first (-1: none).
  const std::tuple<const char*, int, int> cases[] = {
      {"/w/A/sub/x.mp4", 0, 0},
      {"/w/A/sub/deeper/x.mp4", 0, 1},  // a flat folder never governs a grandchild
      {"/w/A/x.mp4", 0, 1},
      {"/w/A", 0, 1},                // a recursive folder's own path is inside it
      {"/w//A/./sub//x.mp4", 0, 0},  // compared by components
      {"/w/AB/x.mp4", -1, -1},       // not a prefix by components
      {"/w/a/x.mp4", -1, -1},        // letter case matters
      {"/w/B/x.mp4", 2, 2},
      {"/w/B/c/x.mp4", -1, -1},
      {"/w/B", -1, -1},  // a flat folder's own path is not one of its entries
      {"/", -1, -1},
  };
  for (const auto& [path, in_a_first, in_sub_first] : cases) {
    const WatchFolder* got = is_inside_watch_folder(path, a_first);
    EXPECT_EQ(got ? got - a_first.data() : -1, in_a_first) << path;
    got = is_inside_watch_folder(path, sub_first);
    EXPECT_EQ(got ? got - sub_first.data() : -1, in_sub_first) << path;
  }
  EXPECT_EQ(is_inside_watch_folder("/w/A/x.mp4", {}), nullptr);
}

TEST(IsCandidate, name_rules_subtitles_and_file_kind) {
  TempDir dir;
  const WatchFolder folder = folder_at(dir.path());
  write_file(dir / "movie.mp4", "video");
  write_file(dir / ".movie.mp4", "video");
  write_file(dir / "notes.txt", "text");
  write_file(dir / "done.mkv", "video");
  write_file(dir / "done.srt", "1\n00:00:00,000 --> 00:00:01,000\nhi\n");
  write_file(dir / "empty_srt.mkv", "video");
  write_file(dir / "empty_srt.srt", "");
  fs::create_directories(dir / "show.mkv");
  fs::create_directories(dir / ".hidden");
  write_file(dir / ".hidden" / "inside.mp4", "video");
  fs::create_symlink(dir / "movie.mp4", dir / "link.mp4");
  fs::create_symlink(dir / "gone.mp4", dir / "broken.mp4");
  fs::create_symlink(dir / "show.mkv", dir / "dirlink.mp4");

  EXPECT_TRUE(is_candidate(dir / "movie.mp4", folder));
  EXPECT_FALSE(is_candidate(dir / ".movie.mp4", folder));
  EXPECT_FALSE(is_candidate(dir / "notes.txt", folder));
  EXPECT_FALSE(is_candidate(dir / "done.mkv", folder));      // a non-empty subtitle file beside it
  EXPECT_TRUE(is_candidate(dir / "empty_srt.mkv", folder));  // an empty one does not count
  EXPECT_FALSE(is_candidate(dir / "show.mkv", folder));      // a folder with a video name
  // Only the file's own name is examined, not the folders above it.
  EXPECT_TRUE(is_candidate(dir / ".hidden" / "inside.mp4", folder));
  EXPECT_TRUE(is_candidate(dir / "link.mp4", folder));  // links are followed here
  EXPECT_FALSE(is_candidate(dir / "broken.mp4", folder));
  EXPECT_FALSE(is_candidate(dir / "dirlink.mp4", folder));
  EXPECT_FALSE(is_candidate(dir / "missing.mp4", folder));
}

TEST(IsCandidate, jav_only_needs_a_video_code_in_the_name) {
  TempDir dir;
  write_file(dir / "ABC-123.mp4", "video");
  write_file(dir / "holiday.mp4", "video");
  WatchFolder folder = folder_at(dir.path());
  EXPECT_TRUE(is_candidate(dir / "holiday.mp4", folder));
  folder.jav_only = true;
  EXPECT_TRUE(is_candidate(dir / "ABC-123.mp4", folder));
  EXPECT_FALSE(is_candidate(dir / "holiday.mp4", folder));
}

TEST(IsCandidate, files_older_than_the_folder_count_only_with_backfill) {
  TempDir dir;
  const fs::path video = dir / "movie.mp4";
  write_file(video, "video");
  // A date in the future, so the file's birth time (now) never decides.
  const std::int64_t added_at = static_cast<std::int64_t>(std::time(nullptr)) + 100000;
  WatchFolder folder = folder_at(dir.path());
  folder.added_at = static_cast<std::uint64_t>(added_at);

  set_write_time(video, added_at);
  EXPECT_TRUE(is_candidate(video, folder));  // equal counts
  set_write_time(video, added_at - 1, 999'999'999);
  EXPECT_FALSE(is_candidate(video, folder));  // the fraction is dropped
  set_write_time(video, -100);
  EXPECT_FALSE(is_candidate(video, folder));  // before 1970 is 0, not a huge number
  folder.backfill = true;
  EXPECT_TRUE(is_candidate(video, folder));
  set_write_time(video, added_at - 1);
  EXPECT_TRUE(is_candidate(video, folder));
}

TEST(IsCandidate, a_file_copied_in_late_counts_by_its_birth_time) {
  TempDir dir;
  const fs::path video = dir / "movie.mp4";
  write_file(video, "video");
  struct statx st {};
  ASSERT_EQ(statx(AT_FDCWD, video.c_str(), 0, STATX_BTIME, &st), 0);
  if (!(st.stx_mask & STATX_BTIME)) GTEST_SKIP() << "this file system records no birth time";
  // Copied in after the folder was added, but with a write time from long before.
  WatchFolder folder = folder_at(dir.path());
  folder.added_at = static_cast<std::uint64_t>(st.stx_btime.tv_sec);
  set_write_time(video, 1'000'000'000);
  EXPECT_TRUE(is_candidate(video, folder));
  folder.added_at += 1;
  EXPECT_FALSE(is_candidate(video, folder));
}

// A tree with a little of everything a scan must pass over.
struct ScanTree {
  TempDir dir;
  fs::path root = dir / "watched";

  ScanTree() {
    fs::create_directories(root / "sub" / "deeper");
    fs::create_directories(root / ".hidden");
    fs::create_directories(root / "locked");
    write_file(root / "a.mp4", "video");
    write_file(root / "notes.txt", "text");
    write_file(root / ".dot.mp4", "video");
    write_file(root / "sub" / "b.mkv", "video");
    write_file(root / "sub" / "deeper" / "c.webm", "video");
    write_file(root / "sub" / "done.avi", "video");
    write_file(root / "sub" / "done.srt", "subtitle text");
    write_file(root / ".hidden" / "h.mp4", "video");
    write_file(root / "locked" / "l.mp4", "video");
    write_file(dir / "outside.mp4", "video");
    fs::create_symlink(root, root / "sub" / "loop");                 // a loop back to the top
    fs::create_symlink(root / "a.mp4", root / "sub" / "alias.mp4");  // a link to a file
    fs::create_symlink(dir / "outside.mp4", root / "outside.mp4");   // a link leading out
    fs::create_directory_symlink(dir.path(), root / "up");
  }
};

TEST(ScanFolder, walks_the_tree_without_following_links_or_entering_dot_folders) {
  ScanTree tree;
  const fs::path& r = tree.root;
  EXPECT_EQ(as_set(scan_folder(folder_at(r))),
            (std::set<fs::path>{r / "a.mp4", r / "sub" / "b.mkv", r / "sub" / "deeper" / "c.webm",
                                r / "locked" / "l.mp4"}));
  EXPECT_EQ(as_set(scan_folder(folder_at(r, false))), (std::set<fs::path>{r / "a.mp4"}));
  // The top folder is listed even when its own name begins with a dot.
  EXPECT_EQ(scan_folder(folder_at(r / ".hidden")),
            (std::vector<fs::path>{r / ".hidden" / "h.mp4"}));
  EXPECT_TRUE(scan_folder(folder_at(r / "missing")).empty());
  EXPECT_TRUE(scan_folder(folder_at(r / "a.mp4")).empty());
}

TEST(ScanFolder, lists_overlapping_folders_once_each) {
  ScanTree tree;
  const fs::path& r = tree.root;
  const std::vector<WatchFolder> folders = {folder_at(r / "sub" / "deeper"),
                                            folder_at(r / "sub", false)};
  EXPECT_EQ(scan_watch_folders(folders),
            (std::vector<fs::path>{r / "sub" / "deeper" / "c.webm", r / "sub" / "b.mkv"}));
  const std::vector<WatchFolder> twice = {folder_at(r / "sub" / "deeper"),
                                          folder_at(r / "sub" / "deeper")};
  EXPECT_EQ(scan_watch_folders(twice).size(), 2u);
}

// Runs scan_folder in a child process as an ordinary user, since root reads every folder.
// Gives the paths found, one per line.
std::vector<fs::path> scan_as_unprivileged_user(const WatchFolder& folder) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
    std::string out;
    for (const fs::path& p : scan_folder(folder)) out += p.native() + "\n";
    const char* data = out.data();
    std::size_t left = out.size();
    while (left > 0) {
      const ssize_t n = write(fds[1], data, left);
      if (n <= 0) _exit(3);
      data += n;
      left -= static_cast<std::size_t>(n);
    }
    _exit(0);
  }
  close(fds[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
    text.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  std::vector<fs::path> paths;
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
       start = end + 1) {
    paths.emplace_back(text.substr(start, end - start));
  }
  return paths;
}

TEST(ScanFolder, skips_a_folder_it_cannot_list_and_walks_its_siblings) {
  ScanTree tree;
  const fs::path& r = tree.root;
  // The unprivileged child must reach the tree; only "locked" is closed to it.
  fs::permissions(tree.dir.path(), fs::perms::owner_all | fs::perms::group_read |
                                       fs::perms::group_exec | fs::perms::others_read |
                                       fs::perms::others_exec);
  fs::permissions(r / "locked", fs::perms::none);
  EXPECT_EQ(
      as_set(scan_as_unprivileged_user(folder_at(r))),
      (std::set<fs::path>{r / "a.mp4", r / "sub" / "b.mkv", r / "sub" / "deeper" / "c.webm"}));
  EXPECT_TRUE(scan_as_unprivileged_user(folder_at(r / "locked")).empty());
}

TEST(ScanFolder, an_entry_that_fails_is_skipped_and_the_walk_goes_on) {
  for (const test::FailingEntry& c : test::failing_entries()) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path root = dir / "w";
    // Enough neighbours that the failing entry sits among them in listing order.
    std::set<fs::path> expected;
    for (int i = 0; i < 12; ++i) {
      const fs::path video = root / ("v" + std::to_string(i) + ".mp4");
      write_file(video, "v");
      expected.insert(video);
    }
    write_file(root / "sub" / "inner.mkv", "v");
    expected.insert(root / "sub" / "inner.mkv");
    c.make(root);
    EXPECT_EQ(as_set(scan_folder(folder_at(root))), expected);
  }
}

TEST(ScanFolder, a_folder_whose_listing_fails_part_way_is_skipped_and_the_walk_goes_on) {
  TempDir dir;
  const fs::path root = dir / "w";
  std::set<fs::path> expected;
  for (const char* name : {"a.mp4", "aa/b.mkv", "zz/c.webm", "zz/deeper/d.mp4"}) {
    write_file(root / name, "v");
    expected.insert(root / name);
  }
  test::StalledMount mount(test::FailingListing{{"one", "two"}, root / "mm"});
  if (!mount.unavailable().empty()) GTEST_SKIP() << mount.unavailable();
  {
    // The listing gives its entries, then fails.
    DIR* d = opendir(mount.path().c_str());
    ASSERT_NE(d, nullptr);
    std::set<std::string> names;
    errno = 0;
    while (const dirent* e = readdir(d)) names.insert(e->d_name);
    EXPECT_EQ(errno, EIO);
    closedir(d);
    EXPECT_EQ(names, (std::set<std::string>{"one", "two"}));
  }
  const fs::path other = dir / "other";
  write_file(other / "e.mp4", "v");
  expected.insert(other / "e.mp4");
  // Inside a watched folder, and as a watched folder of its own.
  EXPECT_EQ(as_set(scan_watch_folders(
                std::vector{folder_at(mount.path()), folder_at(root), folder_at(other)})),
            expected);
}

}  // namespace
}  // namespace tessuro
