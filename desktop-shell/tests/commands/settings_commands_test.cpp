/*
 * Tests the settings commands against a config.toml and a credentials file in the fixture's
 * folders, reading the results back through load_config. The nine page fields, such as providers,
 * models, language, custom address and keep-original, are saved and shown, while settings the page
 * does not see, such as prompt file, concurrency and watch entries, must survive a save. Failure
 * tests either make the file unparsable or put a folder where the atomic write's temporary file
 * would go, and then check that the file keeps its old bytes. The key tests add jobs, mark them
 * failed, and check which jobs the set_key command moves back into the queue.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <tessuro/config.hpp>
#include <tessuro/job_queue.hpp>
#include <tessuro/secrets.hpp>

#include "core/job_queue.hpp"
#include "fakes.hpp"

namespace tessuro::shell::test {
namespace {

namespace fs = std::filesystem;
using tessuro::test::read_file;
using tessuro::test::write_file;

// Builds the nine fields as the page sends them; `language` lets a test send a blank one.
nlohmann::json preferences(std::string language = "ja") {
  return {{"transcribeProvider", "openai"},
          {"transcribeModel", "whisper-1"},
          {"language", language},
          {"translateProvider", "gemini"},
          {"translateModel", "gm"},
          {"targetLanguage", "German"},
          {"fallbackProvider", "xai"},
          {"customUrl", "https://llm.example/v1"},
          {"keepOriginal", true}};
}

// A folder where the atomic write puts its temporary file: the write fails, also for root.
void block_atomic_write(const fs::path& target) {
  // The temporary name is the target, a dot, the process id and ".tmp", so for process 1234 it is
  // "config.toml.1234.tmp"; a directory at that path makes the write fail whatever the
  // permissions.
  fs::create_directories(target.native() + "." + std::to_string(::getpid()) + ".tmp");
}

// A load failure is recorded as a test failure, and the defaults are returned so the rest of the
// test can still run.
class SettingsCommandsTest : public CommandsTest {
 protected:
  // Each call reloads the file, so it shows exactly what the last command wrote.
  Config config() {
    Result<Config> loaded = load_config(dirs());
    EXPECT_TRUE(loaded);
    return loaded ? *loaded : Config{};
  }
};

// With no file, the answer is exactly the defaults, which include the language "ja" and an empty
// custom address.
TEST_F(SettingsCommandsTest, settings_without_a_file_are_the_defaults) {
  EXPECT_EQ(
      call("settings").text,
      R"({"transcribeProvider":"elevenlabs","transcribeModel":"","language":"ja","translateProvider":"xai","translateModel":"","targetLanguage":"English","fallbackProvider":"","customUrl":"","keepOriginal":false})");
}

// The page has one custom address; when the transcription address is empty it shows the
// translation one, and a save writes that address into both sections.
TEST_F(SettingsCommandsTest, custom_url_falls_back_to_the_translation_address_and_saves_to_both) {
  write_config("[transcribe]\nbase_url = \"\"\n[translate]\nbase_url = \"http://tr.example/v1\"\n");
  nlohmann::json shown = value_of(call("settings"));
  EXPECT_EQ(shown["customUrl"], "http://tr.example/v1");
  EXPECT_EQ(value_of(call("save_settings", {{"settings", shown}})), nullptr);
  EXPECT_EQ(config().transcribe.base_url, "http://tr.example/v1");
  EXPECT_EQ(config().translate.base_url, "http://tr.example/v1");

  // When both addresses are set, the transcription one is shown.
  write_config(
      "[transcribe]\nbase_url = \"http://stt.example\"\n[translate]\nbase_url = "
      "\"http://tr.example\"\n");
  EXPECT_EQ(value_of(call("settings"))["customUrl"], "http://stt.example");
}

// Of the fields asserted here, only the nine page fields change; original_audio, prompt_file,
// concurrency, reasoning_effort and the watch entry stay as they were.
TEST_F(SettingsCommandsTest, save_settings_replaces_the_nine_fields_and_keeps_the_rest) {
  write_config(
      "[transcribe]\noriginal_audio = true\n"
      "[translate]\nprompt_file = \"/p/prompt.txt\"\nconcurrency = 12\nreasoning_effort = "
      "\"high\"\n"
      "[[watch]]\npath = \"/w\"\nrecursive = false\nadded_at = 5\n");
  EXPECT_EQ(value_of(call("save_settings", {{"settings", preferences()}})), nullptr);
  const Config saved = config();
  EXPECT_EQ(saved.transcribe.provider, "openai");
  EXPECT_EQ(saved.transcribe.model, "whisper-1");
  EXPECT_EQ(saved.transcribe.language, "ja");
  EXPECT_EQ(saved.transcribe.base_url, "https://llm.example/v1");
  EXPECT_TRUE(saved.transcribe.original_audio);
  EXPECT_EQ(saved.translate.provider, "gemini");
  EXPECT_EQ(saved.translate.model, "gm");
  EXPECT_EQ(saved.translate.target_language, "German");
  EXPECT_EQ(saved.translate.fallback, "xai");
  EXPECT_EQ(saved.translate.base_url, "https://llm.example/v1");
  EXPECT_EQ(saved.translate.prompt_file, fs::path("/p/prompt.txt"));
  EXPECT_EQ(saved.translate.concurrency, 12u);
  EXPECT_EQ(saved.translate.reasoning_effort, "high");
  EXPECT_TRUE(saved.output.keep_original);
  ASSERT_EQ(saved.watch.size(), 1u);
  EXPECT_EQ(saved.watch[0].path, "/w");
  EXPECT_FALSE(saved.watch[0].recursive);
  EXPECT_EQ(saved.watch[0].added_at, 5u);
  // Read back as the page sees it.
  EXPECT_EQ(value_of(call("settings")), preferences());
}

// A language of only blanks reads back as the default "ja".
TEST_F(SettingsCommandsTest, blank_language_reads_back_as_ja) {
  EXPECT_EQ(value_of(call("save_settings", {{"settings", preferences("  ")}})), nullptr);
  EXPECT_EQ(value_of(call("settings"))["language"], "ja");
}

// A file that cannot be parsed makes each of these three commands fail with the file's error, and
// neither save overwrites it.
TEST_F(SettingsCommandsTest, unreadable_settings_file_refuses_and_writes_nothing) {
  write_config("this is = = not toml");
  const std::string before = read_file(dirs().config / "config.toml");
  for (const auto& [name, args] : std::vector<std::pair<const char*, nlohmann::json>>{
           {"settings", nlohmann::json::object()},
           {"save_settings", {{"settings", preferences()}}},
           {"set_watched_folders", {{"folders", nlohmann::json::array()}}}}) {
    const Reply reply = call(name, args);
    EXPECT_FALSE(reply.ok) << name;
    // The error names the file and the parse problem.
    EXPECT_NE(reply.text.find("config.toml is not valid: "), std::string::npos) << reply.text;
  }
  EXPECT_EQ(read_file(dirs().config / "config.toml"), before);
  // The list of watched folders is simply empty.
  EXPECT_EQ(call("watched_folders").text, "[]");
}

// With the temporary path taken by a directory, both saving commands report an error, and the
// original bytes of the config stay as they were.
TEST_F(SettingsCommandsTest, a_settings_file_that_cannot_be_written_is_an_error) {
  write_config("[transcribe]\nlanguage = \"ko\"\n");
  block_atomic_write(dirs().config / "config.toml");
  for (const auto& [name, args] : std::vector<std::pair<const char*, nlohmann::json>>{
           {"save_settings", {{"settings", preferences()}}},
           {"set_watched_folders", {{"folders", nlohmann::json::array()}}}}) {
    const Reply reply = call(name, args);
    EXPECT_FALSE(reply.ok) << name;
    // The error comes from the blocked write, so its text mentions the directory in the way.
    EXPECT_NE(reply.text.find("directory"), std::string::npos) << reply.text;
  }
  EXPECT_EQ(read_file(dirs().config / "config.toml"), "[transcribe]\nlanguage = \"ko\"\n");
}

// The page sees only path, includeExisting (stored as backfill) and javOnly; recursive and
// added_at come from the stored entry with the same folder.
TEST_F(SettingsCommandsTest, watched_folders_keep_what_the_page_does_not_see) {
  write_config(
      "[[watch]]\npath = \"/media/old/\"\nrecursive = false\nbackfill = true\nadded_at = 42\n"
      "[[watch]]\npath = \"/media/gone\"\nadded_at = 7\n");
  // An entry without backfill shows includeExisting false, and javOnly is false for both entries
  // here.
  EXPECT_EQ(
      call("watched_folders").text,
      R"([{"path":"/media/old/","includeExisting":true,"javOnly":false},{"path":"/media/gone","includeExisting":false,"javOnly":false}])");

  // "/media//old" names the same folder as "/media/old/", "/media/gone" is left out, and
  // "/media/new" is sent twice.
  const nlohmann::json folders = nlohmann::json::array({
      {{"path", "/media//old"}, {"includeExisting", false}, {"javOnly", true}},
      {{"path", "/media/new"}, {"includeExisting", true}, {"javOnly", false}},
      {{"path", "/media/new"}, {"includeExisting", true}, {"javOnly", false}},
  });
  // After this save the old entry keeps recursive false and added_at 42 but takes the path as
  // sent, the left-out folder is dropped, and the new folder gets recursive true and the fixture
  // clock's time.
  EXPECT_EQ(value_of(call("set_watched_folders", {{"folders", folders}})), nullptr);
  std::vector<WatchFolder> watch = config().watch;
  ASSERT_EQ(watch.size(), 3u);
  EXPECT_EQ(watch[0], (WatchFolder{"/media//old", false, false, true, 42}));
  EXPECT_EQ(watch[1], (WatchFolder{"/media/new", true, true, false, 1'700'000'000}));
  // Duplicates are not merged: both copies are stored.
  EXPECT_EQ(watch[2], watch[1]);  // sent twice, kept twice

  // The same list later keeps the new folder's time.
  clock_.time += std::chrono::hours(1);
  // Because the folder is already stored this time, it keeps its first time, 1,700,000,000, and
  // not the clock's time one hour later.
  EXPECT_EQ(value_of(call("set_watched_folders", {{"folders", folders}})), nullptr);
  EXPECT_EQ(config().watch[1].added_at, 1'700'000'000u);

  // An empty list removes every watch entry.
  EXPECT_EQ(value_of(call("set_watched_folders", {{"folders", nlohmann::json::array()}})), nullptr);
  EXPECT_TRUE(config().watch.empty());
}

// A time 5 seconds before 1970 is stored as added_at 0, not as a negative value or a
// wrapped-around one.
TEST_F(SettingsCommandsTest, a_clock_before_1970_gives_zero) {
  clock_.time = std::chrono::system_clock::time_point(std::chrono::seconds(-5));
  const nlohmann::json folders = nlohmann::json::array(
      {{{"path", files_.path().string()}, {"includeExisting", false}, {"javOnly", false}}});
  EXPECT_EQ(value_of(call("set_watched_folders", {{"folders", folders}})), nullptr);
  EXPECT_EQ(config().watch.at(0).added_at, 0u);
}

// Jobs get ids 1 to 4 in the order added; only job 1 failed for exactly "xai", while job 4's
// provider differs in case and job 3 has none, so one job returns to the queue.
TEST_F(SettingsCommandsTest, set_key_requeues_only_the_jobs_failed_for_that_provider) {
  for (const char* name : {"a.mp4", "b.mp4", "c.mp4", "d.mp4"})
    write_file(files_.path() / name, "x");
  call("add", {{"paths",
                {(files_.path() / "a.mp4").string(), (files_.path() / "b.mp4").string(),
                 (files_.path() / "c.mp4").string(), (files_.path() / "d.mp4").string()}}});
  set_job_status(engine(), 1, job_status::Failed{"xai needs an API key", "xai", false});
  set_job_status(engine(), 2, job_status::Failed{"gemini needs an API key", "gemini", false});
  set_job_status(engine(), 3, job_status::Failed{"network: down", std::nullopt, false});
  set_job_status(engine(), 4, job_status::Failed{"XAI", "XAI", false});
  take_events();

  // The key is stored trimmed of the surrounding blanks, as "sk-1".
  EXPECT_EQ(value_of(call("set_key", {{"provider", "xai"}, {"key", "  sk-1  "}})), nullptr);
  EXPECT_EQ(take_events(), std::vector<std::string>{"changed 1 queued"});
  EXPECT_EQ(get_api_key(secret_store(dirs().config), "xai"), "sk-1");
  EXPECT_FALSE(list_jobs(engine()).at(0).replace);

  // A blank key deletes, and re-queues just the same.
  set_job_status(engine(), 1, job_status::Failed{"xai needs an API key", "xai", false});
  take_events();
  // A key of only whitespace deletes the stored key, and the matching job still goes back to the
  // queue.
  EXPECT_EQ(value_of(call("set_key", {{"provider", "xai"}, {"key", " \t\n"}})), nullptr);
  EXPECT_EQ(get_api_key(secret_store(dirs().config), "xai"), std::nullopt);
  EXPECT_EQ(take_events(), std::vector<std::string>{"changed 1 queued"});
}

// When the key cannot be stored, the reply is an error and no job changes, so no event is sent.
TEST_F(SettingsCommandsTest, set_key_store_failure_touches_no_job) {
  write_file(files_.path() / "a.mp4", "x");
  call("add", {{"paths", {(files_.path() / "a.mp4").string()}}});
  set_job_status(engine(), 1, job_status::Failed{"xai needs an API key", "xai", false});
  take_events();
  block_atomic_write(dirs().config / "credentials.toml");
  const Reply reply = call("set_key", {{"provider", "xai"}, {"key", "sk"}});
  EXPECT_FALSE(reply.ok);
  EXPECT_FALSE(reply.text.empty());
  EXPECT_TRUE(take_events().empty());
}

}  // namespace
}  // namespace tessuro::shell::test
