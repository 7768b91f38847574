// The per-video pipeline with a test transcriber and translator on a real video: stage order,
// the transcript cache, cue clean-up, translation, saving, the untranslated copy and the work
// folder.

#include "pipeline/pipeline.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <thread>

#include <tessuro/library.hpp>

#include "base/sha256.hpp"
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

using test::logging_tools;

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

std::size_t runs_of(const fs::path& log, const std::string& tool) {
  if (!fs::exists(log)) return 0;
  const std::string text = test::read_file(log);
  std::size_t n = 0;
  for (std::size_t at = 0; (at = text.find(tool + " ", at)) != std::string::npos; ++at) {
    if (at == 0 || text[at - 1] == '\n') ++n;
  }
  return n;
}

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

// What the library records as another video's subtitles is never written over, replace or not:
// movie.en.srt of movie.en.mkv is not the English copy of movie.mkv, and movie.srt of
// movie.mp4 is not movie.mkv's to take.
TEST(RunPipeline, subtitles_the_library_records_for_another_video_are_never_written_over) {
  for (const bool replace : {true, false}) {
    SCOPED_TRACE(replace);
    Fixture f;
    f.context.config.output.keep_original = true;
    f.context.config.transcribe.language = "en";
    const fs::path folder = fs::canonical(f.videos.path());
    std::vector<LibraryItem> library = {
        {"1", folder / "movie.en.mkv", folder / "movie.en.srt", 1, 2.0, "", ""}};
    f.context.recorded_elsewhere = [&](const fs::path& srt,
                                       const fs::path& video) -> std::optional<fs::path> {
      for (const LibraryItem& item : library) {
        if (item.srt_path == srt && item.video_path != video) return item.video_path;
      }
      return std::nullopt;
    };
    test::write_file(folder / "movie.en.srt", "theirs");
    TestTranscriber t("eleven:m", std::nullopt, two_cues);
    EchoTranslator tr;
    auto out = run_pipeline(f.context, t, &tr, f.video, replace, ignore_progress(), {});
    ASSERT_TRUE(out) << display(out.error());
    EXPECT_EQ(parse_srt(test::read_file(folder / "movie.srt")).size(), 2u);
    EXPECT_EQ(test::read_file(folder / "movie.en.srt"), "theirs");

    library.push_back({"2", folder / "movie.mp4", folder / "movie.srt", 1, 2.0, "", ""});
    test::write_file(folder / "movie.srt", "theirs too");
    out = run_pipeline(f.context, t, &tr, f.video, true, ignore_progress(), {});
    ASSERT_FALSE(out);
    EXPECT_FALSE(holds<errors::AlreadySubtitled>(out.error()));
    EXPECT_EQ(display(out.error()), "subtitles at " + (folder / "movie.srt").string() +
                                        " belong to " + (folder / "movie.mp4").string() +
                                        "; forget that item to replace them");
    EXPECT_EQ(test::read_file(folder / "movie.srt"), "theirs too");
  }
}

