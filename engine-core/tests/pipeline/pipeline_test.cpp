// The per-video pipeline with a test transcriber and translator on a real video: stage order,
// the transcript cache, cue clean-up, translation, saving, the untranslated copy and the work
// folder.

#include "pipeline/pipeline.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "formats/srt.hpp"
#include "formats/srt_placement.hpp"
#include "formats/transcript_files.hpp"
#include "pipeline/media_fixtures.hpp"
#include "pipeline/test_transcriber.hpp"
#include "pipeline/test_translator.hpp"
#include "pipeline/workdir.hpp"
#include "support/temp_dir.hpp"

namespace tessuro {
namespace {

namespace fs = std::filesystem;
using test::EchoTranslator;
using test::TempDir;
using test::TestTranscriber;

Result<std::vector<Cue>> two_cues(const fs::path&) {
  return std::vector<Cue>{{1500, 3000, "second"}, {0, 400, "first"}};
}

struct Fixture {
  TempDir home;
  TempDir videos;
  fs::path video;
  JobContext context;

  Fixture() {
    video = videos / "movie.mkv";
    fs::copy_file(test::shared_video({.seconds = 2}), video);
    context.dirs = data_dirs_in_home(home.path());
    context.tools = MediaTools{test::real_ffmpeg(), test::real_ffprobe()};
  }
  fs::path work_dir() const { return context.dirs.cache / "jobs" / job_key(fs::canonical(video)); }
};

struct Recorder {
  std::vector<Progress> reports;
  ProgressFn fn() {
    return [this](Progress p) { reports.push_back(p); };
  }
  std::vector<Stage> stages() const {
    std::vector<Stage> out;
    for (const Progress& p : reports) {
      if (out.empty() || out.back() != p.stage) out.push_back(p.stage);
    }
    return out;
  }
};

TEST(TidyCues, sorts_stably_and_lengthens_short_cues) {
  struct Case {
    std::vector<Cue> in;
    std::vector<Cue> want;
  };
  const std::vector<Case> cases = {
      {{{0, 400, "a"}, {700, 2000, "b"}}, {{0, 700, "a"}, {700, 2000, "b"}}},
      {{{0, 400, "a"}, {300, 2000, "b"}}, {{0, 400, "a"}, {300, 2000, "b"}}},
      {{{5000, 5200, "last"}}, {{5000, 6000, "last"}}},
      {{{3000, 5000, "b"}, {0, 100, "a"}}, {{0, 1000, "a"}, {3000, 5000, "b"}}},
      {{{10, 20, "x"}, {10, 30, "y"}}, {{10, 20, "x"}, {10, 1010, "y"}}},
      {{{UINT64_MAX - 5, UINT64_MAX - 4, "edge"}}, {{UINT64_MAX - 5, UINT64_MAX, "edge"}}},
  };
  for (const Case& c : cases) {
    std::vector<Cue> cues = c.in;
    tidy_cues(cues);
    EXPECT_EQ(cues, c.want) << c.in.front().text;
  }
}

TEST(RunPipeline, without_translation_writes_the_transcribed_cues_and_keeps_the_work_folder) {
  Fixture f;
  f.context.config.translate.provider = "none";
  f.context.config.output.keep_original = true;
  TestTranscriber t("eleven:m", std::nullopt, two_cues);
  Recorder rec;
  auto out = run_pipeline(f.context, t, nullptr, f.video, false, rec.fn(), {});
  ASSERT_TRUE(out) << display(out.error());
  EXPECT_EQ(out->srt_path, f.videos / "movie.srt");
  EXPECT_EQ(out->transcriber, "eleven:m");
  EXPECT_EQ(out->translator, "");
  EXPECT_NEAR(out->duration_secs, 2.0, 0.1);
  EXPECT_EQ(parse_srt(test::read_file(out->srt_path)),
            (std::vector<Cue>{{0, 1000, "first"}, {1500, 3000, "second"}}));
  EXPECT_FALSE(fs::exists(f.videos / "movie.ja.srt"));
  EXPECT_TRUE(fs::exists(f.work_dir())) << "the job worker removes it once the item is saved";
  EXPECT_EQ(rec.stages(),
            (std::vector<Stage>{Stage::Extracting, Stage::Transcribing, Stage::Saving}));
  EXPECT_EQ(rec.reports.front(), (Progress{Stage::Extracting, 0.0}));
  EXPECT_EQ(rec.reports.back(), (Progress{Stage::Saving, std::nullopt}));
}

TEST(RunPipeline, translation_and_keep_original_write_both_files) {
  Fixture f;
  f.context.config.output.keep_original = true;
  TestTranscriber t("eleven:m", std::nullopt, two_cues);
  EchoTranslator tr;
  Recorder rec;
  auto out = run_pipeline(f.context, t, &tr, f.video, false, rec.fn(), {});
  ASSERT_TRUE(out) << display(out.error());
  EXPECT_EQ(out->translator, "xai:grok-test");
  EXPECT_EQ(parse_srt(test::read_file(f.videos / "movie.srt")),
            (std::vector<Cue>{{0, 1000, "EN first"}, {1500, 3000, "EN second"}}));
  EXPECT_EQ(parse_srt(test::read_file(f.videos / "movie.ja.srt")),
            (std::vector<Cue>{{0, 1000, "first"}, {1500, 3000, "second"}}));
  EXPECT_EQ(rec.stages(), (std::vector<Stage>{Stage::Extracting, Stage::Transcribing,
                                              Stage::Translating, Stage::Saving}));
  // Translating: 0 from the pipeline, 0 from the stage's start, 1 per batch, then 1.
  std::vector<std::optional<double>> translating;
  for (const Progress& p : rec.reports) {
    if (p.stage == Stage::Translating) translating.push_back(p.fraction);
  }
  EXPECT_EQ(translating, (std::vector<std::optional<double>>{0.0, 0.0, 1.0, 1.0}));
}

TEST(RunPipeline, keep_original_leaves_a_hand_made_copy_unless_replace) {
  for (const bool replace : {false, true}) {
    SCOPED_TRACE(replace);
    Fixture f;
    f.context.config.output.keep_original = true;
    test::write_file(f.videos / "movie.ja.srt", "hand made");
    TestTranscriber t("eleven:m", std::nullopt, two_cues);
    EchoTranslator tr;
    auto out = run_pipeline(f.context, t, &tr, f.video, replace, ignore_progress(), {});
    ASSERT_TRUE(out) << display(out.error());
    EXPECT_EQ(parse_srt(test::read_file(f.videos / "movie.srt")).size(), 2u);
    EXPECT_EQ(test::read_file(f.videos / "movie.ja.srt") == "hand made", !replace);
  }
}

TEST(RunPipeline, language_with_a_separator_skips_the_untranslated_copy) {
  for (const std::string& language :
       std::vector<std::string>{"../escape", "sub/dir", std::string("ja\0.x", 5)}) {
    Fixture f;
    f.context.config.output.keep_original = true;
    f.context.config.transcribe.language = language;
    fs::create_directories(f.videos / "sub");
    TestTranscriber t("eleven:m", std::nullopt, two_cues);
    EchoTranslator tr;
    auto out = run_pipeline(f.context, t, &tr, f.video, false, ignore_progress(), {});
    ASSERT_TRUE(out) << display(out.error());
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(f.videos.path().parent_path() /
                                                          f.videos.path().filename())) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"movie.mkv", "movie.srt", "sub"}));
    // Nothing beside the videos' folder either.
    EXPECT_FALSE(fs::exists(f.videos.path().parent_path() / "escape.srt"));
  }
}

