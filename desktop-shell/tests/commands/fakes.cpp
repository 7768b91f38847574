/*
 * Implements the recording fakes and the CommandsTest fixture. RecordingResponder writes each
 * answer into an Answers object it shares with the caller, under that object's mutex, and wakes
 * anyone waiting. FakeOpener and FakeWindow only append to their logs. The fixture's engine
 * renders every event to a short text line in a mutex-guarded list that take_events drains. call
 * dispatches one command and copies whatever the responder has recorded by the time dispatch
 * returns.
 */
#include "fakes.hpp"

#include <fmt/format.h>

#include <tessuro/json_text.hpp>
#include <tessuro/overloaded.hpp>

namespace tessuro::shell::test {

namespace {

std::string status_word(const JobStatus& status) {
  return std::visit(Overloaded{
                        [](const job_status::Queued&) { return std::string("queued"); },
                        [](const job_status::Working&) { return std::string("working"); },
                        [](const job_status::Failed& f) {
                          // A failure shows which key it needs, or "-" when none is named.
                          return fmt::format("failed key={}", f.key_needed.value_or("-"));
                        },
                    },
                    status);
}

std::string event_text(const EngineEvent& event) {
  return std::visit(Overloaded{
                        [](const events::JobChanged& e) {
                          // For example, job 1 queued reads "changed 1 queued".
                          return fmt::format("changed {} {}", e.job.id, status_word(e.job.status));
                        },
                        [](const events::JobRemoved& e) { return fmt::format("removed {}", e.id); },
                        [](const events::Finished& e) { return "finished " + e.item.id; },
                        [](const events::LibraryChanged&) { return std::string("library"); },
                    },
                    event);
}

}  // namespace

bool Answers::wait(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex);
  // The predicate checks count, so an answer recorded before the wait began returns true at once.
  return answered.wait_for(lock, timeout, [&] { return count > 0; });
}

void RecordingResponder::part(std::string json) {
  std::lock_guard lock(answers_->mutex);
  answers_->parts.push_back(std::move(json));
}

void RecordingResponder::record(bool ok, std::string text) {
  {
    std::lock_guard lock(answers_->mutex);
    ++answers_->count;
    answers_->ok = ok;
    // Only a success that followed parts is merged; a failure keeps its text as given.
    if (ok && !answers_->parts.empty()) {
      // The value the page's call gets: every part's items, then the answer's own.
      auto whole = nlohmann::ordered_json::array();
      for (const std::string& part : answers_->parts) {
        // Each part and the answer are parsed as JSON arrays and concatenated. For example, parts
        // "[1,2]" and answer "[3]" give "[1,2,3]".
        for (auto& item : nlohmann::ordered_json::parse(part)) whole.push_back(std::move(item));
      }
      for (auto& item : nlohmann::ordered_json::parse(text)) whole.push_back(std::move(item));
      text = to_json_text(whole);
    }
    answers_->text = std::move(text);
    // Records the answering thread, so tests can tell on which thread a command answered.
    answers_->thread = std::this_thread::get_id();
  }
  // Notified after the lock is dropped; notify_all wakes every waiter on this Answers.
  answers_->answered.notify_all();
}

std::optional<std::string> FakeOpener::open_uri(const std::string& uri) {
  calls.push_back("uri " + uri);
  // An empty `failure` means the call succeeded; a set one is the error text answered.
  return failure;
}
std::optional<std::string> FakeOpener::open_path(const std::string& path) {
  calls.push_back("path " + path);
  return failure;
}
void FakeOpener::reveal(const std::string& path, Done done) {
  calls.push_back("reveal " + path);
  // `done` is called before reveal returns, so the answer comes on the caller's thread.
  done(failure);
}

void FakeWindow::emit(const std::string& name, const std::string& json) {
  log.push_back(name + " " + json);
}
void FakeWindow::notify(const std::string& title, const std::string& body) {
  log.push_back("notify " + title + "|" + body);
}

CommandsTest::CommandsTest()
    : dirs_(data_dirs_in_home(home_.path())),
      engine_(std::make_shared<Engine>(
          lock_data_folder(dirs_).value(), std::nullopt,
          [this](const EngineEvent& event) {
            // Engine events can come from worker threads, hence the lock shared with take_events.
            std::lock_guard lock(events_mutex_);
            events_.push_back(event_text(event));
          },
          load_library(dirs_))),
      context_{engine_,
               opener_,
               clock_,
               build_update_settings(),
               [this](std::function<void()> task) { spawned_.emplace_back(std::move(task)); },
               {},
               {},
               {},
               {},
               {},
               {}} {}

CommandsTest::~CommandsTest() {
  // The engine's watch loop goes with the engine; spawned checks finish before the fakes go.
  spawned_.clear();
}

Reply CommandsTest::call(std::string_view name, const nlohmann::json& args) {
  auto answers = std::make_shared<Answers>();
  Reply reply;
  // A command handed to another thread may not have answered yet, leaving answers at 0 in the
  // reply.
  reply.handled =
      dispatch_command(context_, name, args, std::make_unique<RecordingResponder>(answers));
  std::lock_guard lock(answers->mutex);
  reply.answers = answers->count;
  reply.ok = answers->ok;
  reply.text = answers->text;
  reply.parts = answers->parts;
  return reply;
}

std::vector<std::string> CommandsTest::take_events() {
  std::lock_guard lock(events_mutex_);
  // Swapped for an empty list, so each call returns only the events since the previous one.
  return std::exchange(events_, {});
}

void CommandsTest::write_config(std::string_view toml) {
  tessuro::test::write_file(dirs_.config / "config.toml", toml);
}

nlohmann::json value_of(const Reply& reply) {
  EXPECT_TRUE(reply.handled);
  EXPECT_EQ(reply.answers, 1);
  EXPECT_TRUE(reply.ok) << reply.text;
  // With exceptions off, text that is not JSON yields a discarded value instead of throwing.
  return nlohmann::json::parse(reply.text, nullptr, false);
}

}  // namespace tessuro::shell::test
