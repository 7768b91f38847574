#pragma once
// The GTK side of the shell: the window, the webview with its own origin and bridge, dialogs,
// drops, notifications and the opener. Everything here runs on the main thread unless a
// function says otherwise.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>

#include "commands/platform.hpp"
#include "dialog_options.hpp"

namespace tessuro::shell {

inline constexpr const char* kApplicationId = "com.orbelkan.tessuro";
inline constexpr const char* kProductName = "Tessuro";

// Runs one page command; answers through the responder exactly once, now or later.
using CommandHandler =
    std::function<void(const std::string& name, nlohmann::json args, std::unique_ptr<Responder>)>;

// ---- web_view.cpp ----

struct WebViewHooks {
  CommandHandler commands;
  GtkWindow* dialog_parent = nullptr;  // set once the window exists
};

// The folder of the frame guard that WebKit loads into the web process (it hides the bridge
// from every frame but the main frame on the own origin): "web-extension" beside the program.
// None when the module is not there.
std::optional<std::string> frame_guard_folder();

// The web context with the own origin registered and the frame guard in `frame_guard`.
// `automation` lets WebDriver drive it.
WebKitWebContext* create_web_context(bool automation, const std::string& frame_guard);

// The one view, locked to the own origin, with the bridge handler attached. `hooks` must
// outlive the view.
WebKitWebView* create_web_view(WebKitWebContext* context, bool automation, WebViewHooks* hooks);

// Calls window.__tessuroDeliver(kind, name, json) in the page; a page that has not loaded
// bridge.js yet drops it. The values travel as arguments, never as script text.
void deliver_to_page(WebKitWebView* view, const char* kind, const std::string& name,
                     const std::string& json);

// ---- page_scheme.cpp ----

void register_page_scheme(WebKitWebContext* context);

// ---- script_responder.cpp ----

// Answers one script message. Any thread may answer; the reply is handed to the main thread.
// A responder dropped without an answer answers with an error, so no page call hangs.
std::unique_ptr<Responder> make_script_responder(WebKitScriptMessageReply* reply,
                                                 JSCContext* context);

// ---- dialogs.cpp ----

void run_open_dialog(GtkWindow* parent, const OpenDialogOptions& options,
                     std::unique_ptr<Responder> responder);
void run_save_dialog(GtkWindow* parent, const SaveDialogOptions& options,
                     std::unique_ptr<Responder> responder);

// ---- file_drops.cpp ----

// Takes file drags away from WebKit (which would navigate to the file) and reports them to
// the page as "drop" deliveries with absolute paths.
void connect_file_drops(WebKitWebView* view);

// ---- notifier.cpp ----

// Shows a desktop notification on a thread of its own (showing blocks on D-Bus). Any thread.
void show_notification(const std::string& title, const std::string& body);

// ---- opener.cpp ----

class GioOpener final : public Opener {
 public:
  std::optional<std::string> open_uri(const std::string& uri) override;
  std::optional<std::string> open_path(const std::string& path) override;
  void reveal(const std::string& path, Done done) override;
};

// ---- main_window.cpp ----

class MainWindow final : public Window {
 public:
  MainWindow(GtkApplication* app, WebKitWebView* view);
  GtkWindow* gtk() const { return window_; }
  WebKitWebView* view() const { return view_; }
  // A second launch: leave the minimised state, then take the focus.
  void focus();

  std::optional<bool> focused() override;
  void emit(const std::string& name, const std::string& json) override;
  void notify(const std::string& title, const std::string& body) override;

 private:
  GtkWindow* window_;
  WebKitWebView* view_;
};

}  // namespace tessuro::shell