TEST(RunPipeline, failed_untranslated_copy_does_not_fail_the_job) {
  Fixture f;
  f.context.config.output.keep_original = true;
  fs::create_directories(f.videos / "movie.ja.srt" / "blocker");
  TestTranscriber t("eleven:m", std::nullopt, two_cues);
  EchoTranslator tr;
  auto out = run_pipeline(f.context, t, &tr, f.video, false, ignore_progress(), {});
  ASSERT_TRUE(out) << display(out.error());
  EXPECT_TRUE(fs::is_regular_file(f.videos / "movie.srt"));
}

TEST(RunPipeline, save_falls_back_to_the_data_folder) {
  Fixture f;
  fs::create_directories(f.videos / "movie.srt" / "blocker");
  f.context.config.translate.provider = "none";
  TestTranscriber t("eleven:m", std::nullopt, two_cues);
  // replace: the folder in the SRT's place would count as existing subtitles.
  auto out = run_pipeline(f.context, t, nullptr, f.video, true, ignore_progress(), {});
  ASSERT_TRUE(out) << display(out.error());
  EXPECT_EQ(out->srt_path.parent_path(), f.context.dirs.data / "subtitles");
  EXPECT_TRUE(fs::is_regular_file(out->srt_path));
}

TEST(RunPipeline, no_speech_fails_without_a_transcript_cache) {
  Fixture f;
  TestTranscriber t("eleven:m", std::nullopt,
                    [](const fs::path&) { return Result<std::vector<Cue>>(std::vector<Cue>{}); });
  EchoTranslator tr;
  auto out = run_pipeline(f.context, t, &tr, f.video, false, ignore_progress(), {});
  ASSERT_FALSE(out);
  EXPECT_EQ(display(out.error()), "No speech was found in this video");
  EXPECT_TRUE(holds<errors::BadReply>(out.error()));
  EXPECT_TRUE(fs::exists(f.work_dir() / "audio.mp3"));
  EXPECT_FALSE(fs::exists(f.work_dir() / "transcript.json"));
  EXPECT_EQ(tr.calls, 0);
}

