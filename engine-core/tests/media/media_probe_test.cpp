// Duration and audio-stream probes, on media generated with the real ffmpeg.

#include "media/media_probe.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "pipeline/media_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace tessuro {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

TEST(ProbeDuration, reads_the_length_of_real_media) {
  // The clip is made with the real ffmpeg, and the tolerance allows a container duration slightly
  // off the requested three seconds.
  auto d = probe_duration(test::real_ffprobe(), test::shared_video({.seconds = 3}));
  ASSERT_TRUE(d) << display(d.error());
  EXPECT_NEAR(*d, 3.0, 0.1);
}

TEST(ProbeDuration, passes_the_exact_arguments) {
  TempDir dir;
  // The stub writes each argument it gets on its own line to the args file, then answers 12.5 on
  // stdout, so one run shows both the exact argument list and that stdout is parsed as the
  // duration.
  test::write_script(dir / "ffprobe",
                     "printf '%s\\n' \"$@\" > \"" + (dir / "args").native() + "\"; echo 12.5");
  // The space in the path shows it reaches ffprobe as a single argument, with no shell splitting
  // it.
  auto d = probe_duration(dir / "ffprobe", "/videos/clip one.mkv");
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, 12.5);
  // ffprobe is asked for the format duration alone, printed as a bare value with no wrapper or
  // key, with only errors logged, and the media path always comes last.
  EXPECT_EQ(test::read_file(dir / "args"),
            "-v\nerror\n-show_entries\nformat=duration\n-of\n"
            "default=noprint_wrappers=1:nokey=1\n/videos/clip one.mkv\n");
}

TEST(ProbeDuration, unreadable_answers_give_no_readable_duration) {
  TempDir dir;
  // Zero and negative values fail like non-numbers, an empty answer, NaN and trailing text, so a
  // usable duration is a finite number above zero; the message names only the file's base name,
  // not the folder.
  for (const std::string answer : {"N/A", "0", "0.000000", "-3", "", "abc", "nan", "12s"}) {
    test::write_script(dir / "ffprobe", "echo '" + answer + "'");
    auto d = probe_duration(dir / "ffprobe", "/videos/clip.mkv");
    ASSERT_FALSE(d) << answer;
    EXPECT_EQ(display(d.error()), "clip.mkv has no readable duration") << answer;
  }
}

TEST(ProbeDuration, accepted_number_forms) {
  TempDir dir;
  // In the script "\\n" becomes a literal \n that printf turns into a newline: surrounding white
  // space, a leading plus and an exponent are all read.
  const std::vector<std::pair<std::string, double>> cases = {
      {"  7.25 \\n", 7.25}, {"+2", 2.0}, {"1e2", 100.0}, {"600.001", 600.001}};
  for (const auto& [answer, want] : cases) {
    test::write_script(dir / "ffprobe", "printf '" + answer + "'");
    auto d = probe_duration(dir / "ffprobe", "/v/x.mkv");
    ASSERT_TRUE(d) << answer;
    EXPECT_DOUBLE_EQ(*d, want) << answer;
  }
}

TEST(ProbeDuration, failure_quotes_the_end_of_ffprobe_error_output) {
  TempDir dir;
  // Stderr gets 500 'a's, 300 'b's and a newline before exit 1, more text than the message is
  // meant to quote.
  test::write_script(
      dir / "ffprobe",
      "head -c 500 /dev/zero | tr '\\0' a >&2; head -c 300 /dev/zero | tr '\\0' b >&2;"
      " echo >&2; exit 1");
  auto d = probe_duration(dir / "ffprobe", "/videos/clip.mkv");
  ASSERT_FALSE(d);
  ASSERT_TRUE(holds<errors::Media>(d.error()));
  // Only the end is quoted: after the trailing newline is trimmed, the last 301 characters, one
  // 'a' and all 300 'b's.
  EXPECT_EQ(display(d.error()), "Couldn't read clip.mkv: a" + std::string(300, 'b'));
}

TEST(ProbeDuration, real_ffprobe_on_a_file_that_is_not_media) {
  TempDir dir;
  test::write_file(dir / "notes.mkv", "hello");
  // Only the prefix is checked, since what follows is ffprobe's own wording for a file it cannot
  // parse.
  auto d = probe_duration(test::real_ffprobe(), dir / "notes.mkv");
  ASSERT_FALSE(d);
  EXPECT_TRUE(display(d.error()).starts_with("Couldn't read notes.mkv: ")) << display(d.error());
}

