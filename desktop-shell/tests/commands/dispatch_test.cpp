/*
 * Tests how the desktop shell dispatches a command name and its JSON arguments through
 * dispatch_command: which names it takes, the exact text of each argument refusal, and which
 * command line each command waits on. LinesTest sends the key, file, list and settings lines to
 * HeldLine workers that stay blocked until the test opens them. It also queues main-thread work in
 * a MainLoop that the test drains on its own thread, so the order of answers can be checked step
 * by step. Later tests cover the quit order, the HeldDrops record of pending drops, and
 * CommandWorker ordering and stopping. Answers are read from shared Answers records (count, ok,
 * text, thread) under their mutex.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <future>

#include <tessuro/job_queue.hpp>
#include <tessuro/job_worker.hpp>
#include <tessuro/quit.hpp>

#include "commands/command_worker.hpp"
#include "commands/file_steps.hpp"
#include "commands/held_drops.hpp"
#include "commands/quit_order.hpp"
#include "fakes.hpp"
#include "fakes/fake_server.hpp"

namespace tessuro::shell::test {
namespace {

using tessuro::test::FakeReply;
using tessuro::test::FakeServer;

// nlohmann throws on malformed text, so a typo in a case's JSON fails the test with an exception
// instead of sending an unexpected value.
nlohmann::json parse(std::string_view text) {
  return nlohmann::json::parse(text);
}

// Adds nothing to CommandsTest; it gives the dispatch tests their own suite name, and LinesTest
// builds on it.
class DispatchTest : public CommandsTest {};

// Each name goes through both call and is_command_name. This shows the accepted set is exact: a
// change of case, surrounding spaces, a trailing newline, the empty name and near spellings are
// all refused.
TEST_F(DispatchTest, names_other_than_the_eighteen_are_not_found_and_not_answered) {
  for (const char* name : {"Add", "add ", " add", "check_for_updates", "ADD", "", "job", "jobs\n",
                           "set-key", "saveSettings"}) {
    // The same well-formed add arguments go with every name, so any refusal comes from the name
    // alone.
    const Reply reply = call(name, parse(R"({"paths":[]})"));
    EXPECT_FALSE(reply.handled) << '"' << name << '"';
    EXPECT_FALSE(is_command_name(name)) << '"' << name << '"';
    // An unknown name gets no answer at all, neither success nor failure; handled being false is
    // the only sign that the name was not taken.
    EXPECT_EQ(reply.answers, 0) << '"' << name << '"';
  }
  // No name in the list produced an event either.
  EXPECT_TRUE(take_events().empty());
}

// Sends each of the eighteen names once with valid arguments and requires exactly one successful
// answer. The local server gives the update check a tag to read, and a real subtitle file backs
// the commands that take a path.
TEST_F(DispatchTest, each_of_the_eighteen_answers_exactly_once) {
  FakeServer feed;
  // set_default gives every request to the server this same reply, however many requests the check
  // sends.
  feed.set_default(FakeReply::json(R"({"tag_name":"v0.2.5"})"));
  context_.update.feed_url = feed.url() + "/latest";
  // Allowing plain http lets the update check reach the local server's address.
  context_.update.protocols = "http";
  // A single well-formed SRT cue, so reveal, open_file and save_copy have an existing subtitle to
  // act on.
  tessuro::test::write_file(files_.path() / "a.srt", "1\n00:00:00,000 --> 00:00:01,000\nhi\n");
  const std::string srt = (files_.path() / "a.srt").string();
  const std::string copy = (files_.path() / "b.srt").string();
  // Entries with null args get their arguments built in the loop, because the temporary file paths
  // are known only at run time.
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
    // A fresh Answers for each call, so one command's count cannot include another command's
    // answer.
    auto answers = std::make_shared<Answers>();
    // True means the name was taken. The answer may come later from another thread, which is why
    // the wait follows.
    EXPECT_TRUE(
        dispatch_command(context_, c.name, args, std::make_unique<RecordingResponder>(answers)))
        << c.name;
    // The 20 s bound covers commands answered off this thread, such as check_for_update, which
    // waits on the server.
    ASSERT_TRUE(answers->wait(std::chrono::seconds(20))) << c.name;
    spawned_.clear();  // the update check's thread has ended
    std::lock_guard lock(answers->mutex);
    // Exactly one answer, so a command that both succeeds and fails, or answers twice, is caught.
    EXPECT_EQ(answers->count, 1) << c.name;
    EXPECT_TRUE(answers->ok) << c.name << ": " << answers->text;
  }
}

// Each case must be refused with the text of the first problem found, in the order the arguments
// are read. For example, retry with {"id":1} passes id, then stops at the missing replace.
TEST_F(DispatchTest, first_missing_or_mistyped_argument_refuses_the_call) {
  // Each case holds a command, its raw JSON arguments and the exact refusal text. The cases cover
  // missing arguments, null arguments, wrong types, and members nested in settings and folder
  // items. Numbers written with a fraction or exponent (1.0 and 1e3 included) are refused even
  // when whole, as is an integer too large for 64 bits, which nlohmann parses as floating point.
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
  // Every refusal must be handled and failed with exactly one answer, so the caller gets the error
  // text rather than an unknown-command result.
  for (const auto& c : cases) {
    const Reply reply = call(c.name, parse(c.args));
    EXPECT_TRUE(reply.handled) << c.name << " " << c.args;
    EXPECT_EQ(reply.answers, 1) << c.name << " " << c.args;
    EXPECT_FALSE(reply.ok) << c.name << " " << c.args;
    EXPECT_EQ(reply.text, c.text) << c.name << " " << c.args;
  }
  // Nothing ran: no job, no settings file, no key file, nothing opened.
  EXPECT_TRUE(take_events().empty());
  // No add or retry created a job before its arguments were refused.
  EXPECT_TRUE(list_jobs(engine()).empty());
  // No refused save_settings wrote the settings file.
  EXPECT_FALSE(std::filesystem::exists(dirs().config / "config.toml"));
  // No refused set_key wrote the key file.
  EXPECT_FALSE(std::filesystem::exists(dirs().config / "credentials.toml"));
  EXPECT_TRUE(opener_.calls.empty());
}

// 18446744073709551615 is the largest unsigned 64-bit value and is read as an id. Members the
// command does not read, such as "other" and "id2", are ignored, and both calls get a null value
// instead of an argument error.
TEST_F(DispatchTest, largest_id_is_read_and_extra_members_are_ignored) {
  EXPECT_EQ(value_of(call("cancel", parse(R"({"id":18446744073709551615,"other":[1]})"))), nullptr);
  EXPECT_EQ(value_of(call("retry", parse(R"({"id":0,"replace":true,"id2":"x"})"))), nullptr);
}

// The update check's dispatch returns before the server replies. The answer arrives later on
// another thread, and commands sent meanwhile are answered normally.
TEST_F(DispatchTest, update_check_returns_at_once_and_answers_later_off_the_main_thread) {
  FakeServer feed;
  // push queues one reply, delayed by 400 ms, so the count read just after dispatch is still zero.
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
  // Cleared only after the answer, once the check's thread has ended.
  spawned_.clear();
  std::lock_guard lock(answers->mutex);
  EXPECT_EQ(answers->count, 1);
  EXPECT_TRUE(answers->ok);
  // The tag v0.3.0 is reported as version 0.3.0, without the leading v, together with the download
  // url.
  EXPECT_EQ(answers->text, R"({"version":"0.3.0","url":"https://tessuro.app/download"})");
  // The answer was recorded on a thread other than the test's own.
  EXPECT_NE(answers->thread, std::this_thread::get_id());
}

// A command line held by its first task until open() is called.
class HeldLine {
 public:
  // The first task blocks on gate_ until open() sets open_. Every task later posted through line()
  // therefore queues behind it on the same worker and runs only after the line is opened.
  HeldLine() {
    worker_.post([this] {
      std::unique_lock lock(mutex_);
      gate_.wait(lock, [this] { return open_; });
    });
  }
  // Opening before stop lets the blocked first task and every queued task run to the end, so stop
  // can end the worker instead of giving up on a task that never returns.
  ~HeldLine() {
    open();
    EXPECT_TRUE(worker_.stop(std::chrono::seconds(20)));
  }
  // Returns a line in the form the command context takes: a function that posts a task to this
  // worker. It captures this, so the HeldLine must outlive every use of the function.
  std::function<void(std::function<void()>)> line() {
    return [this](std::function<void()> task) { worker_.post(std::move(task)); };
  }
  // The flag is set under the mutex before the notify, so the waiting task cannot test the
  // predicate and then miss the wake-up. A second call changes nothing.
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    gate_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable gate_;
  bool open_ = false;
  // Declared last, so it is destroyed first, before the mutex, condition and flag that its first
  // task uses.
  CommandWorker worker_;
};

// The main loop as the commands see it: tasks posted from the lines wait until the test runs
// them on its own thread.
class MainLoop {
 public:
  // Returns the on_main function. It only queues the task and wakes wait_pending, and nothing it
  // queues runs until the test calls run_pending.
  std::function<void(std::function<void()>)> post() {
    return [this](std::function<void()> task) {
      {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
      }
      posted_.notify_all();
    };
  }
  // Until a task is there to run (a line may post just after it has answered).
  bool wait_pending(std::chrono::seconds timeout) {
    std::unique_lock lock(mutex_);
    // The predicate form also returns at once when a task was queued before the wait began, and it
    // ignores spurious wake-ups.
    return posted_.wait_for(lock, timeout, [this] { return !tasks_.empty(); });
  }
  // Runs tasks until the queue is empty, including tasks queued by the ones it runs. Each task is
  // moved out under the lock and run after the lock is released, so a task may post again without
  // deadlock.
  void run_pending() {
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard lock(mutex_);
        if (tasks_.empty()) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable posted_;
  std::deque<std::function<void()>> tasks_;
};

// Reads the count under the Answers mutex, because answers may be recorded from worker threads
// while the test polls.
int answered(const std::shared_ptr<Answers>& answers) {
  std::lock_guard lock(answers->mutex);
  return answers->count;
}

// The page's settings record with `language` and `translate` as the only choices of its own.
nlohmann::json page_settings(std::string_view language, std::string_view translate = "none") {
  // All nine members are present, as save_settings requires. translate defaults to "none", so the
  // saved settings name no translation service whose key would be needed.
  return {{"settings",
           {{"transcribeProvider", "elevenlabs"},
            {"transcribeModel", ""},
            {"language", language},
            {"translateProvider", translate},
            {"translateModel", ""},
            {"targetLanguage", "English"},
            {"fallbackProvider", ""},
            {"customUrl", ""},
            {"keepOriginal", false}}}};
}

// Gives each command line of the context its own HeldLine and sends main-thread work to main_.
// Every line starts closed, and each test opens the lines in the order it checks.
class LinesTest : public DispatchTest {
 protected:
  LinesTest() {
    context_.key_line = keys_.line();
    // The file line also receives the task's paths. They are ignored here, and every file task
    // goes to the one held line.
    context_.file_line = [line = files_line_.line()](const std::vector<std::string>&,
                                                     std::function<void()> task) {
      line(std::move(task));
    };
    context_.list_line = list_line_.line();
    context_.settings_line = settings_line_.line();
    context_.on_main = main_.post();
  }
  // Dispatches without waiting for the answer and returns the Answers that the responder fills in
  // later.
  std::shared_ptr<Answers> send(const char* name, const nlohmann::json& args) {
    auto answers = std::make_shared<Answers>();
    EXPECT_TRUE(
        dispatch_command(context_, name, args, std::make_unique<RecordingResponder>(answers)));
    return answers;
  }
  // Runs what the lines hand to the main thread until `answers` has its answer.
  bool run_main_until_answered(const std::shared_ptr<Answers>& answers) {
    // Up to 4000 rounds of 5 ms, about 20 s, draining main_ each round, because a line may hand
    // its last step to the main thread some time after the test starts polling.
    for (int n = 0; n < 4000 && answered(answers) == 0; ++n) {
      main_.run_pending();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return answered(answers) == 1;
  }

  // Each HeldLine opens itself when destroyed, so commands left on a line the test never opened
  // still run before its worker stops.
  HeldLine keys_;
  HeldLine files_line_;
  HeldLine list_line_;
  HeldLine settings_line_;
  MainLoop main_;
};

// Sends fourteen commands while every line is held. Commands marked Now answer during dispatch;
// the rest answer only after their own line opens, and opening one line releases none of the
// others.
TEST_F(LinesTest, each_command_waits_only_on_its_own_line_and_neither_line_holds_the_other) {
  tessuro::test::write_file(files_.path() / "a.srt", "1\n00:00:00,000 --> 00:00:01,000\nhi\n");
  const std::string srt = (files_.path() / "a.srt").string();
  const std::string copy = (files_.path() / "copy.srt").string();
  // The line each command must wait on; Now means the answer is already there when dispatch
  // returns.
  enum Line { Now, Keys, Files, List, Settings };
  const struct {
    const char* name;
    nlohmann::json args;
    Line line;
  } cases[] = {
      {"set_key", {{"provider", "xai"}, {"key", " "}}, Keys},
      {"providers", nlohmann::json::object(), Keys},
      {"readiness", nlohmann::json::object(), Keys},
      {"subtitles", nlohmann::json::object(), List},
      {"reveal", {{"path", srt}}, Files},
      {"open_file", {{"path", srt}}, Files},
      {"save_copy", {{"from", srt}, {"to", copy}}, Files},
      {"add", {{"paths", nlohmann::json::array()}}, Files},
      {"jobs", nlohmann::json::object(), Now},
      {"settings", nlohmann::json::object(), Now},
      {"watched_folders", nlohmann::json::object(), Now},
      {"open_url", {{"url", "https://example.org/"}}, Now},
      {"save_settings", page_settings("ko"), Settings},
      {"set_watched_folders", {{"folders", nlohmann::json::array()}}, Settings},
  };
  std::vector<std::shared_ptr<Answers>> answers;
  for (const auto& c : cases) {
    answers.push_back(send(c.name, c.args));
    // A Now command has its answer at dispatch, and every other command has none yet.
    EXPECT_EQ(answered(answers.back()), c.line == Now ? 1 : 0) << c.name;
  }
  // The file line answers while the key line and the list line are still held.
  files_line_.open();
  for (std::size_t i = 0; i < answers.size(); ++i) {
    if (cases[i].line != Files) continue;
    const std::string_view name = cases[i].name;
    // Only reveal and open_file need main_ drained. The other file commands answer from the file
    // line itself.
    if (name == "reveal" || name == "open_file") {
      // Checked on the file line, then the opener is asked from the main thread.
      for (int n = 0; n < 2000 && answered(answers[i]) == 0; ++n) {
        main_.run_pending();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    // Each file command answers with only the file line open.
    ASSERT_TRUE(answers[i]->wait(std::chrono::seconds(20))) << cases[i].name;
  }
  for (std::size_t i = 0; i < answers.size(); ++i) {
    // Opening the file line released nothing on the key, list or settings lines.
    if (cases[i].line == Keys || cases[i].line == List || cases[i].line == Settings) {
      EXPECT_EQ(answered(answers[i]), 0) << cases[i].name;
    }
  }
  // The list line and then the settings line answer while the key line is still held.
  list_line_.open();
  for (std::size_t i = 0; i < answers.size(); ++i) {
    if (cases[i].line == List) {
      ASSERT_TRUE(answers[i]->wait(std::chrono::seconds(20))) << cases[i].name;
    }
    // Settings commands still wait while the list line alone has been opened.
    if (cases[i].line == Settings) {
      EXPECT_EQ(answered(answers[i]), 0) << cases[i].name;
    }
  }
  settings_line_.open();
  for (std::size_t i = 0; i < answers.size(); ++i) {
    if (cases[i].line == Settings) {
      ASSERT_TRUE(answers[i]->wait(std::chrono::seconds(20))) << cases[i].name;
    }
  }
  // With three lines open, the key commands still have no answer.
  for (std::size_t i = 0; i < answers.size(); ++i) {
    if (cases[i].line == Keys) {
      EXPECT_EQ(answered(answers[i]), 0) << cases[i].name;
    }
  }
  keys_.open();
  // With every line open, every command has exactly one answer.
  for (std::size_t i = 0; i < answers.size(); ++i) {
    ASSERT_TRUE(answers[i]->wait(std::chrono::seconds(20))) << cases[i].name;
    EXPECT_EQ(answered(answers[i]), 1) << cases[i].name;
  }
  // open_url reached the opener during dispatch, before reveal and open_file ran on the main loop,
  // in that order.
  EXPECT_EQ(opener_.calls,
            (std::vector<std::string>{"uri https://example.org/", "reveal " + srt, "path " + srt}));
  // save_copy produced a file whose contents read back the same as the source.
  EXPECT_EQ(tessuro::test::read_file(copy), tessuro::test::read_file(srt));
}

// A save_settings occupies the settings line. add, retry, settings and watched_folders sent after
// it are held until the save's end runs on the main thread, while jobs, which does not read the
// settings, answers at once.
TEST_F(LinesTest, what_reads_the_settings_waits_for_the_saves_sent_before_it_and_no_longer) {
  tessuro::test::write_file(files_.path() / "a.mp4", "video");
  const std::string video = (files_.path() / "a.mp4").string();
  auto saved = send(
      "save_settings",
      parse(
          R"({"settings":{"transcribeProvider":"elevenlabs","transcribeModel":"","language":"ko","translateProvider":"none","translateModel":"","targetLanguage":"English","fallbackProvider":"","customUrl":"","keepOriginal":false}})"));
  // add names the video written above, so it queues one job once released.
  auto added = send("add", {{"paths", {video}}});
  auto retried = send("retry", {{"id", 1}, {"replace", false}});
  auto settings = send("settings", nlohmann::json::object());
  auto folders = send("watched_folders", nlohmann::json::object());
  auto jobs = send("jobs", nlohmann::json::object());
  // Held behind the save, which waits behind the settings line; what does not read the
  // settings answers at once.
  EXPECT_EQ(answered(jobs), 1);
  for (const auto& held : {added, retried, settings, folders}) EXPECT_EQ(answered(held), 0);
  // The held add has not created a job yet.
  EXPECT_TRUE(list_jobs(engine()).empty());

  settings_line_.open();
  ASSERT_TRUE(saved->wait(std::chrono::seconds(20)));
  EXPECT_TRUE(saved->ok) << saved->text;
  // The end of the save is told on the main thread; only then do the held commands run, add
  // on the file line.
  EXPECT_EQ(answered(added), 0);
  // The key line posts that end just after the save answered.
  for (int n = 0; n < 2000 && answered(retried) == 0; ++n) {
    main_.run_pending();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Once the end ran, retry, settings and watched_folders are answered; add still waits on the
  // closed file line.
  for (const auto& held : {retried, settings, folders}) EXPECT_EQ(answered(held), 1);
  files_line_.open();
  ASSERT_TRUE(added->wait(std::chrono::seconds(20)));
  // add answers with the number of videos queued, here one.
  EXPECT_EQ(added->text, "1");
  EXPECT_NE(added->thread, std::this_thread::get_id());
  // The settings read after the save see its language, ko.
  EXPECT_EQ(parse(settings->text)["language"], "ko");
  EXPECT_EQ(list_jobs(engine()).size(), 1u);

  // With every save ended, they answer at once again.
  EXPECT_EQ(answered(send("settings", nlohmann::json::object())), 1);
}

// The key line stays closed, as set_key waits on it. The save and the add sent after it still
// complete, while readiness, which reads the keys, waits on the key line.
TEST_F(LinesTest, a_key_change_waiting_for_the_keychain_holds_no_settings_save_and_no_drop) {
  tessuro::test::write_file(files_.path() / "a.mp4", "video");
  const std::string video = (files_.path() / "a.mp4").string();
  // Opened first, so the key line is the only one that blocks.
  settings_line_.open();
  files_line_.open();
  // The key line is held, as by a keychain that does not answer.
  auto key = send("set_key", {{"provider", "elevenlabs"}, {"key", "el-key"}});
  auto saved = send("save_settings", page_settings("en"));
  auto added = send("add", {{"paths", {video}}});
  auto ready = send("readiness", nlohmann::json::object());

  ASSERT_TRUE(saved->wait(std::chrono::seconds(20)));
  EXPECT_TRUE(saved->ok) << saved->text;
  // add answers once main_ has run the end of the save and the file line has run the add.
  ASSERT_TRUE(run_main_until_answered(added));
  EXPECT_EQ(added->text, "1");
  ASSERT_EQ(list_jobs(engine()).size(), 1u);
  EXPECT_EQ(value_of(call("settings"))["language"], "en");
  // Neither the key change nor the readiness check has moved while the key line is held.
  EXPECT_EQ(answered(key), 0);
  EXPECT_EQ(answered(ready), 0);

  // The readiness sent after both sees both: the key, and no translation service to ask.
  keys_.open();
  ASSERT_TRUE(key->wait(std::chrono::seconds(20)));
  EXPECT_TRUE(key->ok) << key->text;
  ASSERT_TRUE(ready->wait(std::chrono::seconds(20)));
  // Ready, with no key needed, because the saved settings name no translation service.
  EXPECT_EQ(parse(ready->text), parse(R"({"ready":true,"keyNeeded":null,"message":""})"));
}

// The key line opens before the settings line, yet the readiness sent after the save must still
// wait for the save to end.
TEST_F(LinesTest, a_readiness_sent_after_a_settings_save_waits_for_it_when_the_key_line_is_free) {
  // The starting settings translate with xai, and the save below turns translation off.
  write_config("[translate]\nprovider = \"xai\"\n");
  auto key = send("set_key", {{"provider", "elevenlabs"}, {"key", "el-key"}});
  auto saved = send("save_settings", page_settings("en"));
  auto ready = send("readiness", nlohmann::json::object());
  // Opening the key line first lets set_key run while the save is still held on the settings line.
  keys_.open();
  ASSERT_TRUE(key->wait(std::chrono::seconds(20)));
  // Runs whatever the key line has handed to the main thread so far.
  main_.run_pending();
  // Read now, it would ask for the key of the translation service the save turns off.
  EXPECT_EQ(answered(ready), 0);

  settings_line_.open();
  ASSERT_TRUE(saved->wait(std::chrono::seconds(20)));
  // After the save ends, draining main_ lets readiness answer with the saved settings.
  ASSERT_TRUE(run_main_until_answered(ready));
  EXPECT_EQ(parse(ready->text), parse(R"({"ready":true,"keyNeeded":null,"message":""})"));
}

// Holds `line` with a task in hand until `released` is ready.
void hold_until(CommandWorker& line, const std::shared_future<void>& released) {
  auto started = std::make_shared<std::promise<void>>();
  std::future<void> in_hand = started->get_future();
  line.post([started, released] {
    started->set_value();
    released.wait();
  });
  in_hand.wait();
}

// The key line is held by a prompt no one answers, and the settings line has a slow save in hand
// with two saves queued behind it. Quitting within 2 s writes and answers both queued saves, while
// the queued set_key is dropped.
TEST_F(LinesTest, at_quit_queued_settings_saves_are_written_and_queued_key_changes_dropped) {
  CommandWorker stuck_keys;
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  // A keychain prompt nobody answers holds the key line through the quit.
  hold_until(stuck_keys, released);
  // However the test ends, a failed check among them, the prompt is answered and the line's
  // thread has ended before the line goes: the quit leaves it running, detached.
  struct AnswerPrompt {
    std::promise<void>& release;
    CommandWorker& line;
    bool answered = false;
    // Runs once, whether called by the test or by the destructor. It releases the held task and
    // waits up to 20 s for the line's thread to end, so stuck_keys is not destroyed while its
    // thread still runs.
    void operator()() {
      if (answered) return;
      answered = true;
      release.set_value();
      EXPECT_TRUE(line.wait_stopped(std::chrono::steady_clock::now() + std::chrono::seconds(20)));
    }
    // The destructor answers the prompt even when an ASSERT ends the test early.
    ~AnswerPrompt() { (*this)(); }
  } answer_prompt{*release, stuck_keys};
  // Sends key and settings commands to these local workers instead of the HeldLine ones, so
  // quit_parts can be given the workers themselves.
  context_.key_line = [&stuck_keys](std::function<void()> task) {
    stuck_keys.post(std::move(task));
  };
  CommandWorker settings;
  context_.settings_line = [&settings](std::function<void()> task) {
    settings.post(std::move(task));
  };
  // A save slow to reach the disk is in hand when the quit begins; two more wait behind it.
  auto slow = std::make_shared<std::promise<void>>();
  std::shared_future<void> slow_done = slow->get_future().share();
  // Occupies the settings line until slow_done is ready, so both saves below queue behind it.
  settings.post([slow_done] { slow_done.wait(); });
  auto key = send("set_key", {{"provider", "elevenlabs"}, {"key", "el-key"}});
  auto first = send("save_settings", page_settings("ko"));
  auto second = send("save_settings", page_settings("en"));
  // Releases the slow task after 100 ms, while quit_within is already waiting.
  std::jthread disk([slow] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    slow->set_value();
  });

  // The program's own choice of the lines that finish and those that drop.
  const QuitParts parts = quit_parts({&stuck_keys, {}, nullptr, &settings}, nullptr);
  // False, because the held key line cannot end before the deadline; the checks below show the
  // settings line still finished its queue within it.
  EXPECT_FALSE(quit_within(parts, std::chrono::steady_clock::now() + std::chrono::seconds(2)));
  for (const auto& save : {first, second}) {
    // Both queued saves were answered, and successfully.
    ASSERT_EQ(answered(save), 1);
    EXPECT_TRUE(save->ok) << save->text;
  }
  // Runs what the saves handed to the main thread; the settings then read the last save, en.
  main_.run_pending();
  EXPECT_EQ(value_of(call("settings"))["language"], "en");
  // The key change queued behind the prompt never ran.
  answer_prompt();
  EXPECT_EQ(answered(key), 0);
  // No key file exists, so set_key never wrote its key.
  EXPECT_FALSE(std::filesystem::exists(dirs().config / "credentials.toml"));
}

// A key line being dropped and unable to end must not use up the engine's share of the deadline.
// The engine part is run against a real job worker thread and must end within the time it is
// given.
TEST_F(LinesTest, at_quit_the_engine_stop_has_the_time_a_waiting_key_line_cannot_take_from_it) {
  CommandWorker stuck_keys;
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  hold_until(stuck_keys, released);
  std::jthread worker = start_job_worker(engine_);

  using Clock = std::chrono::steady_clock;
  struct Seen {
    Clock::duration given{};
    bool ended = false;
  };
  auto seen = std::make_shared<Seen>();
  QuitParts parts;
  // Records how long the engine part was given and whether request_stop ended the worker in that
  // time. worker is captured by reference, so this part must run while worker still exists.
  parts.engine = [seen, engine = engine_, &worker](Clock::time_point until) {
    seen->given = until - Clock::now();
    seen->ended = request_stop(*engine, worker,
                               std::chrono::duration_cast<std::chrono::milliseconds>(seen->given));
  };
  // The stuck key line is the only dropping line; no other part is set.
  parts.dropping = {&stuck_keys};
  const auto until = Clock::now() + std::chrono::seconds(2);
  EXPECT_FALSE(quit_within(parts, until));
  // Begun with (nearly) all of the 2 s, not what the key line left, and ended within them.
  EXPECT_GT(seen->given, std::chrono::milliseconds(1500));
  EXPECT_TRUE(seen->ended);
  // The stop joined the job worker, leaving the jthread not joinable.
  EXPECT_FALSE(worker.joinable());
  // Releases the held task and waits for the key line's thread, so stuck_keys can be destroyed.
  release->set_value();
  EXPECT_TRUE(stuck_keys.wait_stopped(Clock::now() + std::chrono::seconds(20)));
}

// What a quit keeps for the next start: each drop from its dispatch until its answer, whether
// it waits on its line or behind the saves.
TEST_F(LinesTest, a_drop_is_held_from_its_dispatch_until_its_answer) {
  HeldDrops held;
  // With held set in the context, each add records its paths at dispatch.
  context_.held_drops = &held;
  const std::string first = (files_.path() / "a.mp4").string();
  const std::string second = (files_.path() / "b.mp4").string();
  const std::string third = (files_.path() / "c.mp4").string();
  tessuro::test::write_file(first, "");
  auto on_line = send("add", {{"paths", {first, second}}});
  auto save = send("save_settings", page_settings("en"));
  auto behind_save = send("add", {{"paths", {third, first}}});
  // Right after dispatch, the three distinct paths are held in first-seen order. first, named by
  // two drops, appears once.
  EXPECT_EQ(held.paths(), (std::vector<std::string>{first, second, third}));

  files_line_.open();
  ASSERT_TRUE(run_main_until_answered(on_line));
  // After the first add answers, only the drop waiting behind the save is held, and it keeps its
  // own order: third, then first.
  EXPECT_EQ(held.paths(), (std::vector<std::string>{third, first}));
  settings_line_.open();
  ASSERT_TRUE(run_main_until_answered(save));
  ASSERT_TRUE(run_main_until_answered(behind_save));
  // Once the drop behind the save answers, no path is held.
  EXPECT_EQ(held.paths(), std::vector<std::string>{});
  // Both paths of the first drop were queued, so it answers 2.
  EXPECT_EQ(on_line->text, "2");
}

// A success holds nothing. A failure holds each path whose no_answer_text line appears in the
// text, and holds nothing for other lines or other failures. A path whose own name repeats the
// wording of the message is still read whole.
TEST(HeldDrops, a_kept_drop_sent_again_holds_each_file_it_names_as_not_answering) {
  const struct {
    const char* name;
    bool ok;
    std::string text;
    std::vector<std::string> held;
  } cases[] = {
      {"all queued", true, "2", {}},
      {"some did not answer",
       false,
       no_answer_text("/share/a b.mp4") + "\n" + no_answer_text("/share/dir/c.mp4") +
           "\n1 other video was queued",
       {"/share/a b.mp4", "/share/dir/c.mp4"}},
      {"a name that reads like the text",
       false,
       no_answer_text("/share/x did not answer within 2 seconds"),
       {"/share/x did not answer within 2 seconds"}},
      {"another failure", false, "Tessuro hit an internal error", {}},
  };
  for (const auto& c : cases) {
    // Labels any failed check with the case name.
    SCOPED_TRACE(c.name);
    // A fresh HeldDrops for each case, so paths do not carry over between cases.
    HeldDrops held;
    std::unique_ptr<Responder> responder = kept_drop_responder(held);
    if (c.ok) {
      responder->succeed(c.text);
    } else {
      responder->fail(c.text);
    }
    EXPECT_EQ(held.paths(), c.held);
  }
}

// Five tasks run in the order posted. A stuck sixth task makes stop(200 ms) return false without
// waiting for it, the seventh, queued behind it, never runs, and a task posted after the stop is
// refused.
TEST(CommandWorker, runs_tasks_in_order_and_a_stuck_task_does_not_hold_the_stop) {
  auto order = std::make_shared<std::vector<int>>();
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto started = std::make_shared<std::atomic<bool>>(false);
  // Left to the process when it cannot be joined; held by a static so it is not a leak.
  static CommandWorker* worker = nullptr;
  worker = new CommandWorker();
  for (int i = 0; i < 5; ++i) worker->post([order, i] { order->push_back(i); });
  // Spins every 5 ms until released, so the worker is busy when stop is called.
  worker->post([release, started] {
    started->store(true);
    while (!release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  auto never = std::make_shared<std::atomic<bool>>(false);
  worker->post([never] { never->store(true); });
  while (!started->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Stop gives up on the stuck task; the task queued behind it never starts.
  EXPECT_FALSE(worker->stop(std::chrono::milliseconds(200)));
  // The five tasks ahead of the stuck one ran, in the order they were posted.
  EXPECT_EQ(*order, (std::vector<int>{0, 1, 2, 3, 4}));
  release->store(true);
  // 100 ms after the release lets the stuck task return. never still being false shows that the
  // task queued behind it was dropped, not run late.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(never->load());
  worker->post([never] { never->store(true); });  // refused after stop
  EXPECT_FALSE(never->load());
}

}  // namespace
}  // namespace tessuro::shell::test
