// A FIFO, a folder, a link to /dev/zero or a loop of links where the engine reads a whole file:
// at every such place the reader gives up at once (no hang, no endless read) and the place's
// usual handling of an unreadable file follows, leaving the odd entry as it was.

#include "support/odd_files.hpp"

#include <gtest/gtest.h>

#include <tessuro/library.hpp>
#include <tessuro/secrets.hpp>

#include "core/library_store.hpp"
#include "formats/transcript_files.hpp"
#include "pipeline/media_fixtures.hpp"
#include "pipeline/pipeline.hpp"
#include "pipeline/test_transcriber.hpp"
#include "pipeline/test_translator.hpp"
#include "pipeline/workdir.hpp"
#include "providers/transcribe/gemini.hpp"
#include "providers/translate/prompt.hpp"
#include "support/temp_dir.hpp"

namespace tessuro {
namespace {

namespace fs = std::filesystem;
using test::EchoTranslator;
using test::OddFile;
using test::TempDir;
using test::TestTranscriber;

Result<std::vector<Cue>> two_cues(const fs::path&) {
  return std::vector<Cue>{{0, 1000, "first"}, {1500, 3000, "second"}};
}

// A home with its data folders and a video (a real one when `real_video`).
struct Home {
  TempDir home;
  TempDir videos;
  DataDirs dirs = data_dirs_in_home(home.path());
  fs::path video = videos / "movie.mkv";
  JobContext context;

  explicit Home(bool real_video) {
    fs::create_directories(dirs.data);
    fs::create_directories(dirs.config);
    if (real_video) {
      fs::copy_file(test::shared_video({.seconds = 2}), video);
    } else {
      test::write_file(video, "not really a video");
    }
    context.dirs = dirs;
    context.tools = MediaTools{test::real_ffmpeg(), test::real_ffprobe()};
  }
  fs::path work_dir() const { return job_dir_of(dirs, video); }
};

// The one entry of `dir` whose name starts with `prefix`.
fs::path only_entry_starting(const fs::path& dir, const std::string& prefix) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().native().starts_with(prefix)) found.push_back(entry.path());
  }
  EXPECT_EQ(found.size(), 1u) << prefix;
  return found.empty() ? fs::path() : found.front();
}

struct Place {
  const char* name;
  std::function<void(const OddFile& odd)> check;
};

