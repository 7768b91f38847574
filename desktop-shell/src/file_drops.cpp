/*
 * Connects the view's drag signals to drop_step's state machine and carries out each step it
 * returns: removing or adding the idle callback for a leave, asking for text/uri-list, and sending
 * "drop" deliveries to the page. Drags that offer no text/uri-list are left to WebKit untouched.
 * One heap Drops per view holds the state; a weak reference frees it, together with any pending
 * idle callback, when the view is finalized.
 */
#include "file_drops.hpp"

#include "bridge_messages.hpp"
#include "drop_tracker.hpp"
#include "web_view.hpp"

namespace tessuro::shell {

namespace {

struct Drops {
  WebKitWebView* view;
  DropState state;
  // The idle source id from g_idle_add, or 0 when none is pending, so a source is never removed
  // twice.
  guint leave_source = 0;
};

GdkAtom uri_list() {
  return gdk_atom_intern_static_string("text/uri-list");
}

bool offers_files(GdkDragContext* context) {
  for (GList* it = gdk_drag_context_list_targets(context); it != nullptr; it = it->next) {
    if (GDK_POINTER_TO_ATOM(it->data) == uri_list()) return true;
  }
  return false;
}

gboolean on_leave_idle(gpointer data);

// The state is stored before any side effect, and a pending leave is cancelled before a new one is
// scheduled. Only "drop" carries paths. Motion from a fresh state, for example, sends
// {"type":"enter"}.
void apply(Drops* drops, DropInput input, const std::vector<std::string>& paths = {}) {
  const DropStep step = drop_step(drops->state, input);
  drops->state = step.next;
  if (step.cancel_leave && drops->leave_source != 0) {
    g_source_remove(drops->leave_source);
    drops->leave_source = 0;
  }
  if (step.schedule_leave) drops->leave_source = g_idle_add(on_leave_idle, drops);
  if (step.page_event) {
    try {
      nlohmann::json payload = {{"type", *step.page_event}};
      if (*step.page_event == "drop") payload["paths"] = paths;
      deliver_to_page(drops->view, "drop", *step.page_event, to_json_text(payload));
    } catch (...) {
      // Not for the page then; GTK's drag goes on.
    }
  }
}

gboolean on_leave_idle(gpointer data) {
  auto* drops = static_cast<Drops*>(data);
  // Cleared first: returning G_SOURCE_REMOVE ends this source, so neither a cancel nor the weak
  // reference may remove its id again.
  drops->leave_source = 0;
  apply(drops, DropInput::LeaveIdle);
  return G_SOURCE_REMOVE;
}

gboolean on_motion(GtkWidget*, GdkDragContext* context, gint, gint, guint time, gpointer data) {
  if (!offers_files(context)) return FALSE;  // not a file drag: WebKit's own business
  apply(static_cast<Drops*>(data), DropInput::Motion);
  // Returning TRUE claims the drag, and the status tells the source that a drop here would be a
  // copy.
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  return TRUE;
}

void on_leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer data) {
  if (!offers_files(context)) return;
  apply(static_cast<Drops*>(data), DropInput::Leave);
  // Stopping the emission keeps WebKit's own handler from seeing the leave.
  g_signal_stop_emission_by_name(widget, "drag-leave");
}

gboolean on_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time,
                 gpointer data) {
  if (!offers_files(context)) return FALSE;
  auto* drops = static_cast<Drops*>(data);
  // drop_step is pure, so this step matches the one apply computes from the same state; it is read
  // here only for request_data.
  const DropStep step = drop_step(drops->state, DropInput::Drop);
  apply(drops, DropInput::Drop);
  if (step.request_data) gtk_drag_get_data(widget, context, uri_list(), time);
  return TRUE;
}

void on_data(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* selection,
             guint, guint time, gpointer data) {
  auto* drops = static_cast<Drops*>(data);
  // Data that no drop of ours asked for goes on to the default handlers.
  if (!drops->state.awaiting_data) return;
  std::vector<std::string> uris;
  if (gchar** list = gtk_selection_data_get_uris(selection)) {
    for (gchar** it = list; *it != nullptr; ++it) uris.emplace_back(*it);
    g_strfreev(list);
  }
  // paths_from_uris keeps only absolute local paths, so a drop of remote URIs reaches the page
  // with an empty list.
  apply(drops, DropInput::Data, paths_from_uris(uris));
  // Handled here: WebKit never sees the drop, so it never navigates to the file.
  gtk_drag_finish(context, TRUE, FALSE, time);
  g_signal_stop_emission_by_name(widget, "drag-data-received");
}

}  // namespace

void connect_file_drops(WebKitWebView* view) {
  // One Drops serves all four handlers. It lives until the view is finalized.
  auto* drops = new Drops{view, {}, 0};
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_motion), drops);
  g_signal_connect(view, "drag-leave", G_CALLBACK(on_leave), drops);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drop), drops);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_data), drops);
  g_object_weak_ref(
      G_OBJECT(view),
      +[](gpointer data, GObject*) {
        auto* d = static_cast<Drops*>(data);
        if (d->leave_source != 0) g_source_remove(d->leave_source);
        delete d;
      },
      drops);
}

}  // namespace tessuro::shell
