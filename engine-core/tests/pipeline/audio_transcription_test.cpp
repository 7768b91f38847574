// The transcription stage: whole file or parts, the split marker, part caches, the limit of
// three requests in flight, tiny parts, offsets.

#include "pipeline/audio_transcription.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "formats/transcript_files.hpp"
#include "media/media_probe.hpp"
#include "pipeline/media_fixtures.hpp"
#include "pipeline/test_transcriber.hpp"
#include "support/temp_dir.hpp"

namespace tessuro {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::TestTranscriber;

// One cue per file, its text naming the file, at 100-900 ms of that file.
Result<std::vector<Cue>> cue_naming_file(const fs::path& audio) {
  // Fixed times of 100-900 ms let offset checks be traced: part k of an L-second split comes back
  // at 100 + k·L·1000 to 900 + k·L·1000.
  return std::vector<Cue>{{100, 900, audio.filename().string()}};
}

// Keeps every report in order. The callback captures `this`, so the Recorder has to outlive the
// stage call.
struct Recorder {
  std::vector<Progress> reports;
  ProgressFn fn() {
    return [this](Progress p) { reports.push_back(p); };
  }
};

const MediaTools kReal{test::real_ffmpeg(), test::real_ffprobe()};

// A parts folder made by hand, marker included: no ffmpeg needed.
fs::path complete_parts(const fs::path& dir, std::uint32_t seconds,
                        const std::vector<std::string>& names, std::size_t bytes = 4096) {
  // The folder name parts-<seconds> is where a split with that part length is looked up. The
  // default 4096 bytes keeps each part above the tiny-part size the tests use (2047 skipped, 2048
  // sent). Writing split.done makes the stage skip cutting.
  fs::path parts = dir / ("parts-" + std::to_string(seconds));
  fs::create_directories(parts);
  for (const std::string& n : names) test::write_file(parts / n, std::string(bytes, 'x'));
  test::write_file(parts / "split.done", "");
  return parts;
}

TEST(TranscribeAudio, without_a_part_length_the_whole_file_is_sent) {
  TempDir dir;
  TestTranscriber t("eleven:m", std::nullopt, [](const fs::path&) {
    return Result<std::vector<Cue>>(std::vector<Cue>{{5000, 6000, "b"}, {0, 10, "a"}});
  });
  Recorder rec;
  auto cues = transcribe_audio(t, dir / "audio.mp3", 100000,
                               StageEnv{dir.path(), kReal, "ja", rec.fn(), {}});
  ASSERT_TRUE(cues);
  // Returned exactly as the transcriber gave them: no sort, no cache.
  EXPECT_EQ(*cues, (std::vector<Cue>{{5000, 6000, "b"}, {0, 10, "a"}}));
  EXPECT_EQ(t.sent(), std::vector<std::string>{"audio.mp3"});
  // A whole-file send gives a single Transcribing report without a fraction, and leaves the work
  // folder empty.
  EXPECT_EQ(rec.reports, (std::vector<Progress>{{Stage::Transcribing, std::nullopt}}));
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(TranscribeAudio, duration_equal_to_the_part_length_is_sent_whole) {
  TempDir dir;
  TestTranscriber t("gemini:m", 600, cue_naming_file);
  Recorder rec;
  // 600 s with 600-second parts is not split: only a longer duration leads to a cut.
  ASSERT_TRUE(transcribe_audio(t, dir / "audio.mp3", 600.0,
                               StageEnv{dir.path(), kReal, "ja", rec.fn(), {}}));
  EXPECT_EQ(t.sent(), std::vector<std::string>{"audio.mp3"});
}

TEST(TranscribeAudio, whole_file_error_is_returned_unchanged) {
  TempDir dir;
  TestTranscriber t("x:m", std::nullopt, [](const fs::path&) {
    return Result<std::vector<Cue>>(tl::unexpected(EngineError(errors::Http{"xAI", "busy", 503})));
  });
  auto cues = transcribe_audio(t, dir / "a.mp3", 5,
                               StageEnv{dir.path(), kReal, "ja", ignore_progress(), {}});
  ASSERT_FALSE(cues);
  // The error passes through untouched. display shows an Http error as "<service> returned <code>:
  // <message>".
  EXPECT_EQ(display(cues.error()), "xAI returned 503: busy");
}

TEST(TranscribeAudio, real_five_second_audio_is_cut_into_three_parts) {
  TempDir dir, tools_dir;
  test::make_audio(dir / "audio.mp3", 5.0);
  const fs::path log = tools_dir / "log";
  // The wrapper appends each argument list to the log, then runs the real ffmpeg, so the cut both
  // happens and is recorded.
  test::write_script(tools_dir / "ffmpeg",
                     "echo \"$*\" >> '" + log.native() + "'; exec /usr/bin/ffmpeg \"$@\"");
  TestTranscriber t("gemini:m", 2, cue_naming_file);
  Recorder rec;
  auto cues = transcribe_audio(
      t, dir / "audio.mp3", 5.02,
      StageEnv{dir.path(), {tools_dir / "ffmpeg", test::real_ffprobe()}, "ja", rec.fn(), {}});
  ASSERT_TRUE(cues) << display(cues.error());
  // 5.02 s in 2-second parts gives starts at 0, 2 and 4, hence three parts. Each part's 100-900
  // cue is shifted by 0, 2000 and 4000 ms.
  EXPECT_EQ(*cues, (std::vector<Cue>{{100, 900, "part-0000.mp3"},
                                     {2100, 2900, "part-0001.mp3"},
                                     {4100, 4900, "part-0002.mp3"}}));
  const fs::path parts = dir / "parts-2";
  EXPECT_TRUE(fs::is_regular_file(parts / "split.done"));
  // The exact cut commands: start before the input, every part asked for the full length.
  const std::string lead = "-y -nostdin -nostats -loglevel error -progress pipe:1 ";
  const std::string in = (dir / "audio.mp3").native();
  EXPECT_EQ(test::read_file(log),
            lead + "-ss 0 -t 2 -i " + in + " -c copy " + (parts / "part-0000.mp3").native() + "\n" +
                lead + "-ss 2 -t 2 -i " + in + " -c copy " + (parts / "part-0001.mp3").native() +
                "\n" + lead + "-ss 4 -t 2 -i " + in + " -c copy " +
                (parts / "part-0002.mp3").native() + "\n");
  // Real parts: each one a readable MP3 of about its share.
  for (const char* name : {"part-0000.mp3", "part-0001.mp3"}) {
    auto d = probe_duration(test::real_ffprobe(), parts / name);
    ASSERT_TRUE(d) << name;
    EXPECT_NEAR(*d, 2.0, 0.2) << name;
  }
  // Caches hold the part's own times and the label.
  EXPECT_EQ(read_transcript(parts / "part-0001.json"),
            (Transcript{"gemini:m", {{100, 900, "part-0001.mp3"}}}));
  // One report of 0 before any part, then one per finished part, ending at 1.0 after the third:
  // four in all.
  ASSERT_EQ(rec.reports.size(), 4u);
  EXPECT_EQ(rec.reports[0], (Progress{Stage::Transcribing, 0.0}));
  EXPECT_EQ(rec.reports[3], (Progress{Stage::Transcribing, 1.0}));
}

TEST(TranscribeAudio, audio_that_is_not_mp3_is_reencoded_into_parts) {
  for (const auto& [name, encoder] : {std::pair{"audio.m4a", "aac"}, {"audio.ogg", "libvorbis"}}) {
    TempDir dir;
    test::make_audio(dir / name, 5.0, encoder);
    TestTranscriber t("gemini:m", 2, cue_naming_file);
    auto cues = transcribe_audio(t, dir / name, 5.0,
                                 StageEnv{dir.path(), kReal, "ja", ignore_progress(), {}});
    ASSERT_TRUE(cues) << name << ": " << display(cues.error());
    // Parts are still named .mp3 and come out as readable audio of about 2 s, whatever the source
    // codec.
    EXPECT_EQ(cues->size(), 3u) << name;
    auto d = probe_duration(test::real_ffprobe(), dir / "parts-2" / "part-0000.mp3");
    ASSERT_TRUE(d) << name;
    EXPECT_NEAR(*d, 2.0, 0.2) << name;
  }
}

TEST(TranscribeAudio, failed_part_is_sent_again_alone_on_the_next_run) {
  TempDir dir, tools_dir;
  test::make_audio(dir / "audio.mp3", 5.0);
  bool fail_middle = true;
  TestTranscriber t("gemini:m", 2, [&](const fs::path& audio) -> Result<std::vector<Cue>> {
    if (fail_middle && audio.filename() == "part-0001.mp3") {
      return tl::unexpected(EngineError(errors::Network{"connection reset"}));
    }
    return cue_naming_file(audio);
  });
  auto first = transcribe_audio(t, dir / "audio.mp3", 5.0,
                                StageEnv{dir.path(), kReal, "ja", ignore_progress(), {}});
  ASSERT_FALSE(first);
  EXPECT_EQ(display(first.error()), "network: connection reset");
  // A part that failed leaves no cache, while its neighbours that succeeded still write theirs.
  EXPECT_TRUE(fs::exists(dir / "parts-2" / "part-0000.json"));
  EXPECT_TRUE(fs::exists(dir / "parts-2" / "part-0002.json"));
  EXPECT_FALSE(fs::exists(dir / "parts-2" / "part-0001.json"));

  // Second run: no cut (a failing ffmpeg would show one), only the failed part is sent.
  fail_middle = false;
  // Both tools now fail on any call, so success shows that the marker and the existing parts were
  // reused without a cut or a probe.
  test::write_script(tools_dir / "ffmpeg", "exit 1");
  test::write_script(tools_dir / "ffprobe", "exit 1");
  TestTranscriber again("gemini:m", 2, cue_naming_file);
  Recorder rec;
  auto second = transcribe_audio(
      again, dir / "audio.mp3", 5.0,
      StageEnv{dir.path(), {tools_dir / "ffmpeg", tools_dir / "ffprobe"}, "ja", rec.fn(), {}});
  ASSERT_TRUE(second) << display(second.error());
  EXPECT_EQ(again.sent(), std::vector<std::string>{"part-0001.mp3"});
  EXPECT_EQ(second->size(), 3u);
  // Part 1's fresh cue gets its 2000 ms offset, just like the cached ones.
  EXPECT_EQ((*second)[1], (Cue{2100, 2900, "part-0001.mp3"}));
  // Cached parts count toward done: 0, then 3/3.
  EXPECT_EQ(rec.reports,
            (std::vector<Progress>{{Stage::Transcribing, 0.0}, {Stage::Transcribing, 1.0}}));
}

TEST(TranscribeAudio, at_most_three_parts_are_in_flight) {
  TempDir dir;
  complete_parts(
      dir.path(), 600,
      {"part-0000.mp3", "part-0001.mp3", "part-0002.mp3", "part-0003.mp3", "part-0004.mp3"});
  TestTranscriber t("gemini:m", 600, cue_naming_file);
  // Held calls wait until release, so all the parts that may run at once pile up in flight.
  t.hold();
  std::jthread releaser([&] {
    // Three start together; the fourth waits for one of them.
    if (t.wait_in_flight(3)) {
      // The 20 ms pause gives a fourth part the chance to start if the limit were not kept.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      EXPECT_EQ(t.sent().size(), 3u);
    } else {
      ADD_FAILURE() << "three parts never ran at once";
    }
    t.release();
  });
  auto cues = transcribe_audio(t, dir / "audio.mp3", 3000,
                               StageEnv{dir.path(), kReal, "ja", ignore_progress(), {}});
  ASSERT_TRUE(cues);
  EXPECT_EQ(t.max_in_flight(), 3);
  EXPECT_EQ(t.sent().size(), 5u);
  // Joined in index order with each part's offset, whatever order they finished in.
  ASSERT_EQ(cues->size(), 5u);
  // Part 4 of 600-second parts is offset by 2,400,000 ms, so its 100-900 cue becomes
  // 2400100-2400900.
  EXPECT_EQ((*cues)[4], (Cue{2400100, 2400900, "part-0004.mp3"}));
}

TEST(TranscribeAudio, tiny_parts_are_not_sent) {
  TempDir dir;
  const fs::path parts = complete_parts(dir.path(), 600, {"part-0000.mp3"});
  test::write_file(parts / "part-0001.mp3", std::string(2047, 'x'));
  test::write_file(parts / "part-0002.mp3", std::string(2048, 'x'));
  TestTranscriber t("gemini:m", 600, cue_naming_file);
  Recorder rec;
  auto cues =
      transcribe_audio(t, dir / "audio.mp3", 1300, StageEnv{dir.path(), kReal, "ja", rec.fn(), {}});
  ASSERT_TRUE(cues);
  auto sent = t.sent();
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(sent, (std::vector<std::string>{"part-0000.mp3", "part-0002.mp3"}));
  // A part below the size threshold is not sent but still cached, with no cues under the
  // transcriber's label.
  EXPECT_EQ(read_transcript(parts / "part-0001.json"), (Transcript{"gemini:m", {}}));
  EXPECT_EQ(rec.reports.back(), (Progress{Stage::Transcribing, 1.0}));
  // Tiny parts count toward progress too: 0, then one report per part, four in all.
  EXPECT_EQ(rec.reports.size(), 4u);
}

TEST(TranscribeAudio, listing_takes_mp3_names_in_byte_order) {
  TempDir dir;
  const fs::path parts = complete_parts(
      dir.path(), 600, {"part-0000.mp3", "part-0001.mp3", "notes.mp3", "part-0004.MP3", ".mp3"});
  test::write_file(parts / "part-0004.json", "not a transcript");
  TestTranscriber t("gemini:m", 600, cue_naming_file);
  auto cues = transcribe_audio(t, dir / "audio.mp3", 1300,
                               StageEnv{dir.path(), kReal, "ja", ignore_progress(), {}});
  // Only names ending in lowercase ".mp3" with something before the extension are taken, so
  // part-0004.MP3, its bad JSON and the bare ".mp3" are ignored. 1300 s with 600-second parts
  // matches the three listed.
  ASSERT_TRUE(cues);
  // notes.mp3 sorts before part-…: it is part 0 and part-0000 moves to index 1.
  EXPECT_EQ(*cues, (std::vector<Cue>{{100, 900, "notes.mp3"},
                                     {600100, 600900, "part-0000.mp3"},
                                     {1200100, 1200900, "part-0001.mp3"}}));
}

TEST(TranscribeAudio, cache_of_another_transcriber_is_not_used) {
  TempDir dir;
  const fs::path parts = complete_parts(dir.path(), 600, {"part-0000.mp3", "part-0001.mp3"});
  ASSERT_TRUE(write_transcript(parts / "part-0000.json", {"gemini:model-a", {{1, 2, "old"}}}));
  ASSERT_TRUE(write_transcript(parts / "part-0001.json", {"gemini:model-b", {{1, 2, "kept"}}}));
  TestTranscriber t("gemini:model-b", 600, cue_naming_file);
  auto cues = transcribe_audio(t, dir / "audio.mp3", 1000,
                               StageEnv{dir.path(), kReal, "ja", ignore_progress(), {}});
  ASSERT_TRUE(cues);
  EXPECT_EQ(t.sent(), std::vector<std::string>{"part-0000.mp3"});
  // The matching cache is reused and shifted by its 600 s offset: 1-2 ms becomes 600001-600002.
  // The other transcriber's cache is sent again and overwritten with the new label.
  EXPECT_EQ(*cues, (std::vector<Cue>{{100, 900, "part-0000.mp3"}, {600001, 600002, "kept"}}));
  EXPECT_EQ(read_transcript(parts / "part-0000.json")->transcriber, "gemini:model-b");
}

TEST(TranscribeAudio, marker_that_is_a_folder_means_cut_again) {
  TempDir dir;
  test::make_audio(dir / "audio.mp3", 3.0);
  const fs::path parts = dir / "parts-2";
  fs::create_directories(parts / "split.done");
  test::write_file(parts / "part-0009.mp3", std::string(4096, 'x'));
  TestTranscriber t("gemini:m", 2, cue_naming_file);
  auto cues = transcribe_audio(t, dir / "audio.mp3", 3.0,
                               StageEnv{dir.path(), kReal, "ja", ignore_progress(), {}});
  ASSERT_TRUE(cues) << display(cues.error());
  // A folder where the marker should be does not count, so the folder is cut again: the stale part
  // is removed and the marker becomes a regular file. 3 s in 2-second parts gives two parts.
  EXPECT_FALSE(fs::exists(parts / "part-0009.mp3"));
  EXPECT_TRUE(fs::is_regular_file(parts / "split.done"));
  EXPECT_EQ(cues->size(), 2u);
}

TEST(TranscribeAudio, marker_without_parts_gives_no_cues) {
  TempDir dir;
  complete_parts(dir.path(), 600, {});
  TestTranscriber t("gemini:m", 600, cue_naming_file);
  auto cues = transcribe_audio(t, dir / "audio.mp3", 1000,
                               StageEnv{dir.path(), kReal, "ja", ignore_progress(), {}});
  ASSERT_TRUE(cues);
  // A marker with no parts listed yields an empty cue list and no requests.
  EXPECT_TRUE(cues->empty());
  EXPECT_TRUE(t.sent().empty());
}

TEST(TranscribeAudio, first_failure_wins_and_parts_in_flight_still_cache) {
  TempDir dir;
  const fs::path parts = complete_parts(
      dir.path(), 600, {"part-0000.mp3", "part-0001.mp3", "part-0002.mp3", "part-0003.mp3"});
  std::mutex order_mutex;
  std::condition_variable_any order;
  int stage = 0;  // part 1 fails first, then part 0, then part 2 succeeds
  TestTranscriber t("gemini:m", 600, [&](const fs::path& audio) -> Result<std::vector<Cue>> {
    const std::string name = audio.filename().string();
    // Turns: part 1 runs first, part 0 second, and part 2 last.
    const int my_turn = name == "part-0001.mp3" ? 0 : name == "part-0000.mp3" ? 1 : 2;
    {
      std::unique_lock lock(order_mutex);
      order.wait(lock, [&] { return stage == my_turn; });
    }
    if (my_turn > 0) {
      // Leaves the stage time to take the previous answer first.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const auto next = [&] {
      std::lock_guard lock(order_mutex);
      ++stage;
      order.notify_all();
    };
    // The stage advances before this call returns, so the next part wakes while this result is
    // still on its way back.
    next();
    if (my_turn == 0) return tl::unexpected(EngineError(errors::BadReply{"first"}));
    if (my_turn == 1) return tl::unexpected(EngineError(errors::BadReply{"second"}));
    return cue_naming_file(audio);
  });
  auto cues = transcribe_audio(t, dir / "audio.mp3", 3000,
                               StageEnv{dir.path(), kReal, "ja", ignore_progress(), {}});
  ASSERT_FALSE(cues);
  // Only the first failure's message is returned. Part 2 finished after it and still wrote its
  // cache.
  EXPECT_EQ(display(cues.error()), "first");
  EXPECT_TRUE(fs::exists(parts / "part-0002.json"));
  // No part starts after the failure.
  EXPECT_EQ(t.sent().size(), 3u);
}

TEST(TranscribeAudio, cancel_during_parts_keeps_finished_caches) {
  TempDir dir;
  const fs::path parts =
      complete_parts(dir.path(), 600, {"part-0000.mp3", "part-0001.mp3", "part-0002.mp3"});
  std::stop_source stop;
  TestTranscriber t("gemini:m", 600, [&](const fs::path& audio) -> Result<std::vector<Cue>> {
    if (audio.filename() != "part-0000.mp3") {
      // Stays in flight until the cancel.
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      // The predicate is never true, so only the stop request ends this wait.
      cv.wait(lock, stop.get_token(), [] { return false; });
      return tl::unexpected(EngineError(errors::Cancelled{}));
    }
    return cue_naming_file(audio);
  });
  std::jthread canceller([&] {
    // Polls every 5 ms, for about 5 s at most, until part 0's cache exists, then cancels while
    // parts 1 and 2 are still blocked.
    for (int i = 0; i < 1000 && !fs::exists(parts / "part-0000.json"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    stop.request_stop();
  });
  auto cues =
      transcribe_audio(t, dir / "audio.mp3", 1800,
                       StageEnv{dir.path(), kReal, "ja", ignore_progress(), stop.get_token()});
  ASSERT_FALSE(cues);
  EXPECT_TRUE(holds<errors::Cancelled>(cues.error()));
  EXPECT_TRUE(fs::exists(parts / "part-0000.json"));
  // A part cancelled in flight writes no cache, while the part finished before the cancel keeps
  // its cache.
  EXPECT_FALSE(fs::exists(parts / "part-0001.json"));
}

TEST(TranscribeAudio, cancel_during_the_cut_writes_no_marker) {
  TempDir dir, tools_dir;
  test::make_audio(dir / "audio.mp3", 3.0);
  // Prints one progress line, then hangs, so the cut is under way when the cancel comes.
  test::write_script(tools_dir / "ffmpeg", "echo out_time_us=1; exec sleep 30");
  std::stop_source stop;
  std::jthread canceller([&] {
    // Waits until the parts folder exists, then 50 ms more, so that the cut has started.
    for (int i = 0; i < 1000 && !fs::exists(dir / "parts-2"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop.request_stop();
  });
  TestTranscriber t("gemini:m", 2, cue_naming_file);
  auto cues = transcribe_audio(t, dir / "audio.mp3", 3.0,
                               StageEnv{dir.path(),
                                        {tools_dir / "ffmpeg", test::real_ffprobe()},
                                        "ja",
                                        ignore_progress(),
                                        stop.get_token()});
  ASSERT_FALSE(cues);
  EXPECT_TRUE(holds<errors::Cancelled>(cues.error()));
  // A cancelled cut must leave no marker, so the next run cuts again.
  EXPECT_FALSE(fs::exists(dir / "parts-2" / "split.done"));
}

TEST(TranscribeAudio, audio_probed_shorter_than_the_video_gives_one_part) {
  TempDir dir, tools_dir;
  test::make_audio(dir / "audio.mp3", 1.0);
  TestTranscriber t("gemini:m", 2, cue_naming_file);
  // The video was probed at 2.5 s, the audio itself is 1 s: one part holds all of it.
  auto cues = transcribe_audio(t, dir / "audio.mp3", 2.5,
                               StageEnv{dir.path(), kReal, "ja", ignore_progress(), {}});
  ASSERT_TRUE(cues);
  // The parts sent follow the files the cut produced, not the 2.5 s figure, which would suggest
  // two parts.
  EXPECT_EQ(t.sent(), std::vector<std::string>{"part-0000.mp3"});
}

}  // namespace
}  // namespace tessuro