const std::vector<Place>& places() {
  static const std::vector<Place> kAll = {
      {"the SRT beside the video, appearing during the job: the save is refused",
       [](const OddFile& odd) {
         Home h(true);
         const fs::path srt = h.videos / "movie.srt";
         std::string made;
         TestTranscriber t("eleven:m", std::nullopt, [&](const fs::path& audio) {
           odd.make(srt);
           made = test::entry_shape(srt);
           return two_cues(audio);
         });
         const auto out =
             run_pipeline(h.context, t, nullptr, h.video, false, ignore_progress(), {});
         ASSERT_FALSE(out) << "saved at " << out->srt_path;
         EXPECT_EQ(display(out.error()),
                   "subtitles already exist at " +
                       (fs::canonical(h.videos.path()) / "movie.srt").string());
         EXPECT_EQ(test::entry_shape(srt), made);
       }},
      {"the untranslated copy beside the video: left alone, the job succeeds",
       [](const OddFile& odd) {
         Home h(true);
         h.context.config.output.keep_original = true;
         const fs::path copy = h.videos / "movie.ja.srt";
         odd.make(copy);
         const std::string made = test::entry_shape(copy);
         TestTranscriber t("eleven:m", std::nullopt, two_cues);
         EchoTranslator tr;
         const auto out = run_pipeline(h.context, t, &tr, h.video, false, ignore_progress(), {});
         ASSERT_TRUE(out) << display(out.error());
         EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(h.videos / "movie.srt")));
         EXPECT_EQ(test::entry_shape(copy), made);
       }},
      {"library.json: an empty library, the entry moved aside at the first save",
       [](const OddFile& odd) {
         Home h(false);
         const fs::path file = h.dirs.data / "library.json";
         odd.make(file);
         const std::string made = test::entry_shape(file);
         Library library = load_library(h.dirs);
         EXPECT_TRUE(library.items.empty());
         EXPECT_TRUE(library.keep_invalid_file);
         ASSERT_TRUE(upsert_item(library, {"1", h.video, h.videos / "movie.srt", 1, 2.0, "", ""}));
         EXPECT_EQ(test::entry_shape(only_entry_starting(h.dirs.data, "library.json.invalid-")),
                   made);
         EXPECT_EQ(load_library(h.dirs).items.size(), 1u);
       }},
      {"history.json: nothing imported, the entry left alone",
       [](const OddFile& odd) {
         Home h(false);
         const fs::path file = h.dirs.data / "history.json";
         odd.make(file);
         const std::string made = test::entry_shape(file);
         const Library library = load_library(h.dirs);
         EXPECT_TRUE(library.items.empty());
         EXPECT_FALSE(library.keep_invalid_file);
         EXPECT_EQ(test::entry_shape(file), made);
       }},
      {"credentials.toml: no key, the entry moved aside at the next save",
       [](const OddFile& odd) {
         Home h(false);
         const SecretStore store = secret_store(h.dirs.config);
         ASSERT_TRUE(store.use_file);
         odd.make(store.path);
         const std::string made = test::entry_shape(store.path);
         EXPECT_EQ(get_api_key(store, "openai"), std::nullopt);
         ASSERT_TRUE(save_api_key(store, "openai", "sk-new"));
         EXPECT_EQ(get_api_key(store, "openai"), std::optional<std::string>("sk-new"));
         EXPECT_EQ(
             test::entry_shape(only_entry_starting(h.dirs.config, "credentials.toml.invalid-")),
             made);
       }},
      {"config.toml: an Io error naming it, the entry left alone",
       [](const OddFile& odd) {
         Home h(false);
         const fs::path file = h.dirs.config / "config.toml";
         odd.make(file);
         const std::string made = test::entry_shape(file);
         const Result<Config> config = load_config(h.dirs);
         ASSERT_FALSE(config);
         EXPECT_TRUE(holds<errors::Io>(config.error())) << display(config.error());
         EXPECT_TRUE(display(config.error()).starts_with("Couldn't read " + file.string() + ": "))
             << display(config.error());
         EXPECT_EQ(test::entry_shape(file), made);
       }},
      {"the work folder's manifest.json: a fresh folder",
       [](const OddFile& odd) {
         Home h(false);
         ASSERT_TRUE(prepare_job_dir(h.dirs, "ja", h.video, false));
         const fs::path manifest = h.work_dir() / "manifest.json";
         fs::remove(manifest);
         odd.make(manifest);
         ASSERT_TRUE(prepare_job_dir(h.dirs, "ja", h.video, false));
         EXPECT_TRUE(parse_manifest(test::read_file(manifest)));
       }},
      {"the work folder's transcript.json and translation.json: no cache",
       [](const OddFile& odd) {
         Home h(false);
         ASSERT_TRUE(prepare_job_dir(h.dirs, "ja", h.video, false));
         odd.make(h.work_dir() / "transcript.json");
         odd.make(h.work_dir() / "translation.json");
         EXPECT_EQ(read_transcript(h.work_dir() / "transcript.json"), std::nullopt);
         EXPECT_EQ(read_checkpoint(h.work_dir() / "translation.json"), std::nullopt);
       }},
      {"the work folder's srt.sha256: the SRT beside is not the job's own",
       [](const OddFile& odd) {
         Home h(false);
         ASSERT_TRUE(prepare_job_dir(h.dirs, "ja", h.video, false));
         test::write_file(h.videos / "movie.srt", "1\n00:00:00,000 --> 00:00:01,000\nx\n");
         odd.make(h.work_dir() / "srt.sha256");
         const auto job = prepare_job_dir(h.dirs, "ja", h.video, false, /*job_start=*/true);
         ASSERT_FALSE(job);
         EXPECT_TRUE(holds<errors::AlreadySubtitled>(job.error())) << display(job.error());
       }},
      {"the work folder's duration.txt: no kept length",
       [](const OddFile& odd) {
         Home h(false);
         ASSERT_TRUE(prepare_job_dir(h.dirs, "ja", h.video, false));
         odd.make(h.work_dir() / "duration.txt");
         EXPECT_EQ(kept_duration(h.work_dir()), std::nullopt);
       }},
      {"an audio part sent inline: an Io error before any request",
       [](const OddFile& odd) {
         TempDir dir;
         odd.make(dir / "part-000.mp3");
         // Nothing listens there: a request would give a network error, not an Io one.
         const GeminiTranscriber gemini("key", "gemini-test", "http://127.0.0.1:9");
         const auto cues = gemini.transcribe(dir / "part-000.mp3", "ja", {});
         ASSERT_FALSE(cues);
         EXPECT_TRUE(holds<errors::Io>(cues.error())) << display(cues.error());
       }},
      {"the translation prompt file: a Settings error naming it",
       [](const OddFile& odd) {
         TempDir dir;
         TranslateConfig config;
         config.prompt_file = dir / "prompt.txt";
         odd.make(*config.prompt_file);
         const Result<std::string> prompt = system_prompt(config, "ja");
         ASSERT_FALSE(prompt);
         EXPECT_TRUE(holds<errors::Settings>(prompt.error()));
         EXPECT_TRUE(display(prompt.error())
                         .starts_with("Couldn't read " + config.prompt_file->string() + ": "))
             << display(prompt.error());
       }},
  };
  return kAll;
}

TEST(OddFiles, each_read_place_gives_its_unreadable_file_handling_at_once) {
  test::ScopedEnv file_store("TESSURO_SECRET_STORE", "file");
  test::ScopedEnv no_key("OPENAI_API_KEY", nullptr);
  for (const Place& place : places()) {
    for (const OddFile& odd : test::odd_files()) {
      const std::string what = std::string(odd.what) + " as " + place.name;
      test::run_unless_hung(what, [&] {
        SCOPED_TRACE(what);
        place.check(odd);
      });
    }
  }
}

}  // namespace
}  // namespace tessuro
