#include "web_view.hpp"

#include <cstdio>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <tessuro/version.hpp>

#include "app_identity.hpp"
#include "bridge_messages.hpp"
#include "commands/update_check.hpp"
#include "dialogs.hpp"
#include "file_drops.hpp"
#include "page_origin.hpp"
#include "page_scheme.hpp"
#include "raw_names.hpp"
#include "script_responder.hpp"

namespace tessuro::shell {

namespace {

constexpr const char* kBridgeHandler = "tessuro";

bool shows_own_origin(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  return uri != nullptr && is_own_origin(uri);
}

void dispatch(WebViewHooks* hooks, BridgeRequest request, std::unique_ptr<Responder> responder);

// Requests come through a handler without a reply: the page waits for its answer by call id,
// and the answer comes back as the events do, as plain arguments of the page's delivery
// function. A reply through WebKit would need a JavaScript value made on this side, in a
// context whose values WebKit's reply can take.
void on_script_message(WebKitUserContentManager* manager, WebKitJavascriptResult* message,
                       gpointer data) {
  auto* hooks = static_cast<WebViewHooks*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(message);
  auto* view = WEBKIT_WEB_VIEW(g_object_get_data(G_OBJECT(manager), "tessuro-view"));
  // Only our own page may run commands; anything else is not answered, as answers go to the
  // own origin only.
  if (view == nullptr || !shows_own_origin(view) || !jsc_value_is_string(value)) return;
  gchar* text = jsc_value_to_string(value);
  const std::string body = text != nullptr ? text : "";
  g_free(text);
  BridgeCall call = parse_bridge_call(body);
  // A request without an id has no way back: bridge.js always sends one.
  if (!call.id) return;
  auto responder = make_script_responder(view, std::move(*call.id));
  // Nothing thrown may cross into GTK: a command that throws still answers, through the
  // responder's own last-resort error reply as it is destroyed.
  try {
    dispatch(hooks, std::move(call.request), std::move(responder));
  } catch (...) {
  }
}

void dispatch(WebViewHooks* hooks, BridgeRequest request, std::unique_ptr<Responder> responder) {
  std::visit(
      [&](auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, InvokeRequest>) {
          if (!hooks->commands) {
            responder->fail("Tessuro is still starting");
            return;
          }
          // A dropped or chosen file whose name is not UTF-8 goes to the engine as itself.
          if (r.name == "add") restore_raw_paths(r.args);
          hooks->commands(r.name, std::move(r.args), std::move(responder));
        } else if constexpr (std::is_same_v<T, OpenDialogRequest>) {
          run_open_dialog(hooks->dialog_parent, read_open_options(r.options), std::move(responder));
        } else if constexpr (std::is_same_v<T, SaveDialogRequest>) {
          run_save_dialog(hooks->dialog_parent, read_save_options(r.options), std::move(responder));
        } else {
          responder->fail(r.error);
        }
      },
      request);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(navigation);
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (uri == nullptr || !is_own_origin(uri)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      return FALSE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      // One window only: links that ask for another open nothing.
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default:
      return FALSE;
  }
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  return nullptr;
}

// WebKit's own menu only where text is edited, and there only its edit entries, so a key can
// still be pasted; everywhere else no menu (the page draws its own where it wants one).
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                         WebKitHitTestResult* hit, gpointer) {
  if (!webkit_hit_test_result_context_is_editable(hit)) return TRUE;
  GList* items = g_list_copy(webkit_context_menu_get_items(menu));
  for (GList* it = items; it != nullptr; it = it->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(it->data);
    switch (webkit_context_menu_item_get_stock_action(item)) {
      case WEBKIT_CONTEXT_MENU_ACTION_CUT:
      case WEBKIT_CONTEXT_MENU_ACTION_COPY:
      case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
      case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
        break;
      default:
        webkit_context_menu_remove(menu, item);
    }
  }
  g_list_free(items);
  // Drop a separator left at either end or doubled.
  GList* rest = webkit_context_menu_get_items(menu);
  bool previous_separator = true;
  std::vector<WebKitContextMenuItem*> extra;
  for (GList* it = rest; it != nullptr; it = it->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(it->data);
    const bool separator = webkit_context_menu_item_is_separator(item);
    if (separator && (previous_separator || it->next == nullptr)) extra.push_back(item);
    previous_separator = separator;
  }
  for (auto* item : extra) webkit_context_menu_remove(menu, item);
  return webkit_context_menu_get_n_items(menu) == 0;
}