TEST(ProbeDuration, missing_ffprobe_is_an_io_error) {
  TempDir dir;
  // No program at the path means the run cannot start, which is an Io error rather than the Media
  // kind a failing ffprobe gives.
  auto d = probe_duration(dir / "ffprobe", "/v/x.mkv");
  ASSERT_FALSE(d);
  EXPECT_TRUE(holds<errors::Io>(d.error()));
}

TEST(StreamCopyExtension, decides_from_ffprobe_json) {
  // Only exactly one stream with codec aac, mp3, opus or vorbis, matched case-sensitively, gives
  // an extension: aac to m4a, opus and vorbis to ogg. A bit rate refuses the copy only when it
  // reads as a number above 320000; 320000 itself still copies and a leading plus is read as part
  // of the number.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {R"({"streams":[{"codec_name":"aac","bit_rate":"128000"}]})", "m4a"},
      {R"({"streams":[{"codec_name":"aac","bit_rate":"320000"}]})", "m4a"},
      {R"({"streams":[{"codec_name":"aac","bit_rate":"320001"}]})", std::nullopt},
      {R"({"streams":[{"codec_name":"aac","bit_rate":"+320001"}]})", std::nullopt},
      {R"({"streams":[{"codec_name":"aac","bit_rate":"+128000"}]})", "m4a"},
      {R"({"streams":[{"codec_name":"aac"}]})", "m4a"},
      // Bit rates that do not read as a plain number do not stop the copy.
      {R"({"streams":[{"codec_name":"aac","bit_rate":"-900000"}]})", "m4a"},
      {R"({"streams":[{"codec_name":"aac","bit_rate":"900k"}]})", "m4a"},
      {R"({"streams":[{"codec_name":"aac","bit_rate":""}]})", "m4a"},
      {R"({"streams":[{"codec_name":"aac","bit_rate":900000}]})", "m4a"},
      {R"({"streams":[{"codec_name":"aac","bit_rate":"99999999999999999999999"}]})", "m4a"},
      {R"({"streams":[{"codec_name":"mp3"}]})", "mp3"},
      {R"({"streams":[{"codec_name":"opus"}]})", "ogg"},
      {R"({"streams":[{"codec_name":"vorbis"}]})", "ogg"},
      {R"({"streams":[{"codec_name":"AAC"}]})", std::nullopt},
      {R"({"streams":[{"codec_name":"pcm_s16le"}]})", std::nullopt},
      {R"({"streams":[{"codec_name":7}]})", std::nullopt},
      {R"({"streams":[{}]})", std::nullopt},
      {R"({"streams":[]})", std::nullopt},
      {R"({"streams":[{"codec_name":"aac"},{"codec_name":"aac"}]})", std::nullopt},
      {R"({"streams":{"codec_name":"aac"}})", std::nullopt},
      {R"({"programs":[]})", std::nullopt},
      {R"([{"codec_name":"aac"}])", std::nullopt},
      {"", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& [json, want] : cases) {
    EXPECT_EQ(stream_copy_extension(json), want) << json;
  }
}

TEST(ProbeAudioStream, real_media_of_each_kind) {
  struct Case {
    std::string name;
    test::VideoRecipe recipe;
    std::optional<std::string> want;
    std::string container = "mkv";
  };
  // An extension means the audio can be copied; pcm, two audio streams or none give no extension
  // and so need re-encoding.
  const std::vector<Case> cases = {
      {"aac", {.seconds = 1, .audio = {"aac"}}, "m4a", "mp4"},
      {"opus", {.seconds = 1, .audio = {"libopus"}}, "ogg"},
      {"vorbis", {.seconds = 1, .audio = {"libvorbis"}}, "ogg"},
      {"mp3", {.seconds = 1, .audio = {"libmp3lame"}}, "mp3"},
      {"pcm", {.seconds = 1, .audio = {"pcm_s16le"}}, std::nullopt},
      {"two", {.seconds = 1, .audio = {"aac", "libopus"}}, std::nullopt},
      {"silent", {.seconds = 1, .audio = {}}, std::nullopt},
      // mp4 reports the stream's bit rate: above 320 kbit/s is re-encoded.
      {"loud",
       {.seconds = 1, .audio = {"libopus"}, .audio_bitrate = "500k", .noise = true},
       std::nullopt,
       "mp4"},
      {"plain",
       {.seconds = 1, .audio = {"libopus"}, .audio_bitrate = "96k", .noise = true},
       "ogg",
       "mp4"},
  };
  for (const Case& c : cases) {
    // Each recipe's video is built once per container by shared_video; the probe succeeds with an
    // optional, empty when the audio must be re-encoded.
    auto ext = probe_audio_stream(test::real_ffprobe(), test::shared_video(c.recipe, c.container));
    ASSERT_TRUE(ext) << c.name;
    EXPECT_EQ(*ext, c.want) << c.name;
  }
}

