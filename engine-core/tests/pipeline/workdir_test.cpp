/*
 * Tests how a video gets its job folder under the cache. prepare_job_dir resolves the video path
 * and names the folder by it. It writes a compact manifest of path, size, last-write time in ms
 * and language, and it reuses the folder only when the stored manifest matches by value. A stale
 * or new folder is stopped by subtitles already beside the video unless replace is set, and
 * check_srt_target refuses first a subtitle path recorded for another video. prune_jobs,
 * retire_job_dir and remove_job_dir clear old or dropped folders by renaming each away before its
 * contents go, and the work-folder readers give none for malformed JSON.
 */
#include "pipeline/workdir.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "formats/srt_placement.hpp"
#include "formats/transcript_files.hpp"
#include "support/temp_dir.hpp"

namespace tessuro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::read_file;
using test::TempDir;
using test::write_file;

// Sets a path's last-write time (the link itself for a link).
void set_mtime(const fs::path& path, std::int64_t secs, long nanos = 0) {
  struct timespec times[2];
  times[0].tv_sec = secs;
  times[0].tv_nsec = nanos;
  // utimensat reads index 0 as the access time and index 1 as the modification time, so copying
  // the entry sets both to the given instant.
  times[1] = times[0];
  // AT_SYMLINK_NOFOLLOW changes a link's own time and leaves its target alone, which lets the
  // prune test age a link by itself.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

class JobDirTest : public testing::Test {
 protected:
  void SetUp() override {
    dirs_ = data_dirs_in_home(home_.path());
    fs::create_directories(videos_);
    write_file(video_, "not really a video");
    // The content is 18 bytes, and 1'700'000'000 s plus 123'456'789 ns is recorded in the manifest
    // as 1700000000123 ms.
    set_mtime(video_, 1'700'000'000, 123'456'789);
  }

  // This is where prepare_job_dir is expected to put this video's folder: under the cache's jobs
  // folder, named by job_key of the video path, a name of 16 characters as the next test checks.
  fs::path job_folder() const { return dirs_.cache / "jobs" / job_key(video_); }

  TempDir home_;
  DataDirs dirs_;
  // home_ must stay declared before videos_ and video_, because members are initialized in
  // declaration order and both paths are built from it.
  fs::path videos_ = home_ / "videos";
  fs::path video_ = videos_ / "movie.mp4";
};

TEST_F(JobDirTest, new_folder_gets_a_compact_manifest) {
  const auto job = prepare_job_dir(dirs_, "ja", video_, false);
  ASSERT_TRUE(job) << display(job.error());
  EXPECT_EQ(job->video, video_);
  EXPECT_EQ(job->dir, job_folder());
  EXPECT_EQ(job->dir.filename().string().size(), 16u);
  // The text must match exactly: no spaces, keys in this order, size 18 and modified_ms from the
  // time set in SetUp.
  EXPECT_EQ(read_file(job->dir / "manifest.json"),
            R"({"version":1,"video":")" + video_.string() +
                R"(","size":18,"modified_ms":1700000000123,"language":"ja"})");
}

TEST_F(JobDirTest, same_video_under_other_paths_gets_the_same_folder) {
  const auto first = prepare_job_dir(dirs_, "ja", video_, false);
  ASSERT_TRUE(first);
  // A cached file in the folder shows whether the later calls reuse the folder or start it afresh.
  write_file(first->dir / "transcript.json", "cached");
  fs::create_symlink(video_, home_ / "link.mp4");
  fs::create_directories(videos_ / "sub");
  // The video is reached through a link, through sub/.. (sub is created so that step exists on
  // disk), and through a doubled slash with a dot. Each spelling resolves to video_, so it gets
  // the key and folder of the first call.
  for (const fs::path& other : {home_ / "link.mp4", videos_ / "sub" / ".." / "movie.mp4",
                                fs::path(videos_.string() + "//./movie.mp4")}) {
    const auto again = prepare_job_dir(dirs_, "ja", other, false);
    ASSERT_TRUE(again) << other;
    EXPECT_EQ(again->video, video_) << other;
    EXPECT_EQ(again->dir, first->dir) << other;
  }
  EXPECT_EQ(read_file(first->dir / "transcript.json"), "cached");  // reused every time
}