// "0.2.5" as its three numbers; a missing part counts as 0.
void version_numbers(unsigned (&parts)[3]) {
  const std::vector<std::uint64_t> pieces = version_pieces(kVersion);
  for (std::size_t i = 0; i < 3; ++i) {
    parts[i] = i < pieces.size() ? static_cast<unsigned>(pieces[i]) : 0;
  }
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer view) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, kProductName);
  unsigned version[3];
  version_numbers(version);
  webkit_application_info_set_version(info, version[0], version[1], version[2]);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view",
                   G_CALLBACK(+[](WebKitAutomationSession*, gpointer v) -> WebKitWebView* {
                     return WEBKIT_WEB_VIEW(v);
                   }),
                   view);
}

// A web process that ended (crashed, killed, out of memory) leaves the last frame and a page
// that answers nothing: the page is loaded again, and its start sequence draws the state anew
// from the native side. A page that keeps taking its process down is not loaded over and over.
constexpr std::size_t kReloadsPerSpan = 3;
constexpr gint64 kReloadSpanUs = gint64{60} * G_USEC_PER_SEC;

struct Reloads {
  std::deque<gint64> times;  // monotonic, the reloads within the last span
  bool told = false;         // the person has been shown why the window stays as it is
};

// The window shows only its last frame from now on: say so in a native message, with the one
// way out. Quitting stops the engine as the window's close button does. Every way of closing
// the message quits: a dismissed one would leave a window that answers nothing.
void tell_the_page_keeps_ending(WebKitWebView* view) {
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
  GtkWindow* parent = gtk_widget_is_toplevel(top) ? GTK_WINDOW(top) : nullptr;
  GtkWidget* dialog = gtk_message_dialog_new(
      parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      GTK_MESSAGE_ERROR, GTK_BUTTONS_NONE, "%s", "Tessuro's window stopped working");
  gtk_message_dialog_format_secondary_text(
      GTK_MESSAGE_DIALOG(dialog), "%s",
      "Its page ended four times within a minute, so it is not loaded again. Quit Tessuro and "
      "start it again. Finished subtitles and the library are kept. Videos that were queued or "
      "in work must be added again; one that was interrupted resumes from the work already "
      "done.");
  gtk_window_set_title(GTK_WINDOW(dialog), "The window stopped working");
  gtk_dialog_add_button(GTK_DIALOG(dialog), "_Quit Tessuro", GTK_RESPONSE_ACCEPT);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  // The button, Escape and the window manager's close all end here.
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* shown, gint, gpointer) {
                     gtk_widget_destroy(GTK_WIDGET(shown));
                     if (GApplication* app = g_application_get_default()) g_application_quit(app);
                   }),
                   nullptr);
  gtk_widget_show_all(dialog);
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                               gpointer data) {
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;  // asked for: not a failure
  auto* reloads = static_cast<Reloads*>(data);
  const gint64 now = g_get_monotonic_time();
  while (!reloads->times.empty() && now - reloads->times.front() > kReloadSpanUs) {
    reloads->times.pop_front();
  }
  if (reloads->times.size() >= kReloadsPerSpan) {
    (void)std::fprintf(stderr,
                       "Tessuro: the page's web process keeps ending; it is not loaded again\n");
    if (!reloads->told) tell_the_page_keeps_ending(view);
    reloads->told = true;
    return;
  }
  reloads->times.push_back(now);
  webkit_web_view_load_uri(view, std::string(kPageStart).c_str());
}

void on_delivered(GObject* view, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  // A page that cannot take the event simply does not get it.
  if (value != nullptr) g_object_unref(value);
  g_clear_error(&error);
}

}  // namespace

std::vector<std::string> frame_guard_places() {
  std::vector<std::string> places;
  gchar* exe = g_file_read_link("/proc/self/exe", nullptr);
  if (exe == nullptr) return places;
  gchar* dir = g_path_get_dirname(exe);
  gchar* beside = g_build_filename(dir, "web-extension", nullptr);
  places.emplace_back(beside);
  // Installed, the module sits in the library folder of the prefix the program is in.
  gchar* installed = g_build_filename(dir, TESSURO_INSTALLED_EXTENSION_DIR, nullptr);
  GFile* file = g_file_new_for_path(installed);  // dot segments resolved, nothing read
  gchar* resolved = g_file_get_path(file);
  if (resolved != nullptr && places.front() != resolved) places.emplace_back(resolved);
  g_free(resolved);
  g_object_unref(file);
  g_free(installed);
  g_free(beside);
  g_free(dir);
  g_free(exe);
  return places;
}

std::optional<std::string> frame_guard_folder() {
  for (const std::string& folder : frame_guard_places()) {
    gchar* module = g_build_filename(folder.c_str(), "libtessuro_frame_guard.so", nullptr);
    const bool found = g_file_test(module, G_FILE_TEST_IS_REGULAR);
    g_free(module);
    if (found) return folder;
  }
  return std::nullopt;
}