// The last guard at the save: an SRT that appears beside the video while the job runs (after
// every earlier check passed) is kept unless it is empty or already holds the job's bytes.
TEST(RunPipeline, subtitles_appearing_during_the_job_are_kept_and_the_save_refused) {
  const std::string ours =
      "1\n00:00:00,000 --> 00:00:01,000\nfirst\n\n"
      "2\n00:00:01,500 --> 00:00:03,000\nsecond\n";
  struct Case {
    const char* name;
    std::string appears;
    bool refused;
  };
  const Case cases[] = {
      {"other subtitles", "1\n00:00:00,000 --> 00:00:09,000\nhand made\n", true},
      {"an empty file", "", false},
      {"the job's own bytes", ours, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    const fs::path srt = f.videos / "movie.srt";
    TestTranscriber t("eleven:m", std::nullopt, [&](const fs::path& audio) {
      test::write_file(srt, c.appears);
      return two_cues(audio);
    });
    auto out = run_pipeline(f.context, t, nullptr, f.video, false, ignore_progress(), {});
    if (c.refused) {
      ASSERT_FALSE(out);
      EXPECT_TRUE(holds<errors::AlreadySubtitled>(out.error())) << display(out.error());
      EXPECT_EQ(test::read_file(srt), c.appears);
    } else {
      ASSERT_TRUE(out) << display(out.error());
      EXPECT_EQ(test::read_file(srt), ours);
    }
  }
}

// The opening taken ahead leaves the audio and its length; the job's own opening then runs
// neither ffprobe nor ffmpeg, whether or not the original stream was asked for (its decision
// is needed only to extract).
TEST(OpenJob, after_the_extraction_ahead_the_job_runs_no_ffprobe) {
  for (const bool original_audio : {false, true}) {
    SCOPED_TRACE(original_audio);
    Fixture f;
    f.context.config.transcribe.original_audio = original_audio;
    TestTranscriber t("eleven:m", std::nullopt, two_cues);
    t.accepts_original_ = true;
    TempDir tools;
    const fs::path log = tools / "log";
    f.context.tools = logging_tools(tools.path(), log);
    auto ahead = open_job(f.context, t, f.video, false, OpeningFor::Ahead, ignore_progress(), {});
    ASSERT_TRUE(ahead) << display(ahead.error());
    EXPECT_EQ(runs_of(log, "ffprobe"), 1u);
    EXPECT_EQ(runs_of(log, "ffmpeg"), 1u);
    EXPECT_EQ(ahead->audio.filename(), original_audio ? "audio.m4a" : "audio.mp3");
    const std::optional<double> kept = kept_duration(f.work_dir());
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, ahead->duration);
    EXPECT_NEAR(*kept, 2.0, 0.1);

    fs::remove(log);
    f.context.config.translate.provider = "none";
    auto out = run_pipeline(f.context, t, nullptr, f.video, false, ignore_progress(), {});
    ASSERT_TRUE(out) << display(out.error());
    EXPECT_FALSE(fs::exists(log)) << test::read_file(log);
    EXPECT_EQ(out->duration_secs, *kept);
    EXPECT_EQ(t.sent(), std::vector<std::string>{ahead->audio.filename().string()});
  }
}

// Whatever the kept length file holds, only an exact one written for this manifest is trusted;
// anything else means one probe, as without it.
TEST(OpenJob, kept_duration_is_trusted_only_while_whole_and_for_this_manifest) {
  const auto line_for = [](const fs::path& dir, const std::string& seconds) {
    return seconds + " " + hex_of(sha256(test::read_file(dir / "manifest.json"))) + "\n";
  };
  struct Case {
    const char* name;
    std::function<void(const fs::path& dir)> change;
    bool trusted;  // then the length is the file's 7.5
  };
  const std::vector<Case> cases = {
      {"exact",
       [&](const fs::path& d) { test::write_file(d / "duration.txt", line_for(d, "7.5")); }, true},
      {"missing", [](const fs::path& d) { fs::remove(d / "duration.txt"); }, false},
      {"other manifest bytes",
       [&](const fs::path& d) {
         test::write_file(d / "duration.txt", line_for(d, "7.5"));
         // The same manifest in its other accepted form: the stored hash no longer matches.
         const std::optional<Manifest> m = parse_manifest(test::read_file(d / "manifest.json"));
         ASSERT_TRUE(m);
         test::write_file(d / "manifest.json", "[1," + nlohmann::json(m->video.native()).dump() +
                                                   "," + std::to_string(m->size) + "," +
                                                   std::to_string(m->modified_ms) + "," +
                                                   nlohmann::json(m->language).dump() + "]");
       },
       false},
      {"hash of nothing",
       [](const fs::path& d) {
         test::write_file(d / "duration.txt", "7.5 " + hex_of(sha256("")) + "\n");
       },
       false},
      {"garbage", [](const fs::path& d) { test::write_file(d / "duration.txt", "seven\n"); },
       false},
      {"oversized",
       [&](const fs::path& d) {
         test::write_file(d / "duration.txt", line_for(d, std::string(150, '0') + "7.5"));
       },
       false},
      {"no newline",
       [&](const fs::path& d) {
         std::string line = line_for(d, "7.5");
         line.pop_back();
         test::write_file(d / "duration.txt", line);
       },
       false},
      {"trailing junk",
       [&](const fs::path& d) { test::write_file(d / "duration.txt", line_for(d, "7.5x")); },
       false},
      {"zero", [&](const fs::path& d) { test::write_file(d / "duration.txt", line_for(d, "0")); },
       false},
      {"negative",
       [&](const fs::path& d) { test::write_file(d / "duration.txt", line_for(d, "-7.5")); },
       false},
      {"infinite",
       [&](const fs::path& d) { test::write_file(d / "duration.txt", line_for(d, "inf")); }, false},
      {"not a number",
       [&](const fs::path& d) { test::write_file(d / "duration.txt", line_for(d, "nan")); }, false},
      {"a folder",
       [](const fs::path& d) {
         fs::remove(d / "duration.txt");
         fs::create_directories(d / "duration.txt" / "x");
       },
       false},
      {"a FIFO",
       [](const fs::path& d) {
         fs::remove(d / "duration.txt");
         ASSERT_EQ(::mkfifo((d / "duration.txt").c_str(), 0600), 0);
       },
       false},
  };
  // One real extraction ahead; each case starts from a copy of the folder it left.
  TempDir made;
  {
    Fixture f;
    TestTranscriber t("eleven:m", std::nullopt, two_cues);
    ASSERT_TRUE(open_job(f.context, t, f.video, false, OpeningFor::Ahead, ignore_progress(), {}));
    fs::copy_file(f.work_dir() / "audio.mp3", made / "audio.mp3");
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    TestTranscriber t("eleven:m", std::nullopt, two_cues);
    ASSERT_TRUE(prepare_job_dir(f.context.dirs, "ja", f.video, false));
    fs::copy_file(made / "audio.mp3", f.work_dir() / "audio.mp3");
    ASSERT_TRUE(keep_duration(f.work_dir(), 2.0));
    c.change(f.work_dir());
    TempDir tools;
    const fs::path log = tools / "log";
    f.context.tools = logging_tools(tools.path(), log);
    auto opened =
        open_job(f.context, t, f.video, false, OpeningFor::JobStart, ignore_progress(), {});
    ASSERT_TRUE(opened) << display(opened.error());
    EXPECT_EQ(runs_of(log, "ffprobe"), c.trusted ? 0u : 1u);
    EXPECT_EQ(runs_of(log, "ffmpeg"), 0u) << "the audio was there";
    if (c.trusted) {
      EXPECT_EQ(opened->duration, 7.5);
    } else {
      EXPECT_NEAR(opened->duration, 2.0, 0.1);
    }
  }
}

