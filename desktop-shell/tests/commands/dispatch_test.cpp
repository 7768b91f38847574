#include <gtest/gtest.h>

#include <atomic>

#include <tessuro/job_queue.hpp>

#include "commands/command_worker.hpp"
#include "fakes.hpp"
#include "fakes/fake_server.hpp"

namespace tessuro::shell::test {
namespace {

using tessuro::test::FakeReply;
using tessuro::test::FakeServer;

nlohmann::json parse(std::string_view text) {
  return nlohmann::json::parse(text);
}

class DispatchTest : public CommandsTest {};

TEST_F(DispatchTest, names_other_than_the_eighteen_are_not_found_and_not_answered) {
  for (const char* name : {"Add", "add ", " add", "check_for_updates", "ADD", "", "job", "jobs\n",
                           "set-key", "saveSettings"}) {
    const Reply reply = call(name, parse(R"({"paths":[]})"));
    EXPECT_FALSE(reply.handled) << '"' << name << '"';
    EXPECT_FALSE(is_command_name(name)) << '"' << name << '"';
    EXPECT_EQ(reply.answers, 0) << '"' << name << '"';
  }
  EXPECT_TRUE(take_events().empty());
}

TEST_F(DispatchTest, each_of_the_eighteen_answers_exactly_once) {
  FakeServer feed;
  feed.set_default(FakeReply::json(R"({"tag_name":"v0.2.5"})"));
  context_.update.feed_url = feed.url() + "/latest";
  context_.update.protocols = "http";
  tessuro::test::write_file(files_.path() / "a.srt", "1\n00:00:00,000 --> 00:00:01,000\nhi\n");
  const std::string srt = (files_.path() / "a.srt").string();
  const std::string copy = (files_.path() / "b.srt").string();
  const struct {
    const char* name;
    const char* args;
  } calls[] = {
      {"add", R"({"paths":[]})"},
      {"jobs", "null"},
      {"retry", R"({"id":1,"replace":false})"},
      {"cancel", R"({"id":1})"},
      {"forget", R"({"subtitleId":"x"})"},
      {"subtitles", "{}"},
      {"providers", "{}"},
      {"readiness", "{}"},
      {"settings", "{}"},
      {"save_settings",
       R"({"settings":{"transcribeProvider":"elevenlabs","transcribeModel":"","language":"ja","translateProvider":"none","translateModel":"","targetLanguage":"English","fallbackProvider":"","customUrl":"","keepOriginal":false}})"},
      {"set_key", R"({"provider":"xai","key":" "})"},
      {"watched_folders", "{}"},
      {"set_watched_folders", R"({"folders":[]})"},
      {"reveal", nullptr},
      {"open_file", nullptr},
      {"open_url", R"({"url":"https://example.org/"})"},
      {"save_copy", nullptr},
      {"check_for_update", "{}"},
  };
  for (const auto& c : calls) {
    nlohmann::json args;
    if (c.args != nullptr) {
      args = parse(c.args);
    } else if (std::string_view(c.name) == "save_copy") {
      args = {{"from", srt}, {"to", copy}};
    } else {
      args = {{"path", srt}};
    }
    auto answers = std::make_shared<Answers>();
    EXPECT_TRUE(
        dispatch_command(context_, c.name, args, std::make_unique<RecordingResponder>(answers)))
        << c.name;
    ASSERT_TRUE(answers->wait(std::chrono::seconds(20))) << c.name;
    spawned_.clear();  // the update check's thread has ended
    std::lock_guard lock(answers->mutex);
    EXPECT_EQ(answers->count, 1) << c.name;
    EXPECT_TRUE(answers->ok) << c.name << ": " << answers->text;
  }
}

TEST_F(DispatchTest, first_missing_or_mistyped_argument_refuses_the_call) {
  const struct {
    const char* name;
    const char* args;
    const char* text;
  } cases[] = {
      {"retry", "{}", R"(Command "retry" is missing the argument "id")"},
      {"retry", "null", R"(Command "retry" is missing the argument "id")"},
      {"retry", R"({"id":1})", R"(Command "retry" is missing the argument "replace")"},
      {"retry", R"({"id":-1,"replace":false})",
       R"(Invalid argument "id" of command "retry": expected an unsigned integer, got a negative number)"},
      {"retry", R"({"id":1.5,"replace":false})",
       R"(Invalid argument "id" of command "retry": expected an unsigned integer, got a number with a fraction or an exponent)"},
      {"retry", R"({"id":1e3,"replace":false})",
       R"(Invalid argument "id" of command "retry": expected an unsigned integer, got a number with a fraction or an exponent)"},
      {"retry", R"({"id":1.0,"replace":false})",
       R"(Invalid argument "id" of command "retry": expected an unsigned integer, got a number with a fraction or an exponent)"},
      {"retry", R"({"id":"3","replace":false})",
       R"(Invalid argument "id" of command "retry": expected an unsigned integer, got a string)"},
      {"retry", R"({"id":-1})",
       R"(Invalid argument "id" of command "retry": expected an unsigned integer, got a negative number)"},
      {"retry", R"({"id":1,"replace":"true"})",
       R"(Invalid argument "replace" of command "retry": expected a boolean, got a string)"},
      {"cancel", R"({"id":18446744073709551616})",
       R"(Invalid argument "id" of command "cancel": expected an unsigned integer, got a number with a fraction or an exponent)"},
      {"cancel", R"({"id":null})",
       R"(Invalid argument "id" of command "cancel": expected an unsigned integer, got null)"},
      {"add", "{}", R"(Command "add" is missing the argument "paths")"},
      {"add", R"({"paths":"/v/a.mp4"})",
       R"(Invalid argument "paths" of command "add": expected an array of strings, got a string)"},
      {"add", R"({"paths":["/v/a.mp4",1]})",
       R"(Invalid argument "paths" of command "add": item 1 must be a string, got an integer)"},
      {"forget", R"({"subtitle_id":"1"})",
       R"(Command "forget" is missing the argument "subtitleId")"},
      {"forget", R"({"subtitleId":1})",
       R"(Invalid argument "subtitleId" of command "forget": expected a string, got an integer)"},
      {"set_key", R"({"key":"k"})", R"(Command "set_key" is missing the argument "provider")"},
      {"set_key", R"({"provider":"xai"})", R"(Command "set_key" is missing the argument "key")"},
      {"set_key", R"({"provider":"xai","key":null})",
       R"(Invalid argument "key" of command "set_key": expected a string, got null)"},
      {"save_settings", "{}", R"(Command "save_settings" is missing the argument "settings")"},
      {"save_settings", R"({"settings":[]})",
       R"(Invalid argument "settings" of command "save_settings": expected an object, got an array)"},
      {"save_settings",
       R"({"settings":{"transcribeProvider":"elevenlabs","transcribeModel":"","language":"ja","translateProvider":"xai","translateModel":"","targetLanguage":"English","fallbackProvider":"","customUrl":""}})",
       R"(Invalid argument "settings" of command "save_settings": missing member "keepOriginal")"},
      {"save_settings", R"({"settings":{"keepOriginal":false,"language":"ja"}})",
       R"(Invalid argument "settings" of command "save_settings": missing member "transcribeProvider")"},
      {"save_settings",
       R"({"settings":{"transcribeProvider":"elevenlabs","transcribeModel":"","language":5,"translateProvider":"xai","translateModel":"","targetLanguage":"English","fallbackProvider":"","customUrl":"","keepOriginal":false}})",
       R"(Invalid argument "settings" of command "save_settings": member "language" must be a string, got an integer)"},
      {"save_settings",
       R"({"settings":{"transcribeProvider":"elevenlabs","transcribeModel":"","language":"ja","translateProvider":"xai","translateModel":"","targetLanguage":"English","fallbackProvider":"","customUrl":"","keepOriginal":"no"}})",
       R"(Invalid argument "settings" of command "save_settings": member "keepOriginal" must be a boolean, got a string)"},
      {"set_watched_folders", R"({"folders":{}})",
       R"(Invalid argument "folders" of command "set_watched_folders": expected an array, got an object)"},
      {"set_watched_folders",
       R"({"folders":[{"path":"/a","includeExisting":true,"javOnly":false},{"path":"/b","includeExisting":true}]})",
       R"(Invalid argument "folders" of command "set_watched_folders": item 1: missing member "javOnly")"},
      {"set_watched_folders", R"({"folders":[{"path":7,"includeExisting":true,"javOnly":false}]})",
       R"(Invalid argument "folders" of command "set_watched_folders": item 0: member "path" must be a string, got an integer)"},
      {"reveal", "{}", R"(Command "reveal" is missing the argument "path")"},
      {"open_file", R"({"path":["/a"]})",
       R"(Invalid argument "path" of command "open_file": expected a string, got an array)"},
      {"open_url", R"({"uri":"https://x"})", R"(Command "open_url" is missing the argument "url")"},
      {"save_copy", "{}", R"(Command "save_copy" is missing the argument "from")"},
      {"save_copy", R"({"from":"/a"})", R"(Command "save_copy" is missing the argument "to")"},
  };
  for (const auto& c : cases) {
    const Reply reply = call(c.name, parse(c.args));
    EXPECT_TRUE(reply.handled) << c.name << " " << c.args;
    EXPECT_EQ(reply.answers, 1) << c.name << " " << c.args;
    EXPECT_FALSE(reply.ok) << c.name << " " << c.args;
    EXPECT_EQ(reply.text, c.text) << c.name << " " << c.args;
  }
  // Nothing ran: no job, no settings file, no key file, nothing opened.
  EXPECT_TRUE(take_events().empty());
  EXPECT_TRUE(list_jobs(engine()).empty());
  EXPECT_FALSE(std::filesystem::exists(dirs().config / "config.toml"));
  EXPECT_FALSE(std::filesystem::exists(dirs().config / "credentials.toml"));
  EXPECT_TRUE(opener_.calls.empty());
}

TEST_F(DispatchTest, largest_id_is_read_and_extra_members_are_ignored) {
  EXPECT_EQ(value_of(call("cancel", parse(R"({"id":18446744073709551615,"other":[1]})"))), nullptr);
  EXPECT_EQ(value_of(call("retry", parse(R"({"id":0,"replace":true,"id2":"x"})"))), nullptr);
}

TEST_F(DispatchTest, update_check_returns_at_once_and_answers_later_off_the_main_thread) {
  FakeServer feed;
  feed.push(FakeReply::json(R"({"tag_name":"v0.3.0"})").after(std::chrono::milliseconds(400)));
  context_.update.feed_url = feed.url() + "/latest";
  context_.update.protocols = "http";

  auto answers = std::make_shared<Answers>();
  ASSERT_TRUE(dispatch_command(context_, "check_for_update", nlohmann::json(),
                               std::make_unique<RecordingResponder>(answers)));
  {
    std::lock_guard lock(answers->mutex);
    EXPECT_EQ(answers->count, 0);  // the feed has not answered yet
  }
  // Other commands are answered meanwhile.
  EXPECT_EQ(value_of(call("jobs")), nlohmann::json::array());

  ASSERT_TRUE(answers->wait(std::chrono::seconds(20)));
  spawned_.clear();
  std::lock_guard lock(answers->mutex);
  EXPECT_EQ(answers->count, 1);
  EXPECT_TRUE(answers->ok);
  EXPECT_EQ(answers->text, R"({"version":"0.3.0","url":"https://tessuro.app/download"})");
  EXPECT_NE(answers->thread, std::this_thread::get_id());
}

TEST_F(DispatchTest, commands_that_may_wait_run_in_order_on_the_worker_and_the_rest_at_once) {
  tessuro::test::write_file(files_.path() / "a.srt", "1\n00:00:00,000 --> 00:00:01,000\nhi\n");
  const std::string srt = (files_.path() / "a.srt").string();
  // The worker is held until every call below is sent.
  std::mutex gate_mutex;
  std::condition_variable gate_cv;
  bool open = false;
  CommandWorker worker;
  worker.post([&] {
    std::unique_lock lock(gate_mutex);
    gate_cv.wait(lock, [&] { return open; });
  });
  context_.in_order = [&](std::function<void()> task) { worker.post(std::move(task)); };
  const struct {
    const char* name;
    nlohmann::json args;
    bool waits;
  } cases[] = {
      {"set_key", {{"provider", "xai"}, {"key", " "}}, true},
      {"providers", nlohmann::json::object(), true},
      {"readiness", nlohmann::json::object(), true},
      {"save_settings", nlohmann::json::object(), true},
      {"set_watched_folders", {{"folders", nlohmann::json::array()}}, true},
      {"subtitles", nlohmann::json::object(), true},
      {"reveal", {{"path", srt}}, true},
      {"jobs", nlohmann::json::object(), false},
      {"settings", nlohmann::json::object(), false},
      {"watched_folders", nlohmann::json::object(), false},
      {"open_url", {{"url", "https://example.org/"}}, false},
  };
  std::vector<std::shared_ptr<Answers>> answers;
  for (const auto& c : cases) {
    answers.push_back(std::make_shared<Answers>());
    ASSERT_TRUE(dispatch_command(context_, c.name, c.args,
                                 std::make_unique<RecordingResponder>(answers.back())));
    std::lock_guard lock(answers.back()->mutex);
    EXPECT_EQ(answers.back()->count, c.waits ? 0 : 1) << c.name;
  }
  {
    std::lock_guard lock(gate_mutex);
    open = true;
  }
  gate_cv.notify_all();
  for (std::size_t i = 0; i < answers.size(); ++i) {
    ASSERT_TRUE(answers[i]->wait(std::chrono::seconds(20))) << cases[i].name;
    std::lock_guard lock(answers[i]->mutex);
    EXPECT_EQ(answers[i]->count, 1) << cases[i].name;
    if (cases[i].waits) {
      EXPECT_NE(answers[i]->thread, std::this_thread::get_id()) << cases[i].name;
    }
  }
  EXPECT_EQ(opener_.calls, (std::vector<std::string>{"uri https://example.org/", "reveal " + srt}));
  EXPECT_TRUE(worker.stop(std::chrono::seconds(20)));
}

TEST(CommandWorker, runs_tasks_in_order_and_a_stuck_task_does_not_hold_the_stop) {
  auto order = std::make_shared<std::vector<int>>();
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto started = std::make_shared<std::atomic<bool>>(false);
  // Left to the process when it cannot be joined; held by a static so it is not a leak.
  static CommandWorker* worker = nullptr;
  worker = new CommandWorker();
  for (int i = 0; i < 5; ++i) worker->post([order, i] { order->push_back(i); });
  worker->post([release, started] {
    started->store(true);
    while (!release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  auto never = std::make_shared<std::atomic<bool>>(false);
  worker->post([never] { never->store(true); });
  while (!started->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Stop gives up on the stuck task; the task queued behind it never starts.
  EXPECT_FALSE(worker->stop(std::chrono::milliseconds(200)));
  EXPECT_EQ(*order, (std::vector<int>{0, 1, 2, 3, 4}));
  release->store(true);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(never->load());
  worker->post([never] { never->store(true); });  // refused after stop
  EXPECT_FALSE(never->load());
}

}  // namespace
}  // namespace tessuro::shell::test