WebKitWebContext* create_web_context(bool automation, const std::string& frame_guard) {
  // Ephemeral: the page keeps nothing (no cookies, no storage, no cache on disk).
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  webkit_web_context_set_web_extensions_directory(context, frame_guard.c_str());
#ifdef TESSURO_AUTOMATION
  // A test asks for a frame guard whose script throws, to see that such a frame is still kept
  // from the bridge.
  if (g_getenv("TESSURO_E2E_FRAME_GUARD_FAULT") != nullptr) {
    webkit_web_context_set_web_extensions_initialization_user_data(context,
                                                                   g_variant_new_boolean(TRUE));
  }
#endif
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  register_page_scheme(context);
  webkit_web_context_set_automation_allowed(context, automation);
  return context;
}

WebKitWebView* create_web_view(WebKitWebContext* context, bool automation, WebViewHooks* hooks) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(content, kBridgeHandler);
#ifdef TESSURO_AUTOMATION
  // A test that watches the page from before anything of it is drawn gives its watch here: it
  // runs at the start of each document of the window, before the page's own scripts.
  if (const char* watch = g_getenv("TESSURO_E2E_PAGE_WATCH"); watch != nullptr) {
    WebKitUserScript* script =
        webkit_user_script_new(watch, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
#endif
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, FALSE);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content, "settings", settings,
                                            "is-controlled-by-automation", automation, nullptr));
  g_object_unref(settings);
  g_object_unref(content);

  g_signal_connect(content, "script-message-received::tessuro", G_CALLBACK(on_script_message),
                   hooks);
  g_object_set_data(G_OBJECT(content), "tessuro-view", view);

  GdkRGBA background{};
  gdk_rgba_parse(&background, "#0d1220");
  webkit_web_view_set_background_color(view, &background);

  track_pages(view);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
  auto* reloads = new Reloads();
  g_object_set_data_full(
      G_OBJECT(view), "tessuro-reloads", reloads,
      +[](gpointer data) { delete static_cast<Reloads*>(data); });
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), reloads);
  if (automation) {
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), view);
  }
  connect_file_drops(view);
  return view;
}

namespace {

// Events wait here for one call of the page that delivers them all: a drop of thousands of
// videos is thousands of job events, and a call for each floods the web process with messages
// that a press then waits behind. Any other delivery sends the waiting events first, so the
// page still sees everything in the order sent.
//
// A list's parts go one call at a time, the next once the page has run the one before: sent
// as they are made, a library's fifty-odd parts would wait in the web process together, and a
// press, a timer or a slice of rows would wait behind all of them. A call's answer follows its
// parts the same way.
struct Delivery {
  std::string kind;
  std::string name;
  std::string json;
};

struct Outbox {
  WebKitWebView* view = nullptr;
  std::vector<std::pair<std::string, std::string>> events;  // name, JSON text
  guint source = 0;                                         // the send scheduled; 0: none
  gint64 sent_at = 0;                                       // monotonic µs of the last send
  std::deque<Delivery> waiting;                             // parts and answers, in order
  std::optional<std::string> in_page;  // the call whose part or answer the page is running
  guint page = 0;  // counts the pages loaded: a late run of a gone one is not waited on
};

// Events in one call at most; the page handles each in well under a tenth of a millisecond.
constexpr std::size_t kEventsPerCall = 256;
// Between two sends of events: a burst goes out as a few calls per frame, not one per event.
constexpr gint64 kEventSpacingUs = 16000;

void call_page(WebKitWebView* view, const char* body, GVariantBuilder& args,
               GAsyncReadyCallback done = on_delivered, gpointer data = nullptr) {
  // Held by a reference of our own, let go once WebKit has it: a floating variant handed to
  // WebKit is never freed, so each payload would stay in memory for good (bench/README.md).
  GVariant* arguments = g_variant_ref_sink(g_variant_builder_end(&args));
  webkit_web_view_call_async_javascript_function(view, body, -1, arguments, nullptr, nullptr,
                                                 nullptr, done, data);
  g_variant_unref(arguments);
}

void call_delivery(WebKitWebView* view, const char* kind, const std::string& name,
                   const std::string& json, GAsyncReadyCallback done = on_delivered,
                   gpointer data = nullptr) {
  static constexpr char kBody[] =
      "if (typeof globalThis.__tessuroDeliver === 'function') "
      "globalThis.__tessuroDeliver(kind, name, json);";
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&args, "{sv}", "kind", g_variant_new_string(kind));
  g_variant_builder_add(&args, "{sv}", "name", g_variant_new_string(name.c_str()));
  g_variant_builder_add(&args, "{sv}", "json", g_variant_new_string(json.c_str()));
  call_page(view, kBody, args, done, data);
}

