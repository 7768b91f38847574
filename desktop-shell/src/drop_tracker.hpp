#pragma once
// File drops on the window, as a pure state machine: the GTK signal handlers feed it what GTK
// reports and do what it answers. GTK 3 sends drag-leave right before drag-drop, so a leave
// only becomes "leave" on the page when no drop follows in the same main-loop turn.

#include <optional>
#include <string>
#include <vector>

namespace tessuro::shell {

enum class DropInput {
  Motion,     // drag-motion
  Leave,      // drag-leave
  LeaveIdle,  // the idle callback scheduled by a Leave ran
  Drop,       // drag-drop
  Data,       // drag-data-received with the dropped paths
};

struct DropState {
  bool inside = false;         // a drag is over the window
  bool leave_pending = false;  // a Leave waits for its idle callback
  bool awaiting_data = false;  // dropped; the data was asked for
};

struct DropStep {
  DropState next;
  std::optional<std::string> page_event;  // "enter", "over", "drop" or "leave"
  bool schedule_leave = false;            // add the idle callback
  bool cancel_leave = false;              // remove the idle callback
  bool request_data = false;              // ask for text/uri-list
};

DropStep drop_step(const DropState& state, DropInput input);

// Absolute local paths of a text/uri-list as the page gets them (a name that is not UTF-8 as
// its page text, raw_names.hpp); URIs that name no local file are skipped.
std::vector<std::string> paths_from_uris(const std::vector<std::string>& uris);

}  // namespace tessuro::shell