TEST_F(JobDirTest, changed_language_or_video_replaces_the_folder) {
  struct Change {
    const char* name;
    std::function<void()> apply;
    std::string language;
  };
  // Each change leaves a stale manifest. The language case asks for en instead of ja. touched
  // gives 1700000001000 ms instead of 1700000000123. resized writes 26 bytes and then restores the
  // exact time, so only the size differs from 18.
  const Change changes[] = {
      {"language", [] {}, "en"},
      {"touched", [this] { set_mtime(video_, 1'700'000'001); }, "ja"},
      {"resized",
       [this] {
         write_file(video_, "longer than before, really");
         set_mtime(video_, 1'700'000'000, 123'456'789);
       },
       "ja"},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    set_mtime(video_, 1'700'000'000, 123'456'789);
    write_file(video_, "not really a video");
    // Each pass starts from the baseline video. Writing changes the last-write time, so the time
    // is set again after the write, and the call with ja leaves a folder that matches the
    // baseline.
    set_mtime(video_, 1'700'000'000, 123'456'789);
    ASSERT_TRUE(prepare_job_dir(dirs_, "ja", video_, false));
    write_file(job_folder() / "transcript.json", "cached");
    change.apply();
    const auto job = prepare_job_dir(dirs_, change.language, video_, false);
    ASSERT_TRUE(job);
    // The stale folder was replaced, so the cached transcript is gone and the new manifest carries
    // the requested language.
    EXPECT_FALSE(fs::exists(job->dir / "transcript.json"));
    EXPECT_EQ(parse_manifest(read_file(job->dir / "manifest.json"))->language, change.language);
  }
}

TEST_F(JobDirTest, stale_folder_with_subtitles_beside_stops_unless_replace) {
  ASSERT_TRUE(prepare_job_dir(dirs_, "ja", video_, false));
  write_file(job_folder() / "transcript.json", "cached");
  write_file(videos_ / "movie.srt", "1\n00:00:00,000 --> 00:00:01,000\nx\n");

  // The manifest says ja but en is asked for, and a non-empty SRT sits beside the video, so the
  // call stops with AlreadySubtitled naming that SRT instead of replacing the folder.
  const auto stopped = prepare_job_dir(dirs_, "en", video_, false);
  ASSERT_FALSE(stopped);
  ASSERT_TRUE(holds<errors::AlreadySubtitled>(stopped.error()));
  EXPECT_EQ(std::get<errors::AlreadySubtitled>(stopped.error()).path, videos_ / "movie.srt");
  EXPECT_EQ(read_file(job_folder() / "transcript.json"), "cached");  // untouched
  // The manifest still names ja, so nothing in the folder was rewritten.
  EXPECT_NE(read_file(job_folder() / "manifest.json").find("\"ja\""), std::string::npos);

  // A matching manifest reuses the folder without looking for subtitles.
  EXPECT_TRUE(prepare_job_dir(dirs_, "ja", video_, false));

  // With replace set, the stale folder is replaced even though the SRT is still there.
  const auto replaced = prepare_job_dir(dirs_, "en", video_, true);
  ASSERT_TRUE(replaced);
  EXPECT_FALSE(fs::exists(job_folder() / "transcript.json"));
}

TEST_F(JobDirTest, new_video_with_subtitles_beside_stops) {
  write_file(videos_ / "movie.srt", "1\n");
  const auto stopped = prepare_job_dir(dirs_, "ja", video_, false);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(holds<errors::AlreadySubtitled>(stopped.error()));
  // The check runs before the folder is made, so a stopped new video leaves no folder behind.
  EXPECT_FALSE(fs::exists(job_folder()));
  // An empty SRT file does not count.
  write_file(videos_ / "movie.srt", "");
  EXPECT_TRUE(prepare_job_dir(dirs_, "ja", video_, false));
}

TEST_F(JobDirTest, stored_manifest_matches_by_value_only) {
  ASSERT_TRUE(prepare_job_dir(dirs_, "ja", video_, false));
  const auto manifest_path = job_folder() / "manifest.json";
  const std::string v = video_.string();
  struct Case {
    std::string json;
    bool matches;
  };
  // These manifests match: keys in another order, extra keys, the five values as an array in
  // version, video, size, modified_ms, language order, and the path with doubled and trailing
  // slashes. These don't: version 2, modified_ms one higher, a language with a trailing space, a
  // repeated key even with the same value, the time written as a fraction, text after the closing
  // brace, and text that is not JSON.
  const Case cases[] = {
      // Other key order, extra keys, the array form, another spelling of the same path.
      {R"({"language":"ja","extra":[1,2],"modified_ms":1700000000123,"size":18,"video":")" + v +
           R"(","version":1})",
       true},
      {R"([1,")" + v + R"(",18,1700000000123,"ja"])", true},
      {R"({"version":1,"video":")" + videos_.string() +
           R"(//movie.mp4/","size":18,"modified_ms":1700000000123,"language":"ja"})",
       true},
      {R"({"version":2,"video":")" + v +
           R"(","size":18,"modified_ms":1700000000123,"language":"ja"})",
       false},
      {R"({"version":1,"video":")" + v +
           R"(","size":18,"modified_ms":1700000000124,"language":"ja"})",
       false},
      {R"({"version":1,"video":")" + v +
           R"(","size":18,"modified_ms":1700000000123,"language":"ja "})",
       false},
      {R"({"version":1,"version":1,"video":")" + v +
           R"(","size":18,"modified_ms":1700000000123,"language":"ja"})",
       false},
      {R"({"version":1,"video":")" + v +
           R"(","size":18,"modified_ms":1700000000123.0,"language":"ja"})",
       false},
      {R"({"version":1,"video":")" + v +
           R"(","size":18,"modified_ms":1700000000123,"language":"ja"}x)",
       false},
      {"garbage", false},
  };
  // A marker dropped before each call survives only if the folder is reused, so its presence shows
  // whether the written manifest matched. No SRT is beside the video, so a mismatch replaces the
  // folder instead of stopping.
  for (const Case& c : cases) {
    write_file(manifest_path, c.json);
    write_file(job_folder() / "marker", "");
    ASSERT_TRUE(prepare_job_dir(dirs_, "ja", video_, false)) << c.json;
    EXPECT_EQ(fs::exists(job_folder() / "marker"), c.matches) << c.json;
  }
}