void send_events(Outbox& box) {
  if (box.source != 0) {
    g_source_remove(box.source);
    box.source = 0;
  }
  if (box.events.empty()) return;
  box.sent_at = g_get_monotonic_time();
  std::vector<std::pair<std::string, std::string>> events;
  events.swap(box.events);
  if (!shows_own_origin(box.view)) return;
  // Each event is a delivery of its own in the page, as when sent alone; one that throws
  // leaves the others delivered.
  static constexpr char kBody[] =
      "const deliver = globalThis.__tessuroDeliver;"
      "if (typeof deliver === 'function') for (let i = 0; i < count; ++i) {"
      "  try { deliver('event', names[i], jsons[i]); } catch (error) { console.error(error); }"
      "}";
  GVariantBuilder names;
  GVariantBuilder jsons;
  g_variant_builder_init(&names, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_init(&jsons, G_VARIANT_TYPE("a{sv}"));
  for (std::size_t i = 0; i < events.size(); ++i) {
    const std::string key = std::to_string(i);
    g_variant_builder_add(&names, "{sv}", key.c_str(),
                          g_variant_new_string(events[i].first.c_str()));
    g_variant_builder_add(&jsons, "{sv}", key.c_str(),
                          g_variant_new_string(events[i].second.c_str()));
  }
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&args, "{sv}", "count",
                        g_variant_new_int32(static_cast<gint32>(events.size())));
  g_variant_builder_add(&args, "{sv}", "names", g_variant_builder_end(&names));
  g_variant_builder_add(&args, "{sv}", "jsons", g_variant_builder_end(&jsons));
  call_page(box.view, kBody, args);
}

gboolean send_events_later(gpointer data) {
  auto* box = static_cast<Outbox*>(data);
  box->source = 0;
  send_events(*box);
  return G_SOURCE_REMOVE;
}

Outbox& outbox_of(WebKitWebView* view);

void send_waiting(Outbox& box);

void on_waiting_delivered(GObject* view, GAsyncResult* result, gpointer page) {
  on_delivered(view, result, nullptr);
  Outbox& box = outbox_of(WEBKIT_WEB_VIEW(view));
  if (GPOINTER_TO_UINT(page) != box.page) return;
  box.in_page.reset();
  send_waiting(box);
}

void send_waiting(Outbox& box) {
  while (!box.in_page && !box.waiting.empty()) {
    Delivery next = std::move(box.waiting.front());
    box.waiting.pop_front();
    if (!shows_own_origin(box.view)) continue;
    box.in_page = next.name;
    call_delivery(box.view, next.kind.c_str(), next.name, next.json, on_waiting_delivered,
                  GUINT_TO_POINTER(box.page));
  }
}

// Whether an answer to call `id` must wait behind that call's parts.
bool behind_parts(const Outbox& box, const std::string& id) {
  if (box.in_page == id) return true;
  for (const Delivery& waiting : box.waiting) {
    if (waiting.name == id) return true;
  }
  return false;
}

// What waits was meant for the page that has gone; its run in that page is not waited on.
void on_outbox_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  Outbox& box = outbox_of(view);
  box.page += 1;
  box.waiting.clear();
  box.in_page.reset();
}

Outbox& outbox_of(WebKitWebView* view) {
  auto* box = static_cast<Outbox*>(g_object_get_data(G_OBJECT(view), "tessuro-outbox"));
  if (box != nullptr) return *box;
  box = new Outbox();
  box->view = view;
  g_object_set_data_full(
      G_OBJECT(view), "tessuro-outbox", box, +[](gpointer data) {
        auto* gone = static_cast<Outbox*>(data);
        if (gone->source != 0) g_source_remove(gone->source);
        delete gone;
      });
  g_signal_connect(view, "load-changed", G_CALLBACK(on_outbox_load_changed), nullptr);
  return *box;
}

}  // namespace

void deliver_to_page(WebKitWebView* view, const char* kind, const std::string& name,
                     const std::string& json) {
  if (view == nullptr) return;
  Outbox& box = outbox_of(view);
  if (std::string_view(kind) == "event") {
    box.events.emplace_back(name, json);
    if (box.events.size() >= kEventsPerCall) {
      send_events(box);
    } else if (box.source == 0) {
      // Soon, at the events' own priority, so the events posted meanwhile go along; never
      // sooner than the spacing after the last send.
      const gint64 wait = box.sent_at + kEventSpacingUs - g_get_monotonic_time();
      box.source =
          g_timeout_add(wait > 1000 ? static_cast<guint>(wait / 1000) : 1, send_events_later, &box);
    }
    return;
  }
  send_events(box);
  if (!shows_own_origin(view)) return;
  const std::string_view what(kind);
  if (what == "part" || (what == "answer" && behind_parts(box, name))) {
    box.waiting.push_back({kind, name, json});
    send_waiting(box);
    return;
  }
  call_delivery(view, kind, name, json);
}

}  // namespace tessuro::shell