TEST(KeepDuration, round_trips_exactly_and_refuses_what_is_no_length) {
  TempDir dir;
  EXPECT_FALSE(keep_duration(dir.path(), 2.0)) << "no manifest to pin it to";
  test::write_file(dir / "manifest.json", "{}");
  for (const double seconds : {2.0, 0.1 + 0.2, 1e-3, 36000.123456789, 1e300}) {
    ASSERT_TRUE(keep_duration(dir.path(), seconds));
    EXPECT_EQ(kept_duration(dir.path()), std::optional<double>(seconds));
  }
  for (const double bad : {0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
    EXPECT_FALSE(keep_duration(dir.path(), bad)) << bad;
  }
  EXPECT_EQ(kept_duration(dir.path()), std::optional<double>(1e300)) << "the last good one stays";
  test::write_file(dir / "manifest.json", "{ }");
  EXPECT_EQ(kept_duration(dir.path()), std::nullopt);
}

// The job's own run tells the worker its extraction has ended exactly once, as soon as the
// opening returns: after the audio is made, on a cached transcript, and when it fails.
TEST(RunPipeline, extraction_ended_is_called_once_when_the_opening_returns) {
  TempDir broken;
  test::write_script(broken / "ffmpeg", "echo broken >&2; exit 1");
  struct Case {
    const char* name;
    std::function<void(Fixture&)> setup;
    bool succeeds;
  };
  const std::vector<Case> cases = {
      {"extracted", [](Fixture&) {}, true},
      {"cached transcript",
       [](Fixture& f) {
         ASSERT_TRUE(prepare_job_dir(f.context.dirs, "ja", f.video, false));
         ASSERT_TRUE(
             write_transcript(f.work_dir() / "transcript.json", {"eleven:m", {{0, 9, "a"}}}));
       },
       true},
      {"ffmpeg fails", [&](Fixture& f) { f.context.tools.ffmpeg = broken / "ffmpeg"; }, false},
      {"subtitles beside",
       [](Fixture& f) {
         test::write_file(f.videos / "movie.srt", "1\n00:00:00,000 --> 00:00:01,000\nx\n");
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.context.config.translate.provider = "none";
    c.setup(f);
    std::vector<std::string> order;
    TestTranscriber t("eleven:m", std::nullopt, [&](const fs::path& audio) {
      order.push_back("transcribe");
      return two_cues(audio);
    });
    const ExtractionEnded ended = [&] { order.push_back("ended"); };
    auto out = run_pipeline(f.context, t, nullptr, f.video, false, ignore_progress(), {}, ended);
    EXPECT_EQ(static_cast<bool>(out), c.succeeds);
    ASSERT_FALSE(order.empty());
    EXPECT_EQ(std::count(order.begin(), order.end(), "ended"), 1);
    EXPECT_EQ(order.front(), "ended");
  }
}

}  // namespace
}  // namespace tessuro