TEST(ProbeAudioStream, ffprobe_failure_means_reencode) {
  TempDir dir;
  // A failing ffprobe is not an error for this probe: it still succeeds, with no extension, so the
  // audio is re-encoded.
  test::write_script(dir / "ffprobe", "echo broken >&2; exit 1");
  auto ext = probe_audio_stream(dir / "ffprobe", "/v/x.mkv");
  ASSERT_TRUE(ext);
  EXPECT_EQ(*ext, std::nullopt);
}

// The merged run must give what the two separate probes give, on every kind of real media.
TEST(ProbeMedia, answers_as_the_two_probes_do_on_real_media) {
  // Cases cover a copyable stream in each container, a codec with no extension, two streams, no
  // audio and a bit rate above the copy limit.
  const std::vector<std::pair<test::VideoRecipe, std::string>> cases = {
      {{.seconds = 1, .audio = {"aac"}}, "mp4"},
      {{.seconds = 1, .audio = {"libopus"}}, "mkv"},
      {{.seconds = 1, .audio = {"pcm_s16le"}}, "mkv"},
      {{.seconds = 1, .audio = {"aac", "libopus"}}, "mkv"},
      {{.seconds = 1, .audio = {}}, "mkv"},
      {{.seconds = 1, .audio = {"libopus"}, .audio_bitrate = "500k", .noise = true}, "mp4"},
  };
  for (const auto& [recipe, container] : cases) {
    const fs::path video = test::shared_video(recipe, container);
    auto merged = probe_media(test::real_ffprobe(), video);
    auto duration = probe_duration(test::real_ffprobe(), video);
    auto stream = probe_audio_stream(test::real_ffprobe(), video);
    ASSERT_TRUE(merged) << video << ": " << display(merged.error());
    ASSERT_TRUE(duration && stream) << video;
    // Durations are compared exactly, so the merged run must read the very same value the duration
    // probe reads.
    EXPECT_EQ(merged->duration, *duration) << video;
    EXPECT_EQ(merged->copy_extension, *stream) << video;
  }
}

TEST(ProbeMedia, keeps_the_duration_probe_failures_and_texts) {
  TempDir dir;
  // The stubs give a failed run with long stderr, JSON whose duration is N/A, absent, zero or a
  // number instead of a string, and output that is not JSON; each must fail as Media.
  const std::vector<std::string> scripts = {
      "head -c 400 /dev/zero | tr '\\0' e >&2; echo >&2; exit 1",
      "echo '{\"streams\": [{\"codec_name\": \"aac\"}], \"format\": {\"duration\": \"N/A\"}}'",
      "echo '{\"streams\": [{\"codec_name\": \"aac\"}], \"format\": {}}'",
      "echo '{\"streams\": [], \"format\": {\"duration\": \"0.000000\"}}'",
      "echo '{\"format\": {\"duration\": 12.5}}'",
      "echo 'not json'",
  };
  for (const std::string& script : scripts) {
    test::write_script(dir / "ffprobe", script);
    auto merged = probe_media(dir / "ffprobe", "/videos/clip.mkv");
    auto alone = probe_duration(dir / "ffprobe", "/videos/clip.mkv");
    ASSERT_FALSE(merged) << script;
    ASSERT_FALSE(alone) << script;
    ASSERT_TRUE(holds<errors::Media>(merged.error())) << script;
    // A failed run must quote the same stderr tail as the duration probe; every other case gives
    // the no-readable-duration message.
    if (script.ends_with("exit 1")) {
      EXPECT_EQ(display(merged.error()), display(alone.error()));
    } else {
      EXPECT_EQ(display(merged.error()), "clip.mkv has no readable duration") << script;
    }
  }
  // As with probe_duration, a program that cannot start is an Io error.
  auto missing = probe_media(dir / "no-ffprobe", "/v/x.mkv");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(holds<errors::Io>(missing.error()));

  test::write_file(dir / "notes.mkv", "hello");
  // The real ffprobe on a file that is not media gives the same "Couldn't read" prefix as the
  // duration probe.
  auto not_media = probe_media(test::real_ffprobe(), dir / "notes.mkv");
  ASSERT_FALSE(not_media);
  EXPECT_TRUE(display(not_media.error()).starts_with("Couldn't read notes.mkv: "));
}