TEST_F(JobDirTest, last_write_before_1970_gives_zero) {
  // The time is one day before 1970, and it is recorded as 0 ms instead of as a negative count.
  set_mtime(video_, -86'400);
  const auto job = prepare_job_dir(dirs_, "ja", video_, false);
  ASSERT_TRUE(job);
  EXPECT_EQ(parse_manifest(read_file(job->dir / "manifest.json"))->modified_ms, 0u);
}

TEST_F(JobDirTest, errors) {
  const auto missing = prepare_job_dir(dirs_, "ja", videos_ / "gone.mp4", false);
  ASSERT_FALSE(missing);
  // The message names the path as it was given.
  EXPECT_EQ(display(missing.error()), (videos_ / "gone.mp4").string() + " can't be opened");

  write_file(videos_ / "\xff.mp4", "v");
  // This file exists, yet its name gives a Media error rather than an open or Io error.
  const auto not_text = prepare_job_dir(dirs_, "ja", videos_ / "\xff.mp4", false);
  ASSERT_FALSE(not_text);
  EXPECT_TRUE(holds<errors::Media>(not_text.error()));

  // <cache>/jobs is a file: the folder can't be created.
  write_file(dirs_.cache / "jobs", "");
  const auto blocked = prepare_job_dir(dirs_, "ja", video_, false);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(holds<errors::Io>(blocked.error()));
}

// movie.srt recorded by the library for movie.mkv: while it is there as a file (the subtitle
// list shows the item then, so the way out the text names can be taken) it is refused to
// movie.mp4 before anything else, replace or not. Whatever else sits there is no subtitle file of
// movie.mkv's to keep: only the usual rule applies.
TEST_F(JobDirTest, another_videos_recorded_file_is_refused_first_and_only_while_it_is_there) {
  const fs::path srt = videos_ / "movie.srt";
  const fs::path mkv = videos_ / "movie.mkv";
  // owner reports movie.mkv as the owner of movie.srt whenever any other video asks, and reports
  // no owner for movie.mkv itself or for any other path.
  const SrtOwner owner = [&](const fs::path& at, const fs::path& video) -> std::optional<fs::path> {
    if (at == srt && video != mkv) return mkv;
    return std::nullopt;
  };
  const std::string twin = "subtitles at " + srt.string() + " belong to " + mkv.string() +
                           "; forget that item to replace them";
  enum class Outcome { Free, AlreadySubtitled, Twin };
  struct Case {
    const char* what;
    std::function<void()> make;
    Outcome without_replace;
    Outcome with_replace;
  };
  // An empty file counts here, unlike the empty SRT beside a new video above. A link counts
  // through its target, and a dangling link counts as nothing. A folder or FIFO at the path is
  // refused as already subtitled only without replace.
  const Case cases[] = {
      {"their subtitles", [&] { write_file(srt, "1\n00:00:00,000 --> 00:00:01,000\nx\n"); },
       Outcome::Twin, Outcome::Twin},
      {"an empty file", [&] { write_file(srt, ""); }, Outcome::Twin, Outcome::Twin},
      {"a link to their subtitles",
       [&] {
         write_file(videos_ / "kept.srt", "1\n");
         fs::create_symlink("kept.srt", srt);
       },
       Outcome::Twin, Outcome::Twin},
      {"nothing", [] {}, Outcome::Free, Outcome::Free},
      {"a dangling link", [&] { fs::create_symlink("gone.srt", srt); }, Outcome::Free,
       Outcome::Free},
      {"a folder", [&] { fs::create_directory(srt); }, Outcome::AlreadySubtitled, Outcome::Free},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(srt.c_str(), 0644), 0); }, Outcome::AlreadySubtitled,
       Outcome::Free},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    // remove_all also clears a folder left by an earlier case, and the error_code overloads keep a
    // missing path from throwing.
    fs::remove_all(srt, ec);
    fs::remove(videos_ / "kept.srt", ec);
    c.make();
    for (const bool replace : {false, true}) {
      SCOPED_TRACE(replace);
      const Status checked = check_srt_target(video_, replace, nullptr, owner);
      switch (replace ? c.with_replace : c.without_replace) {
        case Outcome::Free:
          EXPECT_TRUE(checked) << display(checked.error());
          break;
        case Outcome::AlreadySubtitled:
          ASSERT_FALSE(checked);
          EXPECT_TRUE(holds<errors::AlreadySubtitled>(checked.error())) << display(checked.error());
          break;
        case Outcome::Twin:
          ASSERT_FALSE(checked);
          EXPECT_TRUE(holds<errors::Io>(checked.error()));
          // The refusal is an Io error whose text names both the SRT and the video that recorded
          // it.
          EXPECT_EQ(display(checked.error()), twin);
          break;
      }
    }
    // The recorded video's own job is never refused its own file.
    EXPECT_TRUE(check_srt_target(mkv, true, nullptr, owner));
  }
}

