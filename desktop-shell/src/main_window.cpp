/*
 * Builds the application's one top-level window around a given web view and implements the Window
 * interface over it. GTK nulls window_ and view_ through weak pointers when either is destroyed,
 * so focus, focused and emit become no-ops or an empty answer afterwards instead of touching freed
 * objects. notify does not depend on the window at all.
 */
#include "main_window.hpp"

#include "app_identity.hpp"
#include "notifier.hpp"
#include "web_view.hpp"

namespace tessuro::shell {

MainWindow::MainWindow(GtkApplication* app, WebKitWebView* view)
    : window_(GTK_WINDOW(gtk_application_window_new(app))), view_(view) {
  g_object_add_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
  g_object_add_weak_pointer(G_OBJECT(view_), reinterpret_cast<gpointer*>(&view_));
  gtk_window_set_title(window_, kProductName);
  gtk_window_set_default_size(window_, 760, 560);
  gtk_window_set_resizable(window_, TRUE);
  GdkGeometry hints{};
  hints.min_width = 520;
  hints.min_height = 420;
  // The null widget applies the hints to the window itself; only the minimum size is used.
  gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);

  // The same colour as the page, on the window and the view, so nothing white shows first.
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, "window { background-color: #0d1220; }", -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window_)),
                                 GTK_STYLE_PROVIDER(css), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // The style context keeps its own reference to the provider, so dropping ours does not remove
  // the background.
  g_object_unref(css);

  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  // window.close() in the page (and WebDriver's close) ends the window like its close button.
  g_signal_connect_swapped(view_, "close", G_CALLBACK(gtk_widget_destroy), window_);
}

void MainWindow::focus() {
  if (window_ == nullptr) return;
  gtk_window_deiconify(window_);
  gtk_window_present_with_time(window_, GDK_CURRENT_TIME);
}

std::optional<bool> MainWindow::focused() {
  if (window_ == nullptr) return std::nullopt;
  // None once the window is destroyed, so callers can tell a closed window from one that is merely
  // unfocused.
  return gtk_window_has_toplevel_focus(window_) != FALSE;
}

void MainWindow::emit(const std::string& name, const std::string& json) {
  if (view_ == nullptr) return;
  deliver_to_page(view_, "event", name, json);
}

void MainWindow::notify(const std::string& title, const std::string& body) {
  show_notification(title, body);
}

}  // namespace tessuro::shell