TEST(ProbeMedia, odd_stream_information_means_reencode) {
  TempDir dir;
  // With a readable duration the stream part never fails the merged probe: missing or malformed
  // streams, an uppercase codec or a bit rate above 320000 only leave no copy extension.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {R"({"streams": [{"codec_name": "opus", "bit_rate": "96000"}], "format": {"duration": "7.5"}})",
       "ogg"},
      {R"({"format": {"duration": "7.5"}})", std::nullopt},
      {R"({"streams": {}, "format": {"duration": "7.5"}})", std::nullopt},
      {R"({"streams": [7], "format": {"duration": "7.5"}})", std::nullopt},
      {R"({"streams": [{"codec_name": "AAC"}], "format": {"duration": "7.5"}})", std::nullopt},
      {R"({"streams": [{"codec_name": "aac", "bit_rate": "320001"}], "format": {"duration": "7.5"}})",
       std::nullopt},
  };
  for (const auto& [json, want] : cases) {
    test::write_file(dir / "answer.json", json);
    // The stub cats the answer from a file, so the JSON needs no quoting inside the shell script.
    test::write_script(dir / "ffprobe", "cat '" + (dir / "answer.json").native() + "'");
    auto merged = probe_media(dir / "ffprobe", "/v/x.mkv");
    ASSERT_TRUE(merged) << json << ": " << display(merged.error());
    EXPECT_EQ(merged->duration, 7.5) << json;
    EXPECT_EQ(merged->copy_extension, want) << json;
  }
}

// A video on a stalled mount, as a FIFO that no one writes: ffprobe waits for ever.
TEST(Probes, a_stuck_probe_is_cancelled) {
  TempDir dir;
  const fs::path video = dir / "stuck.mkv";
  // With no writer, opening a FIFO for reading blocks, so ffprobe waits there until something ends
  // it.
  ASSERT_EQ(::mkfifo(video.c_str(), 0600), 0);
  // Each entry turns its probe's result into a Status, keeping only the error, so one loop can
  // check all four probes the same way.
  const std::vector<std::pair<std::string, std::function<Status(std::stop_token)>>> probes = {
      {"duration",
       [&](const std::stop_token& stop) -> Status {
         auto r = probe_duration(test::real_ffprobe(), video, stop);
         // The probe's own error is passed on unchanged, so the Cancelled kind reaches the check
         // at the end.
         return r ? Status{} : Status(fail(r.error()));
       }},
      {"audio stream",
       [&](const std::stop_token& stop) -> Status {
         auto r = probe_audio_stream(test::real_ffprobe(), video, stop);
         return r ? Status{} : Status(fail(r.error()));
       }},
      {"merged",
       [&](const std::stop_token& stop) -> Status {
         auto r = probe_media(test::real_ffprobe(), video, stop);
         return r ? Status{} : Status(fail(r.error()));
       }},
      {"stream count",
       [&](const std::stop_token& stop) -> Status {
         auto r = probe_audio_stream_count(test::real_ffprobe(), video, stop);
         return r ? Status{} : Status(fail(r.error()));
       }},
  };
  for (const auto& [name, probe] : probes) {
    std::stop_source stop;
    auto done =
        std::async(std::launch::async, [&run = probe, &stop] { return run(stop.get_token()); });
    // The pause lets ffprobe start and block on the FIFO, so the stop hits a running probe rather
    // than one that has not begun.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop.request_stop();
    // If the probe has not ended within ten seconds the test records a failure, but must still
    // unblock ffprobe, as done.get() below waits for it.
    if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // Ends the test's own wait: a writer that closes gives ffprobe the end of its input.
      ::close(::open(video.c_str(), O_WRONLY | O_NONBLOCK));
      ADD_FAILURE() << name << ": the stop did not end the probe";
    }
    const Status s = done.get();
    ASSERT_FALSE(s) << name;
    // A stopped probe must report Cancelled, not a Media or Io error from ffprobe being ended.
    EXPECT_TRUE(holds<errors::Cancelled>(s.error())) << name << ": " << display(s.error());
  }
}

}  // namespace
}  // namespace tessuro