class PruneJobsTest : public testing::Test {
 protected:
  void SetUp() override {
    dirs_ = data_dirs_in_home(home_.path());
    fs::create_directories(jobs_);
  }

  fs::path folder(const char* name, std::int64_t secs, long nanos = 0) {
    auto path = jobs_ / name;
    fs::create_directories(path);
    write_file(path / "manifest.json", "{}");
    // The folder's time is set last because writing the manifest inside it would update the
    // folder's own last-write time.
    set_mtime(path, secs, nanos);
    return path;
  }

  TempDir home_;
  DataDirs dirs_;
  fs::path jobs_ = home_ / "cache" / "jobs";
  static constexpr std::int64_t kNow = 1'800'000'000;
  // 1'209'600 s is 14 × 86'400, the 14 days of the exactly14days folder.
  static constexpr std::int64_t kMaxAge = 1'209'600;
  // A fixed clock, so the ages are measured from kNow and not from the real time.
  const std::chrono::system_clock::time_point now_{std::chrono::seconds(kNow)};
};

TEST_F(PruneJobsTest, deletes_only_folders_older_than_the_limit) {
  const auto exactly = folder("exactly14days", kNow - kMaxAge);
  // kNow - kMaxAge - 1 s + 999'999'999 ns is exactly kMaxAge plus 1 ns old. This folder goes while
  // exactly14days, at the limit, stays, so only folders strictly older than the limit are deleted,
  // judged to the nanosecond.
  const auto older = folder("older", kNow - kMaxAge - 1, 999'999'999);  // 1 ns past the limit
  const auto much_older = folder("muchOlder", 0);
  const auto recent = folder("recent", kNow - 60);
  // A time after now does not count as old.
  const auto future = folder("future", kNow + 86'400);
  // A plain file and a link, both old: never deleted (nor what the link points to).
  write_file(jobs_ / "plain.txt", "keep");
  set_mtime(jobs_ / "plain.txt", 0);
  const auto target = folder("linkTarget", kNow);
  fs::create_symlink(target, jobs_ / "link");
  // This ages the link itself; linkTarget keeps the time kNow.
  set_mtime(jobs_ / "link", 0);

  prune_jobs(dirs_, kJobDirMaxAge, now_);

  EXPECT_TRUE(fs::exists(exactly));
  EXPECT_FALSE(fs::exists(older));
  EXPECT_FALSE(fs::exists(much_older));
  EXPECT_TRUE(fs::exists(recent));
  EXPECT_TRUE(fs::exists(future));
  EXPECT_EQ(read_file(jobs_ / "plain.txt"), "keep");
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(jobs_ / "link")));
  EXPECT_TRUE(fs::exists(target / "manifest.json"));
}

