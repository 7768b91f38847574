#pragma once
// The one window, holding the view. Main thread.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <optional>
#include <string>

#include "commands/platform.hpp"

namespace tessuro::shell {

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
