#pragma once
// What the page commands and the event forwarding need of the platform. The command layer
// (desktop-shell/src/commands) holds no GTK or WebKit; the GTK shell implements these
// interfaces, and the tests implement them with plain recording objects.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tessuro::shell {

// Answers one page call exactly once: either succeed or fail, never both, never twice.
// May be called from any thread (the update check answers from its own thread); the GTK
// implementation hands the answer to the main thread.
class Responder {
 public:
  virtual ~Responder() = default;
  // `json` is the compact JSON text of the answer value ("null", "3", "[...]", "{...}").
  virtual void succeed(std::string json) = 0;
  // A part of a list answer, sent before it so that a long list is read in parts: `json` is
  // the compact JSON text of an array whose items come, in order, before those of the parts
  // after it and of the array `succeed` gives. The call's value is all of them, as one array.
  virtual void part(std::string json) = 0;
  // `text` is the display text the page shows; the page's call rejects with it.
  virtual void fail(std::string text) = 0;
};

// Opens things with the desktop's handlers. Main thread only. Each call gives an empty
// optional on success, or the error text the page shows.
class Opener {
 public:
  // Called once with reveal's outcome, on the main thread, later or at once.
  using Done = std::function<void(std::optional<std::string> failure)>;

  virtual ~Opener() = default;
  virtual std::optional<std::string> open_uri(const std::string& uri) = 0;  // https://… or file://…
  virtual std::optional<std::string> open_path(const std::string& path) = 0;
  // Shows the file selected in the file manager (falls back to opening its folder). Returns
  // at once: a file manager may take its time to start.
  virtual void reveal(const std::string& path, Done done) = 0;
};

// The wall clock, injectable so a test can pin "now".
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point now() = 0;
};

// The main window as the event forwarding sees it. Main thread only.
class Window {
 public:
  virtual ~Window() = default;
  // Whether the main window has the keyboard focus; none when there is no window or the
  // query fails.
  virtual std::optional<bool> focused() = 0;
  // Hands a page event to the page: `name` as the page listens for it, `json` its payload as
  // compact JSON text. Failures are dropped.
  virtual void emit(const std::string& name, const std::string& json) = 0;
  // Requests a desktop notification; returns at once (showing happens off the main thread).
  virtual void notify(const std::string& title, const std::string& body) = 0;
};

}  // namespace tessuro::shell