TEST_F(PruneJobsTest, a_removal_cut_short_goes_at_the_next_removal_or_prune) {
  const auto live = folder("0123456789abcdef", kNow);
  // retire_job_dir moves the live folder aside and returns where it went, as if a removal had
  // stopped right after its rename.
  const auto retired = retire_job_dir(live);
  ASSERT_TRUE(retired);
  EXPECT_FALSE(fs::exists(live));
  // The same job's folder again, then removed while the leftover is still there.
  folder("0123456789abcdef", kNow);
  // Removing the recreated folder also deletes the earlier leftover, as the check on *retired
  // shows.
  remove_job_dir(live);
  EXPECT_FALSE(fs::exists(live));
  EXPECT_FALSE(fs::exists(*retired));

  // A .removing leftover is deleted at prune even though its time is kNow, so leftovers are not
  // judged by age.
  const auto fresh_leftover = folder("fedcba9876543210.removing", kNow);
  prune_jobs(dirs_, kJobDirMaxAge, now_);
  EXPECT_FALSE(fs::exists(fresh_leftover));
}

// A kill during the deletion must never leave a half-emptied folder under the job's own name,
// where a later run of the video would take what is left for its cache: the folder changes
// name before the first of its files goes (the kernel's own record of the operations shows it).
TEST_F(PruneJobsTest, removal_renames_the_folder_before_deleting_anything_in_it) {
  const auto live = folder("0123456789abcdef", kNow);
  write_file(live / "transcript.json", "{}");
  write_file(live / "parts" / "part_000.mp3", "x");
  // The descriptor is non-blocking, so the read loop below ends once the queued events are drained
  // instead of waiting for more.
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Only live itself is watched: its rename, its removal and the deletion of its direct entries.
  // parts/part_000.mp3 shows up only through the parts entry.
  ASSERT_GE(::inotify_add_watch(fd, live.c_str(), IN_DELETE | IN_MOVE_SELF | IN_DELETE_SELF), 0);

  remove_job_dir(live);

  std::vector<std::string> seen;
  // The buffer is aligned so the inotify_event casts below are valid.
  alignas(inotify_event) char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if ((event->mask & IN_MOVE_SELF) != 0) seen.push_back("renamed");
      if ((event->mask & IN_DELETE) != 0) seen.push_back(std::string("deleted ") + event->name);
      if ((event->mask & IN_DELETE_SELF) != 0) seen.push_back("gone");
      // Each record is the fixed header plus len bytes of name, so this step moves to the next
      // record.
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  ::close(fd);
  ASSERT_FALSE(seen.empty());
  // A rename that comes first means no entry left the folder while it still had the job's name.
  EXPECT_EQ(seen.front(), "renamed") << "first: " << seen.front();
  EXPECT_EQ(seen.back(), "gone");
  EXPECT_FALSE(fs::exists(live));
  EXPECT_TRUE(fs::is_empty(jobs_)) << "the renamed folder was left";
}

