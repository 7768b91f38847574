// End to end through the engine with the speech-to-text clients that cut long audio into parts:
// a 13-minute video goes up in parts of 600 seconds to a custom OpenAI-compatible server and in
// parts of 360 seconds to Gemini, and each part's cues come back shifted by the part's offset.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "core/job_worker.hpp"
#include "fakes/fake_server.hpp"
#include "formats/srt.hpp"
#include "pipeline/event_log.hpp"
#include "pipeline/media_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace tessuro {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::EventLog;
using test::FakeReply;
using test::FakeServer;
using test::ReceivedRequest;
using test::ScopedEnv;
using test::TempDir;

constexpr double kClipSeconds = 13 * 60;

struct JobRun {
  TempDir home;
  TempDir videos;
  fs::path video = videos / "long.mkv";
  std::vector<std::unique_ptr<ScopedEnv>> env;

  JobRun() {
    // MP3 at a low rate makes the long clip quickly; the pipeline re-encodes it anyway.
    fs::copy_file(test::shared_video(
                      {.seconds = kClipSeconds, .audio = {"libmp3lame"}, .audio_bitrate = "32k"}),
                  video);
    set("TESSURO_HOME", home.path().c_str());
    set("TESSURO_SECRET_STORE", "file");
  }
  void set(const char* name, const std::string& value) {
    env.push_back(std::make_unique<ScopedEnv>(name, value.c_str()));
  }
  // Runs the one job to its end and returns the cues of the SRT file beside the video.
  std::vector<Cue> subtitle(const TranscribeConfig& transcribe) {
    Config config;
    config.transcribe = transcribe;
    config.translate.provider = "none";
    const DataDirs dirs = data_dirs_in_home(home.path());
    EXPECT_TRUE(save_config(dirs, config));
    EventLog log;
    auto engine = std::make_shared<Engine>(lock_data_folder(dirs).value(), std::nullopt, log.sink(),
                                           load_library(dirs));
    std::jthread worker = start_job_worker(engine);
    enqueue(*engine, video, false, false);
    EXPECT_TRUE(log.wait_for(test::is_finished, std::chrono::seconds(90))) << "no finished event";
    for (const Job& job : list_jobs(*engine)) {
      if (const auto* f = std::get_if<job_status::Failed>(&job.status)) {
        ADD_FAILURE() << "job failed: " << f->message;
      }
    }
    return parse_srt(test::read_file(videos / "long.srt"));
  }
};

TEST(SttEndToEnd, custom_server_gets_600_second_parts_and_cues_are_shifted) {
  JobRun run;
  FakeServer server;
  // Each part answers one phrase that names the uploaded file.
  server.set_handler([](const ReceivedRequest& request) {
    std::string name = "?";
    for (const auto& part : request.form_parts()) {
      if (part.name == "file" && part.filename) name = *part.filename;
    }
    const json segment = {{"start", 1.0}, {"end", 2.5}, {"text", "from " + name}};
    return FakeReply::json(json{{"segments", json::array({segment})}}.dump());
  });
  TranscribeConfig stt;
  stt.provider = "custom";
  stt.model = "whisper-local";
  stt.base_url = server.url() + "/v1/";
  const std::vector<Cue> cues = run.subtitle(stt);

  EXPECT_EQ(cues, (std::vector<Cue>{{1000, 2500, "from part-0000.mp3"},
                                    {601000, 602500, "from part-0001.mp3"}}));
  ASSERT_EQ(server.request_count(), 2u);
  std::vector<std::size_t> sizes;
  for (const auto& request : server.requests()) {
    EXPECT_EQ(request.target, "/v1/audio/transcriptions");
    EXPECT_EQ(request.header_count("Authorization"), 0u);
    for (const auto& part : request.form_parts()) {
      if (part.name == "model") {
        EXPECT_EQ(part.data, "whisper-local");
      }
      if (part.name == "file") sizes.push_back(part.data.size());
    }
  }
  // 600 and 180 seconds of the same MP3 settings.
  ASSERT_EQ(sizes.size(), 2u);
  const double ratio = static_cast<double>(std::max(sizes[0], sizes[1])) /
                       static_cast<double>(std::min(sizes[0], sizes[1]));
  EXPECT_NEAR(ratio, 600.0 / 180.0, 0.2);
}

TEST(SttEndToEnd, gemini_gets_360_second_parts_inline_and_cues_are_shifted) {
  JobRun run;
  FakeServer server;
  // Each part answers one phrase that gives the length of its inline audio.
  server.set_handler([](const ReceivedRequest& request) {
    const json body = json::parse(request.body, nullptr, false);
    const std::string data =
        body.at("contents").at(0).at("parts").at(0).at("inline_data").at("data").get<std::string>();
    const json entry = {{"start", 1.0}, {"end", 2.5}, {"text", std::to_string(data.size())}};
    const json part = {{"text", json::array({entry}).dump()}};
    const json candidate = {{"content", {{"parts", json::array({part})}}}};
    return FakeReply::json(json{{"candidates", json::array({candidate})}}.dump());
  });
  run.set("GEMINI_API_KEY", "gk");
  run.set("TESSURO_GEMINI_BASE_URL", server.url() + "/v1beta");
  TranscribeConfig stt;
  stt.provider = "gemini";
  const std::vector<Cue> cues = run.subtitle(stt);

  ASSERT_EQ(cues.size(), 3u);
  const std::uint64_t starts[] = {1000, 361000, 721000};
  std::vector<double> lengths;
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(cues[i].start_ms, starts[i]);
    EXPECT_EQ(cues[i].end_ms, starts[i] + 1500);
    lengths.push_back(std::stod(cues[i].text));
  }
  // Two full parts and the last 60 seconds, each cue from its own part.
  EXPECT_NEAR(lengths[0] / lengths[1], 1.0, 0.05);
  EXPECT_NEAR(lengths[0] / lengths[2], 6.0, 0.4);
  ASSERT_EQ(server.request_count(), 3u);
  for (const auto& request : server.requests()) {
    EXPECT_EQ(request.target, "/v1beta/models/gemini-flash-latest:generateContent");
    EXPECT_EQ(request.header("x-goog-api-key"), "gk");
    const json body = json::parse(request.body);
    EXPECT_EQ(body["contents"][0]["parts"][0]["inline_data"]["mime_type"], "audio/mpeg");
  }
}

}  // namespace
}  // namespace tessuro
