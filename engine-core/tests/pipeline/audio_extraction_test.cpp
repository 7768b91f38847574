// Audio extraction: reuse, copy or re-encode, the temporary file and its rename.

#include "pipeline/audio_extraction.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>

#include "media/media_probe.hpp"
#include "pipeline/media_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace tessuro {
namespace {

// Another actor taking a file away at the last moment, between the engine's look at it and its
// rename: this binary's own rename stands in for the C library's and removes the file it is
// told just before renaming it.
std::mutex g_taken_mutex;
// An empty value leaves rename untouched. A non-empty value is the one source path whose file gets
// removed just before the real rename.
std::string g_taken_before_rename;  // under g_taken_mutex

// Sets the path for exactly the guard's lifetime and clears it on destruction, so only renames
// made during one extract_audio call are affected. Copying is deleted so that a copy's destructor
// cannot clear a path the original still holds.
class TakenBeforeRename {
 public:
  explicit TakenBeforeRename(const std::filesystem::path& file) {
    std::lock_guard lock(g_taken_mutex);
    g_taken_before_rename = file.string();
  }
  ~TakenBeforeRename() {
    std::lock_guard lock(g_taken_mutex);
    g_taken_before_rename.clear();
  }
  TakenBeforeRename(const TakenBeforeRename&) = delete;
  TakenBeforeRename& operator=(const TakenBeforeRename&) = delete;
};

}  // namespace
}  // namespace tessuro

// When `from` equals the set path, the file is unlinked under the lock. The call is then forwarded
// to the next `rename` found by the dynamic linker, which sees the source already gone. The lock
// is released before forwarding, so the real rename never runs under it.
extern "C" int rename(const char* from, const char* to) noexcept {
  {
    std::lock_guard lock(tessuro::g_taken_mutex);
    if (!tessuro::g_taken_before_rename.empty() && tessuro::g_taken_before_rename == from) {
      (void)::unlink(from);
    }
  }
  using Rename = int (*)(const char*, const char*);
  // Looked up once, on the first call. The static local's initialisation is thread-safe.
  static const auto kRealRename = reinterpret_cast<Rename>(dlsym(RTLD_NEXT, "rename"));
  return kRealRename(from, to);
}

namespace tessuro {
namespace {

using test::logging_tools;

namespace fs = std::filesystem;
using test::TempDir;

// Counts how often extract_audio asks whether original audio is accepted. Its transcribe is never
// meant to matter here and always returns no cues.
class AskedTranscriber : public Transcriber {
 public:
  explicit AskedTranscriber(bool accepts) : accepts_(accepts) {}
  std::string describe() const override { return "test:model"; }
  std::optional<std::uint32_t> chunk_seconds() const override { return std::nullopt; }
  bool accepts_original_audio() const override {
    ++asked;
    return accepts_;
  }
  Result<std::vector<Cue>> transcribe(const fs::path&, std::string_view,
                                      std::stop_token) const override {
    return std::vector<Cue>{};
  }
  // The counter is mutable because the method that bumps it is const, and atomic so it can be read
  // after calls made from any thread.
  mutable std::atomic<int> asked{0};