TEST(RunPipeline, cached_transcript_of_the_same_transcriber_skips_extraction) {
  Fixture f;
  f.context.config.translate.provider = "none";
  TestTranscriber t("eleven:m", std::nullopt, two_cues);
  // Prepare the folder as an earlier run left it, with an unsorted cached transcript.
  ASSERT_TRUE(prepare_job_dir(f.context.dirs, "ja", f.video, false));
  ASSERT_TRUE(write_transcript(f.work_dir() / "transcript.json",
                               {"eleven:m", {{5000, 5100, "b"}, {0, 100, "a"}}}));
  TempDir tools;
  test::write_script(tools / "ffmpeg", "exit 1");
  f.context.tools.ffmpeg = tools / "ffmpeg";
  Recorder rec;
  auto out = run_pipeline(f.context, t, nullptr, f.video, false, rec.fn(), {});
  ASSERT_TRUE(out) << display(out.error());
  EXPECT_TRUE(t.sent().empty());
  // Used as cached: no clean-up applied.
  EXPECT_EQ(parse_srt(test::read_file(out->srt_path)),
            (std::vector<Cue>{{5000, 5100, "b"}, {0, 100, "a"}}));
  EXPECT_EQ(rec.reports, (std::vector<Progress>{{Stage::Saving, std::nullopt}}));
}

TEST(RunPipeline, cached_transcript_of_another_transcriber_is_replaced) {
  Fixture f;
  f.context.config.translate.provider = "none";
  ASSERT_TRUE(prepare_job_dir(f.context.dirs, "ja", f.video, false));
  ASSERT_TRUE(write_transcript(f.work_dir() / "transcript.json", {"gemini:old", {{0, 100, "a"}}}));
  TestTranscriber t("eleven:m", std::nullopt, two_cues);
  // The work folder outlives the run (the job worker removes it).
  auto out = run_pipeline(f.context, t, nullptr, f.video, false, ignore_progress(), {});
  ASSERT_TRUE(out) << display(out.error());
  EXPECT_EQ(t.sent().size(), 1u);
  EXPECT_EQ(read_transcript(f.work_dir() / "transcript.json")->transcriber, "eleven:m");
}

TEST(RunPipeline, cancel_during_translation_then_resume_sends_only_missing_batches) {
  Fixture f;
  f.context.config.translate.concurrency = 1;
  // 300 short cues: three batches.
  TestTranscriber t("eleven:m", std::nullopt, [](const fs::path&) {
    std::vector<Cue> cues;
    for (std::uint64_t k = 0; k < 300; ++k) cues.push_back({k * 2000, k * 2000 + 1500, "c"});
    return Result<std::vector<Cue>>(std::move(cues));
  });
  EchoTranslator tr;
  tr.hold_after = 1;  // the second batch waits until the cancel
  std::stop_source stop;
  std::jthread canceller([&] {
    while (tr.calls.load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    stop.request_stop();
  });
  auto first = run_pipeline(f.context, t, &tr, f.video, false, ignore_progress(), stop.get_token());
  ASSERT_FALSE(first);
  EXPECT_TRUE(holds<errors::Cancelled>(first.error()));
  EXPECT_TRUE(fs::exists(f.work_dir() / "transcript.json"));
  EXPECT_EQ(read_checkpoint(f.work_dir() / "translation.json")->chunks.size(), 1u);
  canceller.join();

  TestTranscriber unused("eleven:m", std::nullopt, two_cues);
  EchoTranslator again;
  auto second = run_pipeline(f.context, unused, &again, f.video, false, ignore_progress(), {});
  ASSERT_TRUE(second) << display(second.error());
  EXPECT_TRUE(unused.sent().empty());
  EXPECT_EQ(again.calls, 2);
  EXPECT_EQ(parse_srt(test::read_file(second->srt_path)).size(), 300u);
  EXPECT_TRUE(fs::exists(f.work_dir()));
}

TEST(RunPipeline, subtitles_beside_the_video_stop_the_job) {
  Fixture f;
  test::write_file(f.videos / "movie.srt", "1\n00:00:00,000 --> 00:00:01,000\nold\n");
  TestTranscriber t("eleven:m", std::nullopt, two_cues);
  auto out = run_pipeline(f.context, t, nullptr, f.video, false, ignore_progress(), {});
  ASSERT_FALSE(out);
  EXPECT_TRUE(holds<errors::AlreadySubtitled>(out.error()));
  EXPECT_TRUE(t.sent().empty());
}

}  // namespace
}  // namespace tessuro
