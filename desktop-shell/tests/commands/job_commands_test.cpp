/*
 * Tests for the shell's job and library commands ("add", "jobs", "retry", "cancel", "subtitles",
 * "forget"). Each test builds files under the fixture's temporary folder, sends a command through
 * CommandsTest's call, and then checks three things: the reply's value, the queue as list_jobs
 * reports it, and the events drained by take_events. Events pile up across calls until they are
 * taken, so a test drains them before the step whose events it checks.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <tessuro/job_queue.hpp>

#include "commands/views.hpp"
#include "core/engine_state.hpp"
#include "core/job_queue.hpp"
#include "fakes.hpp"

namespace tessuro::shell::test {
namespace {

namespace fs = std::filesystem;
using tessuro::test::write_file;

class JobCommandsTest : public CommandsTest {
 protected:
  // Writes "x" so the path exists as a regular file that has content.
  fs::path file(std::string_view relative) {
    fs::path path = files_.path() / relative;
    write_file(path, "x");
    return path;
  }
  fs::path folder(std::string_view relative) {
    fs::path path = files_.path() / relative;
    fs::create_directories(path);
    return path;
  }
  // Sends the paths as the "paths" argument; the reply's value is how many paths add handed to the
  // queue.
  Reply add(std::vector<std::string> paths) { return call("add", {{"paths", paths}}); }
  std::vector<std::string> job_paths() {
    std::vector<std::string> out;
    for (const Job& job : list_jobs(engine())) out.push_back(job.video_path.string());
    return out;
  }
  // Expected paths go through weakly_canonical because the queue reports its video paths in that
  // form.
  std::string canonical(const fs::path& path) { return fs::weakly_canonical(path).string(); }
};

TEST_F(JobCommandsTest, add_expands_a_folder_one_level_in_name_order) {
  const fs::path drop = folder("drop");
  file("drop/b.mkv");
  file("drop/A.MP4");
  file("drop/notes.txt");
  file("drop/extra/inside.mp4");
  EXPECT_EQ(value_of(add({drop.string()})), 2);
  EXPECT_EQ(job_paths(),
            (std::vector<std::string>{canonical(drop / "A.MP4"), canonical(drop / "b.mkv")}));
  EXPECT_EQ(take_events(), (std::vector<std::string>{"changed 1 queued", "changed 2 queued"}));
}

// Both the folder named clip.mp4 and the hidden .clip.mp4 are queued, which gives 3.
TEST_F(JobCommandsTest, add_takes_entries_by_name_only) {
  const fs::path drop = folder("drop");
  folder("drop/clip.mp4");  // a folder with a video's name
  file("drop/.clip.mp4");   // hidden names have no rule
  file("drop/Z.webm");
  EXPECT_EQ(value_of(add({drop.string()})), 3);
  // Byte order: "." < "Z" < "c".
  EXPECT_EQ(job_paths(),
            (std::vector<std::string>{canonical(drop / ".clip.mp4"), canonical(drop / "Z.webm"),
                                      canonical(drop / "clip.mp4")}));
}

// The count is what add hands to the queue, not what the queue keeps. A missing video still counts
// 1, and the same video twice counts 2, but the queue grows from 1 job to only 2.
TEST_F(JobCommandsTest, add_counts_what_it_hands_to_the_queue) {
  const fs::path video = file("one.mkv");
  const fs::path named_like_video = folder("dropped.mp4");  // a given folder is never kept
  // Read up to its NUL, this text names a folder holding a video.
  const fs::path holder = folder("holder");
  file("holder/inside.mp4");
  // These 7 bytes put a NUL before "/x.mp4", so the whole text ends like a video. The count of 0
  // shows it was neither queued nor cut short to holder and expanded.
  const std::string cut_at_nul = holder.string() + std::string("\0/x.mp4", 7);
  const struct {
    const char* name;
    std::vector<std::string> paths;
    int count;
    std::size_t jobs;
  } cases[] = {
      {"empty list", {}, 0, 0},
      {"a video that does not exist", {(files_.path() / "gone.mp4").string()}, 1, 1},
      {"the same video twice", {video.string(), video.string()}, 2, 2},
      {"a plain file that is no video", {file("notes.txt").string()}, 0, 2},
      {"a folder named like a video, empty", {named_like_video.string()}, 0, 2},
      {"a path holding NUL is no file", {cut_at_nul}, 0, 2},
  };
  // The cases share one fixture, so jobs is a running total across the rows.
  for (const auto& c : cases) {
    EXPECT_EQ(value_of(add(c.paths)), c.count) << c.name;
    EXPECT_EQ(list_jobs(engine()).size(), c.jobs) << c.name;
  }
}

// The symlink is followed and expanded like the folder it points to.
TEST_F(JobCommandsTest, add_follows_a_link_to_a_folder) {
  const fs::path real = folder("real");
  file("real/a.mp4");
  fs::create_directory_symlink(real, files_.path() / "link");
  EXPECT_EQ(value_of(add({(files_.path() / "link").string()})), 1);
}

TEST_F(JobCommandsTest, add_skips_a_folder_it_cannot_list) {
  // Root ignores permission bits, so the locked folder would still be listed.
  if (geteuid() == 0) GTEST_SKIP() << "root lists any folder";
  const fs::path locked = folder("locked");
  file("locked/a.mp4");
  fs::permissions(locked, fs::perms::none);
  const Reply reply = add({locked.string(), file("b.mp4").string()});
  // Access is restored before the assertions so the folder stays removable whatever they report.
  fs::permissions(locked, fs::perms::owner_all);
  // The locked folder adds nothing, yet b.mp4 is still queued, so the call as a whole succeeds.
  EXPECT_EQ(value_of(reply), 1);
}

TEST_F(JobCommandsTest, jobs_lists_views_in_queue_order) {
  const fs::path a = file("a.mp4");
  const fs::path b = file("b.mp4");
  add({a.string(), b.string()});
  // Ids follow add order, so job 2 is b.mp4.
  set_job_status(engine(), 2, job_status::Working{Stage::Transcribing, 0.5});
  const Reply reply = call("jobs");
  ASSERT_TRUE(reply.ok);
  EXPECT_EQ(
      reply.text,
      "[{\"id\":1,\"videoPath\":\"" + canonical(a) +
          "\",\"status\":{\"kind\":\"queued\"},\"fromWatch\":false},{\"id\":2,\"videoPath\":\"" +
          canonical(b) +
          "\",\"status\":{\"kind\":\"working\",\"stage\":\"transcribing\",\"fraction\":0.5},"
          "\"fromWatch\":false}]");
}

TEST_F(JobCommandsTest, retry_and_cancel_answer_null_whatever_happened) {
  add({file("a.mp4").string()});
  set_job_status(engine(), 1, job_status::Failed{"boom", std::nullopt, true});
  take_events();
  // An unknown id still answers null and raises no event.
  EXPECT_EQ(value_of(call("retry", {{"id", 99}, {"replace", true}})), nullptr);
  EXPECT_TRUE(take_events().empty());
  // Retrying the failed job queues it again with replace set from the argument.
  EXPECT_EQ(value_of(call("retry", {{"id", 1}, {"replace", true}})), nullptr);
  EXPECT_EQ(take_events(), std::vector<std::string>{"changed 1 queued"});
  EXPECT_TRUE(list_jobs(engine()).at(0).replace);

  EXPECT_EQ(value_of(call("cancel", {{"id", 1}})), nullptr);
  // The second cancel finds nothing, so only one "removed" event follows.
  EXPECT_EQ(value_of(call("cancel", {{"id", 1}})), nullptr);
  EXPECT_EQ(take_events(), std::vector<std::string>{"removed 1"});
  EXPECT_TRUE(list_jobs(engine()).empty());
}

TEST_F(JobCommandsTest, subtitles_and_forget) {
  const fs::path srt_a = file("a.srt");
  const fs::path srt_b = file("b.srt");
  // c3's subtitle file does not exist, so the listing below leaves it out.
  finish_job(engine(), Job{"/v/a.mp4", {}, 1},
             LibraryItem{"a1", "/v/a.mp4", srt_a, 100, 12.5, "x:y", ""});
  finish_job(engine(), Job{"/v/b.mp4", {}, 2},
             LibraryItem{"b2", "/v/b.mp4", srt_b, 200, 3.0, "x:y", ""});
  finish_job(engine(), Job{"/v/c.mp4", {}, 3},
             LibraryItem{"c3", "/v/c.mp4", files_.path() / "gone.srt", 300, 1.0, "x:y", ""});
  take_events();

  const Reply listed = call("subtitles");
  ASSERT_TRUE(listed.ok);
  // b2, finished later, comes first.
  EXPECT_EQ(listed.text, "[{\"id\":\"b2\",\"videoPath\":\"/v/b.mp4\",\"srtPath\":\"" +
                             srt_b.string() +
                             "\",\"createdAt\":200,\"durationSecs\":3.0},{\"id\":\"a1\","
                             "\"videoPath\":\"/v/a.mp4\",\"srtPath\":\"" +
                             srt_a.string() + "\",\"createdAt\":100,\"durationSecs\":12.5}]");

  // Forget answers null and raises "library" even for an id it does not hold.
  EXPECT_EQ(value_of(call("forget", {{"subtitleId", "a1"}})), nullptr);
  EXPECT_EQ(value_of(call("forget", {{"subtitleId", "not there"}})), nullptr);
  EXPECT_EQ(take_events(), (std::vector<std::string>{"library", "library"}));
  EXPECT_EQ(value_of(call("subtitles")).size(), 1u);
}

// The library is filled directly, and the joined text must equal one list built from the same
// items.
TEST_F(JobCommandsTest, a_long_list_comes_in_parts_that_make_the_one_list) {
  const fs::path srt = file("there.srt");
  const fs::path gone = files_.path() / "gone.srt";
  // (items in the library, whether the answer comes in parts)
  for (const auto& [count, in_parts] : {std::pair{0, false}, {2, false}, {5000, true}}) {
    SCOPED_TRACE(count);
    std::vector<LibraryItem> items;
    for (int i = 0; i < count; ++i) {
      // The quotes in these names make the JSON escape them inside every part.
      const std::string name = "/v/episode \"" + std::to_string(i) + "\".mkv";
      // Every tenth subtitle is gone: not listed, whichever part it would be in.
      items.push_back(LibraryItem{std::to_string(i), name, i % 10 == 3 ? gone : srt,
                                  std::uint64_t(1000 + i), 1.5 * i, "x:y", ""});
    }
    // This write happens under the engine lock. The expected list keeps the stored order, minus
    // the missing files.
    lock_engine(engine())->library.items = items;
    std::erase_if(items, [&](const LibraryItem& item) { return item.srt_path == gone; });
    auto one = nlohmann::ordered_json::array();
    for (LibraryItem& item : items) one.push_back(to_json_value(subtitle_view(std::move(item))));

    const Reply listed = call("subtitles");
    ASSERT_TRUE(listed.ok);
    EXPECT_EQ(listed.text, to_json_text(one));
    // With 0 or 2 items the answer comes whole; with 5000 it is split.
    EXPECT_EQ(!listed.parts.empty(), in_parts);
    for (std::size_t i = 0; i < listed.parts.size(); ++i) {
      const std::string& part = listed.parts[i];
      EXPECT_FALSE(nlohmann::json::parse(part).empty());
      // The first holds a view's rows and more; each part is short enough to read at once.
      EXPECT_LE(part.size(), (i == 0 ? 16u : 192u) * 1024 + 512) << i;
      EXPECT_GE(part.size(), i == 0 ? 1024u : 16u * 1024) << i;
    }
  }
}

TEST_F(JobCommandsTest, forget_answers_the_write_error) {
  // A folder in library.json's place: it cannot be written.
  write_file(dirs().data / "library.json" / "blocker", "in the way");
  const Reply reply = call("forget", {{"subtitleId", "x"}});
  // The command is handled but not ok; the error text is returned and no event is raised.
  EXPECT_TRUE(reply.handled);
  EXPECT_FALSE(reply.ok);
  EXPECT_FALSE(reply.text.empty());
  EXPECT_TRUE(take_events().empty());
}

}  // namespace
}  // namespace tessuro::shell::test
