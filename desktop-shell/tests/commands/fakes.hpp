#pragma once
// Plain stand-ins for the platform: a responder that records its answers, an opener that
// records what it was asked, a pinned clock, a window that records page events and
// notifications; and a fixture with a real engine over a temporary data root.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commands/dispatch.hpp"
#include "commands/event_forwarder.hpp"
#include "support/temp_dir.hpp"

namespace tessuro::shell::test {

using tessuro::test::TempDir;

// What one responder was told. Shared with the responder, which may outlive the call.
struct Answers {
  std::mutex mutex;
  std::condition_variable answered;
  int count = 0;
  bool ok = false;
  // A success's whole value: the parts' items and the answer's own, as one array.
  std::string text;
  std::vector<std::string> parts;  // the parts sent before the answer, as they came
  std::thread::id thread;

  // Waits for the first answer; false on time-out.
  bool wait(std::chrono::milliseconds timeout);
};

class RecordingResponder : public Responder {
 public:
  explicit RecordingResponder(std::shared_ptr<Answers> answers) : answers_(std::move(answers)) {}
  void succeed(std::string json) override { record(true, std::move(json)); }
  void fail(std::string text) override { record(false, std::move(text)); }
  void part(std::string json) override;

 private:
  void record(bool ok, std::string text);
  std::shared_ptr<Answers> answers_;
};

class FakeOpener : public Opener {
 public:
  std::optional<std::string> open_uri(const std::string& uri) override;
  std::optional<std::string> open_path(const std::string& path) override;
  void reveal(const std::string& path, Done done) override;

  std::vector<std::string> calls;      // "uri <u>", "path <p>", "reveal <p>"
  std::optional<std::string> failure;  // answered by every call when set
};

class FakeClock : public Clock {
 public:
  std::chrono::system_clock::time_point now() override { return time; }
  std::chrono::system_clock::time_point time{std::chrono::seconds(1'700'000'000)};
};

class FakeWindow : public Window {
 public:
  std::optional<bool> focused() override { return focus; }
  void emit(const std::string& name, const std::string& json) override;
  void notify(const std::string& title, const std::string& body) override;

  std::optional<bool> focus = true;
  std::vector<std::string> log;  // "<name> <json>" and "notify <title>|<body>", in call order
};

// One call through the dispatcher as the page would make it.
struct Reply {
  bool handled = false;
  int answers = 0;
  bool ok = false;
  std::string text;
  std::vector<std::string> parts;
};

// A real engine over a temporary data root, with the fakes above.
class CommandsTest : public ::testing::Test {
 protected:
  CommandsTest();
  ~CommandsTest() override;

  Reply call(std::string_view name, const nlohmann::json& args = nlohmann::json::object());
  std::vector<std::string> take_events();  // event kinds with ids: "changed 1 queued", ...
  const DataDirs& dirs() const { return dirs_; }
  Engine& engine() { return *engine_; }
  void write_config(std::string_view toml);

  TempDir home_;
  TempDir files_;  // videos and folders the tests drop
  DataDirs dirs_;
  std::mutex events_mutex_;
  std::vector<std::string> events_;
  std::shared_ptr<Engine> engine_;
  FakeOpener opener_;
  FakeClock clock_;
  std::vector<std::jthread> spawned_;
  CommandContext context_;
};

// The JSON value of a successful reply, parsed.
nlohmann::json value_of(const Reply& reply);

}  // namespace tessuro::shell::test