 private:
  bool accepts_;
};

// Opens the log in append mode for each line, so the test's own lines land between the logging
// tools' lines in call order.
void append_line(const fs::path& log, const std::string& line) {
  std::ofstream(log, std::ios::app) << line << "\n";
}

const MediaTools kReal{test::real_ffmpeg(), test::real_ffprobe()};
// Passed where a test needs a progress filter but does not care about the fractions.
const FractionFn kNoFraction = [](double) {};

// The stages' bundle for one work folder; Extracting fractions go to `on_fraction`.
StageEnv env_of(const MediaTools& tools, const fs::path& dir, FractionFn on_fraction = {},
                std::stop_token stop = {}) {
  // The default progress ignores everything. A given on_fraction replaces it with a filter that
  // passes on only Extracting reports that carry a fraction.
  StageEnv env{dir, tools, "ja", ignore_progress(), std::move(stop)};
  if (on_fraction) {
    env.progress = [on_fraction = std::move(on_fraction)](Progress p) {
      if (p.stage == Stage::Extracting && p.fraction) on_fraction(*p.fraction);
    };
  }
  return env;
}

TEST(ExtractAudio, reuses_existing_audio_without_running_anything) {
  struct Case {
    std::vector<std::string> present;
    std::string want;
  };
  // Preference among existing files, as the cases show: mp3 over m4a and m4a over ogg. So {m4a,
  // mp3} reuses audio.mp3 and {ogg, m4a} reuses audio.m4a.
  const std::vector<Case> cases = {
      {{"audio.ogg"}, "audio.ogg"},
      {{"audio.m4a", "audio.mp3"}, "audio.mp3"},
      {{"audio.ogg", "audio.m4a"}, "audio.m4a"},
  };
  for (const Case& c : cases) {
    TempDir tools_dir, work;
    const fs::path log = tools_dir / "log";
    const MediaTools tools = logging_tools(tools_dir.path(), log);
    for (const std::string& name : c.present) test::write_file(work / name, "old audio");
    AskedTranscriber transcriber(true);
    int fractions = 0;
    // The video path does not exist, so any tool run would fail. Success with no log file, no
    // fractions and no question to the transcriber shows the existing file was taken as it stands.
    auto got = extract_audio(/*original_audio=*/true, transcriber, "/no/such/video.mkv", 10,
                             env_of(tools, work.path(), [&](double) { ++fractions; }, {}));
    ASSERT_TRUE(got) << display(got.error());
    EXPECT_EQ(*got, work / c.want);
    EXPECT_EQ(fractions, 0);
    EXPECT_EQ(transcriber.asked, 0);
    EXPECT_FALSE(fs::exists(log)) << "a tool ran";
  }
}

TEST(ExtractAudio, folder_named_like_the_audio_is_not_reused) {
  TempDir work;
  // Folders with the audio names are not reused, so extraction runs with the real tools. Only the
  // final rename onto the audio.mp3 folder fails, which gives an Io error and leaves part.mp3
  // behind.
  fs::create_directory(work / "audio.mp3");
  fs::create_directory(work / "audio.m4a");
  const fs::path video = test::shared_video({.seconds = 1});
  AskedTranscriber transcriber(false);
  // audio.mp3 is a folder, so ffmpeg's rename onto it fails.
  auto got =
      extract_audio(false, transcriber, video, 1, env_of(kReal, work.path(), kNoFraction, {}));
  ASSERT_FALSE(got);
  EXPECT_TRUE(holds<errors::Io>(got.error())) << display(got.error());
  EXPECT_TRUE(fs::is_regular_file(work / "part.mp3"));
}

TEST(ExtractAudio, reencodes_to_mp3_with_the_exact_arguments) {
  TempDir tools_dir, work;
  const fs::path log = tools_dir / "log";
  const MediaTools tools = logging_tools(tools_dir.path(), log);
  const fs::path video = test::shared_video({.seconds = 2, .audio = {"aac"}}, "mp4");
  AskedTranscriber transcriber(true);
  std::vector<double> fractions;
  // The transcriber says it accepts original audio, but with original_audio false it is never
  // asked.
  auto got =
      extract_audio(/*original_audio=*/false, transcriber, video, 2,
                    env_of(tools, work.path(), [&](double f) { fractions.push_back(f); }, {}));
  ASSERT_TRUE(got) << display(got.error());
  EXPECT_EQ(*got, work / "audio.mp3");
  EXPECT_FALSE(fs::exists(work / "part.mp3"));
  EXPECT_EQ(transcriber.asked, 0) << "the transcriber is asked only with original_audio on";
  // Without original audio no stream probe runs, so the log holds only ffmpeg. It converts to
  // mono, 48 kHz, 192k MP3 into part.mp3, and that file is then renamed to audio.mp3.
  EXPECT_EQ(test::read_file(log),
            "ffmpeg -y -nostdin -nostats -loglevel error -progress pipe:1 -i " + video.native() +
                " -vn -ac 1 -ar 48000 -b:a 192k -c:a libmp3lame " + (work / "part.mp3").native() +
                "\n");
  ASSERT_GE(fractions.size(), 2u);
  // The first fraction is exactly 0, reported before any ffmpeg progress. The last is above 0.9,
  // since ffmpeg's progress may stop short of the full 2 s.
  EXPECT_EQ(fractions.front(), 0.0);
  EXPECT_GT(fractions.back(), 0.9);
  auto d = probe_duration(test::real_ffprobe(), *got);
  ASSERT_TRUE(d);
  EXPECT_NEAR(*d, 2.0, 0.15);
}

TEST(ExtractAudio, transcriber_refusing_original_audio_skips_the_probe) {
  TempDir tools_dir, work;
  const fs::path log = tools_dir / "log";
  const MediaTools tools = logging_tools(tools_dir.path(), log);
  const fs::path video = test::shared_video({.seconds = 1, .audio = {"aac"}}, "mp4");
  AskedTranscriber transcriber(false);
  auto got =
      extract_audio(true, transcriber, video, 1, env_of(tools, work.path(), kNoFraction, {}));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, work / "audio.mp3");
  // Asked exactly once. The refusal alone decides on a re-encode, so the log has no ffprobe line.
  EXPECT_EQ(transcriber.asked, 1);
  EXPECT_EQ(test::read_file(log).find("ffprobe"), std::string::npos);
}

TEST(ExtractAudio, original_audio_is_copied_into_a_matching_container) {
  struct Case {
    std::string name;
    test::VideoRecipe recipe;
    std::string want;
    // Every case uses a 1-second source, matching the duration passed below. mkv is the container
    // unless a case names another.
    std::string container = "mkv";
  };
  const std::vector<Case> cases = {
      {"aac", {.audio = {"aac"}}, "audio.m4a", "mp4"},
      {"opus", {.audio = {"libopus"}}, "audio.ogg"},
      {"vorbis", {.audio = {"libvorbis"}}, "audio.ogg"},
      {"mp3", {.audio = {"libmp3lame"}}, "audio.mp3"},
      // Two audio streams: re-encoded, ffmpeg picks the stream.
      {"two", {.audio = {"aac", "libopus"}}, "audio.mp3"},
      {"pcm", {.audio = {"pcm_s16le"}}, "audio.mp3"},
  };
  for (const Case& c : cases) {
    TempDir tools_dir, work;
    const fs::path log = tools_dir / "log";
    const MediaTools tools = logging_tools(tools_dir.path(), log);
    const fs::path video = test::shared_video(c.recipe, c.container);
    AskedTranscriber transcriber(true);
    auto got =
        extract_audio(true, transcriber, video, 1, env_of(tools, work.path(), kNoFraction, {}));
    ASSERT_TRUE(got) << c.name << ": " << display(got.error());
    EXPECT_EQ(*got, work / c.want) << c.name;
    const std::string logged = test::read_file(log);
    const bool copied = logged.find(" -vn -sn -dn -map 0:a:0 -c:a copy ") != std::string::npos;
    // A copy is expected whenever the result is not audio.mp3, and also for an MP3 source, whose
    // stream copy lands in audio.mp3 too. The two-stream and PCM sources are re-encoded.
    EXPECT_EQ(copied, c.want != "audio.mp3" || c.name == "mp3") << c.name << "\n" << logged;
    // The first line is the stream probe, with its exact arguments.
    EXPECT_TRUE(
        logged.starts_with("ffprobe -v error -select_streams a -show_entries "
                           "stream=codec_name,bit_rate -of json " +
                           video.native() + "\n"))
        << logged;
  }
}

// The probe before an extraction: one ffprobe run in every mode, the merged one only where a
// stream copy is possible; the extraction then asks ffprobe nothing more.
TEST(ExtractAudio, one_ffprobe_run_with_the_probe_before_it) {
  struct Case {
    // original_audio and accepts choose the probe. probe_line is the exact ffprobe command
    // expected at the start of the log, and want is the audio file expected in the work folder.
    bool original_audio;
    bool accepts;
    std::string probe_line;
    std::string want;
  };
  const std::string merged =
      "ffprobe -v error -select_streams a -show_entries "
      "format=duration:stream=codec_name,bit_rate -of json ";
  const std::string plain =
      "ffprobe -v error -show_entries format=duration -of default=noprint_wrappers=1:nokey=1 ";
  // Only original audio with an accepting transcriber gets the merged probe (duration plus stream
  // codecs) and a copy into m4a. The other two get the plain duration probe and a re-encode.
  const std::vector<Case> cases = {
      {true, true, merged, "audio.m4a"},
      {true, false, plain, "audio.mp3"},
      {false, true, plain, "audio.mp3"},
  };
  const fs::path video = test::shared_video({.seconds = 1, .audio = {"aac"}}, "mp4");
  for (const Case& c : cases) {
    TempDir tools_dir, work;
    const fs::path log = tools_dir / "log";
    const MediaTools tools = logging_tools(tools_dir.path(), log);
    AskedTranscriber transcriber(c.accepts);
    // The probe runs with an empty work folder. Its result is handed to extract_audio by pointer
    // so that the extraction reuses it.
    auto probed = probe_video(c.original_audio, transcriber, video, env_of(tools, {}));
    ASSERT_TRUE(probed) << display(probed.error());
    EXPECT_NEAR(probed->duration, 1.0, 0.1);
    auto got = extract_audio(c.original_audio, transcriber, video, probed->duration,
                             env_of(tools, work.path(), kNoFraction, {}), &*probed);
    ASSERT_TRUE(got) << display(got.error());
    EXPECT_EQ(*got, work / c.want);
    const std::string logged = test::read_file(log);
    EXPECT_TRUE(logged.starts_with(c.probe_line + video.native() + "\nffmpeg ")) << logged;
    // Searching from position 1 skips the "ffprobe" that opens the log, so any match is a second
    // ffprobe run.
    EXPECT_EQ(logged.find("ffprobe", 1), std::string::npos) << logged;
  }
}

TEST(ExtractAudio, spoken_clip_keeps_its_speech) {
  TempDir work, media;
  test::make_spoken_video(media / "talk.mkv", "Subtitles are made from this spoken sentence.");
  AskedTranscriber transcriber(false);
  auto got = extract_audio(false, transcriber, media / "talk.mkv", 3,
                           env_of(kReal, work.path(), kNoFraction, {}));
  ASSERT_TRUE(got) << display(got.error());
  auto d = probe_duration(test::real_ffprobe(), *got);
  ASSERT_TRUE(d);
  EXPECT_NEAR(*d, 2.8, 0.3);
  // Speech, not silence: espeak-ng speaks at about -20 dB mean volume.
  EXPECT_GT(test::mean_volume_db(*got), -40.0);
  // The extracted audio's loudness must stay within 3 dB of the source's, so the speech is neither
  // lost nor rescaled.
  EXPECT_NEAR(test::mean_volume_db(*got), test::mean_volume_db(media / "talk.mkv"), 3.0);
}

TEST(ExtractAudio, first_report_comes_before_the_stream_probe) {
  TempDir tools_dir, work;
  const fs::path log = tools_dir / "log";
  const MediaTools tools = logging_tools(tools_dir.path(), log);
  const fs::path video = test::shared_video({.seconds = 1, .audio = {"aac"}}, "mp4");
  AskedTranscriber transcriber(true);
  bool first = true;
  auto got = extract_audio(true, transcriber, video, 1,
                           env_of(tools, work.path(),
                                  [&](double f) {
                                    // Only the first report is written into the tools' log.
                                    // std::to_string(0.0) gives "0.000000", so the log must open
                                    // with that fraction before the ffprobe line.
                                    if (first) append_line(log, "report " + std::to_string(f));
                                    first = false;
                                  },
                                  {}));
  ASSERT_TRUE(got);
  EXPECT_TRUE(test::read_file(log).starts_with("report 0.000000\nffprobe "))
      << test::read_file(log);
}

TEST(ExtractAudio, video_without_audio_has_no_audio_track) {
  TempDir work;
  const fs::path garbage = work / "garbage.mkv";
  // 1000 bytes of 'x', which no tool reads as media.
  std::ofstream(garbage) << std::string(1000, 'x');
  struct Case {
    fs::path video;
    std::string want_start;
  };
  // ffmpeg refuses an output without streams; an unreadable file keeps ffmpeg's own text.
  const std::vector<Case> cases = {
      {test::shared_video({.seconds = 1, .audio = {}}), "This video has no audio track"},
      {garbage, "ffmpeg failed: "},
  };
  for (const Case& c : cases) {
    AskedTranscriber transcriber(false);
    // Both failures come back as Media errors. Only the text tells a source with no audio from one
    // ffmpeg cannot read.
    auto got =
        extract_audio(false, transcriber, c.video, 1, env_of(kReal, work.path(), kNoFraction, {}));
    ASSERT_FALSE(got) << c.video;
    ASSERT_TRUE(holds<errors::Media>(got.error())) << c.video;
    EXPECT_TRUE(display(got.error()).starts_with(c.want_start)) << display(got.error());
  }
}

TEST(ExtractAudio, an_empty_output_means_no_audio_track_and_a_vanished_one_says_so) {
  const fs::path video = test::shared_video({.seconds = 1});
  // The last two are the real ffmpeg whose output another actor takes away, as a second engine
  // on the same work folder would: once before the engine looks at it, once between that look
  // and the rename.
  const std::string real_ffmpeg =
      "for last; do :; done; " + test::real_ffmpeg().string() + " \"$@\" || exit $?; ";
  const struct {
    std::string script;
    std::string want;  // "%s" stands for the temporary file
    bool taken_before_rename = false;
  } cases[] = {
      {"for last; do :; done; : > \"$last\"", "This video has no audio track"},
      {"true", "The extracted audio %s vanished before Tessuro could keep it"},
      {real_ffmpeg + "rm -f \"$last\"",
       "The extracted audio %s vanished before Tessuro could keep it"},
      {real_ffmpeg, "The extracted audio %s vanished before Tessuro could keep it", true},
  };
  for (const auto& c : cases) {
    TempDir tools_dir, work;
    test::write_script(tools_dir / "ffmpeg", c.script);
    AskedTranscriber transcriber(false);
    std::optional<TakenBeforeRename> taken;
    // Set just before the call and reset right after it, so renames elsewhere in the test binary
    // are unaffected.
    if (c.taken_before_rename) taken.emplace(work / "part.mp3");
    auto got = extract_audio(
        false, transcriber, video, 1,
        env_of({tools_dir / "ffmpeg", test::real_ffprobe()}, work.path(), kNoFraction, {}));
    taken.reset();
    ASSERT_FALSE(got) << c.script;
    std::string want = c.want;
    if (const auto at = want.find("%s"); at != std::string::npos) {
      // The "%s" placeholder is filled with the full temporary path before comparing texts.
      want.replace(at, 2, (work / "part.mp3").string());
    }
    EXPECT_EQ(display(got.error()), want) << c.script;
    EXPECT_FALSE(fs::exists(work / "audio.mp3"));
  }
}

TEST(ExtractAudio, ffmpeg_failure_is_passed_on_and_leaves_the_temporary_file) {
  TempDir tools_dir, work;
  // Writes a partial output, prints ffmpeg's usual failure line to stderr and exits 1. The error
  // must carry that stderr text after "ffmpeg failed: ".
  test::write_script(
      tools_dir / "ffmpeg",
      "for last; do :; done; echo partial > \"$last\"; echo 'Conversion failed!' >&2;"
      " exit 1");
  AskedTranscriber transcriber(false);
  auto got = extract_audio(
      false, transcriber, "/v/x.mkv", 1,
      env_of({tools_dir / "ffmpeg", tools_dir / "ffprobe"}, work.path(), kNoFraction, {}));
  ASSERT_FALSE(got);
  EXPECT_EQ(display(got.error()), "ffmpeg failed: Conversion failed!");
  // On failure the partial temporary file is kept and nothing is renamed to audio.mp3.
  EXPECT_TRUE(fs::exists(work / "part.mp3"));
  EXPECT_FALSE(fs::exists(work / "audio.mp3"));
}

TEST(ExtractAudio, cancel_during_extraction_keeps_no_audio) {
  TempDir tools_dir, work;
  const fs::path video = test::shared_video({.seconds = 1});
  // A slow ffmpeg: real-time reading of a long input.
  test::write_script(tools_dir / "ffmpeg",
                     "exec /usr/bin/ffmpeg \"$@\" -re -f lavfi -i sine=duration=60 -f null -");
  std::stop_source stop;
  AskedTranscriber transcriber(false);
  int calls = 0;
  auto got = extract_audio(false, transcriber, video, 60,
                           env_of(
                               {tools_dir / "ffmpeg", test::real_ffprobe()}, work.path(),
                               [&](double) {
                                 // The first report is the starting 0, so stopping on the second
                                 // means ffmpeg is already running and reporting when the cancel
                                 // arrives.
                                 if (++calls == 2) stop.request_stop();
                               },
                               stop.get_token()));
  ASSERT_FALSE(got);
  EXPECT_TRUE(holds<errors::Cancelled>(got.error()));
  EXPECT_FALSE(fs::exists(work / "audio.mp3"));
}

}  // namespace
}  // namespace tessuro
