#include "drop_tracker.hpp"

#include <glib.h>

#include "raw_names.hpp"

namespace tessuro::shell {

namespace {

// file:///p, file://localhost/p and a file URI naming this machine are local files; any other
// host's /p is not the /p here.
bool is_local_host(const gchar* host) {
  if (host == nullptr || *host == '\0') return true;
  return g_ascii_strcasecmp(host, "localhost") == 0 ||
         g_ascii_strcasecmp(host, g_get_host_name()) == 0;
}

}  // namespace

DropStep drop_step(const DropState& state, DropInput input) {
  DropStep step;
  step.next = state;
  switch (input) {
    case DropInput::Motion:
      if (state.awaiting_data) break;  // motion after the drop belongs to nothing
      step.page_event = state.inside ? "over" : "enter";
      step.cancel_leave = state.leave_pending;
      step.next.inside = true;
      step.next.leave_pending = false;
      break;
    case DropInput::Leave:
      if (!state.inside || state.leave_pending) break;
      step.schedule_leave = true;
      step.next.leave_pending = true;
      break;
    case DropInput::LeaveIdle:
      if (!state.leave_pending) break;
      step.page_event = "leave";
      step.next = DropState{};
      break;
    case DropInput::Drop:
      step.cancel_leave = state.leave_pending;
      step.request_data = true;
      step.next.inside = true;
      step.next.leave_pending = false;
      step.next.awaiting_data = true;
      break;
    case DropInput::Data:
      if (!state.awaiting_data) break;  // data nobody asked for: not a drop
      step.page_event = "drop";
      step.next = DropState{};
      break;
  }
  return step;
}

std::vector<std::string> paths_from_uris(const std::vector<std::string>& uris) {
  std::vector<std::string> paths;
  for (const std::string& uri : uris) {
    gchar* host = nullptr;
    // Also on a failure the host may be set: a path that does not unescape comes after it.
    gchar* path = g_filename_from_uri(uri.c_str(), &host, nullptr);
    if (path != nullptr && g_path_is_absolute(path) && is_local_host(host)) {
      paths.emplace_back(path);
    }
    g_free(host);
    g_free(path);
  }
  return page_texts_for_paths(paths);
}

}  // namespace tessuro::shell