TEST(WorkFolderReaders, a_million_levels_of_nesting_give_none_without_a_crash) {
  TempDir t;
  // Two million bytes of nested empty arrays. Each reader must give none, and the process must
  // keep running.
  const std::string nested = std::string(1'000'000, '[') + std::string(1'000'000, ']');
  write_file(t / "deep.json", nested);
  struct Reader {
    const char* name;
    std::function<bool()> gives_none;
  };
  const Reader readers[] = {
      {"manifest", [&] { return !parse_manifest(nested); }},
      {"transcript", [&] { return !read_transcript(t / "deep.json"); }},
      {"translation", [&] { return !read_checkpoint(t / "deep.json"); }},
  };
  for (const Reader& r : readers) EXPECT_TRUE(r.gives_none()) << r.name;
}

TEST(WorkFolderReaders, a_nul_byte_after_the_value_gives_none) {
  TempDir t;
  const std::string manifest = manifest_json(Manifest{1, "/v.mp4", 1, 2, "ja"});
  const std::string transcript = transcript_json(Transcript{"eleven:m", {{0, 900, "a"}}});
  const std::string checkpoint = checkpoint_json(Checkpoint{});
  // The length is given so the NUL stays in the string; the C-string constructor would stop at the
  // NUL and leave only an empty tail.
  const std::string tail("\0garbage", 8);
  // With no tail every written value reads back, and with the tail every reader gives none.
  for (const std::string& end : {std::string(), tail}) {
    SCOPED_TRACE(end.empty() ? "as written" : "NUL and more after it");
    write_file(t / "transcript.json", transcript + end);
    write_file(t / "translation.json", checkpoint + end);
    EXPECT_EQ(parse_manifest(manifest + end).has_value(), end.empty());
    EXPECT_EQ(read_transcript(t / "transcript.json").has_value(), end.empty());
    EXPECT_EQ(read_checkpoint(t / "translation.json").has_value(), end.empty());
  }
}

TEST(WorkFolderReaders, a_count_written_with_a_minus_sign_gives_none) {
  // size is read only as a plain non-negative integer: -0, -1 and 0.0 all give none.
  const struct {
    const char* name;
    const char* manifest;
    bool read;
  } cases[] = {
      {"as written", R"({"version":1,"video":"/v","size":0,"modified_ms":2,"language":"ja"})",
       true},
      {"minus zero", R"({"version":1,"video":"/v","size":-0,"modified_ms":2,"language":"ja"})",
       false},
      {"negative", R"({"version":1,"video":"/v","size":-1,"modified_ms":2,"language":"ja"})",
       false},
      {"zero as a fraction",
       R"({"version":1,"video":"/v","size":0.0,"modified_ms":2,"language":"ja"})", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_manifest(c.manifest).has_value(), c.read) << c.name;
  }
}

TEST_F(PruneJobsTest, missing_jobs_folder_is_no_error) {
  fs::remove_all(jobs_);
  prune_jobs(dirs_, kJobDirMaxAge, now_);
  // Both calls, one with a given time and one with the default clock, return quietly and do not
  // recreate the jobs folder.
  prune_jobs(dirs_, kJobDirMaxAge);
  EXPECT_FALSE(fs::exists(jobs_));
}

}  // namespace
}  // namespace tessuro
