/*
 * Drives the drag-and-drop state machine drop_step with input sequences, checks which page events
 * it emits, and checks how paths_from_uris turns dropped URIs into local paths. drop_step takes a
 * DropState and an input and returns the next state, an optional page event, and flags to schedule
 * or cancel the deferred leave and to request the dropped data. The run helper acts as the main
 * loop: it tracks whether a leave idle is pending, so a LeaveIdle input takes effect only when one
 * is.
 */
#include "drop_tracker.hpp"

#include <glib.h>
#include <gtest/gtest.h>

namespace tessuro::shell {
namespace {

using In = DropInput;

// Feeds a sequence of inputs and records the page events, with the idle callback run only
// where the sequence says so (GTK runs it once the main loop is idle).
std::vector<std::string> run(const std::vector<In>& inputs, DropState* final_state = nullptr) {
  DropState state;
  bool leave_scheduled = false;
  std::vector<std::string> events;
  for (In input : inputs) {
    if (input == In::LeaveIdle && !leave_scheduled) continue;  // a cancelled idle never runs
    const DropStep step = drop_step(state, input);
    state = step.next;
    // Cancel is applied before schedule, so a step that sets both leaves a leave pending.
    if (step.cancel_leave) leave_scheduled = false;
    if (step.schedule_leave) leave_scheduled = true;
    // The idle runs once, so after it nothing is pending, whatever the step returned.
    if (input == In::LeaveIdle) leave_scheduled = false;
    if (step.page_event) events.push_back(*step.page_event);
  }
  if (final_state) *final_state = state;
  return events;
}

TEST(DropTracker, sequences_give_the_page_events_the_page_expects) {
  struct Case {
    const char* name;
    std::vector<In> inputs;
    std::vector<std::string> events;
  };
  // GTK sends leave just before a drop, which is why leave is deferred to an idle: reported at
  // once, the first case would tell the page the drag had left. Going out and back in before the
  // idle runs yields no leave in between.
  const Case cases[] = {
      {"drag over and drop (GTK sends leave right before the drop)",
       {In::Motion, In::Motion, In::Leave, In::Drop, In::LeaveIdle, In::Data},
       {"enter", "over", "drop"}},
      {"drop with the leave's idle never reached",
       {In::Motion, In::Leave, In::Drop, In::Data},
       {"enter", "drop"}},
      {"drag in and out without dropping",
       {In::Motion, In::Motion, In::Leave, In::LeaveIdle},
       {"enter", "over", "leave"}},
      {"out and back in within one main-loop turn stays one drag",
       {In::Motion, In::Leave, In::Motion, In::LeaveIdle, In::Leave, In::LeaveIdle},
       {"enter", "over", "leave"}},
      {"a second drag after a drop starts with enter again",
       {In::Motion, In::Leave, In::Drop, In::Data, In::Motion, In::Leave, In::LeaveIdle},
       {"enter", "drop", "enter", "leave"}},
      {"a leave without a drag is nothing", {In::Leave, In::LeaveIdle}, {}},
      {"data nobody asked for is not a drop", {In::Motion, In::Data}, {"enter"}},
      {"motion while the dropped data is on its way is ignored",
       {In::Motion, In::Drop, In::Motion, In::Data},
       {"enter", "drop"}},
  };
  for (const Case& c : cases) {
    DropState end;
    EXPECT_EQ(run(c.inputs, &end), c.events) << c.name;
  }
}

// Steps one input at a time to check the flags the caller must act on: leave only schedules, drop
// cancels that leave and asks for the data, and the drop event comes only when the data arrives,
// with the state then outside.
TEST(DropTracker, a_drop_asks_for_the_data_and_cancels_the_pending_leave) {
  DropState state;
  state = drop_step(state, In::Motion).next;
  DropStep leave = drop_step(state, In::Leave);
  EXPECT_TRUE(leave.schedule_leave);
  EXPECT_FALSE(leave.page_event);
  DropStep drop = drop_step(leave.next, In::Drop);
  EXPECT_TRUE(drop.cancel_leave);
  EXPECT_TRUE(drop.request_data);
  DropStep data = drop_step(drop.next, In::Data);
  EXPECT_EQ(data.page_event, "drop");
  EXPECT_FALSE(data.next.inside);
}

TEST(DropTracker, uris_become_absolute_local_paths) {
  // Percent escapes are decoded. The https URI, the relative file URI and the empty string give
  // nothing, and a trailing slash on a folder is kept.
  EXPECT_EQ(
      paths_from_uris({"file:///tmp/a%20b.mp4", "file:///tmp/%E6%98%A0%E7%94%BB.mkv",
                       "https://example.com/x.mp4", "file:relative", "", "file:///folder/"}),
      (std::vector<std::string>{"/tmp/a b.mp4", "/tmp/\xE6\x98\xA0\xE7\x94\xBB.mkv", "/folder/"}));
}

TEST(DropTracker, file_uris_of_other_hosts_are_skipped) {
  // A URI naming this machine's own host name must be accepted, just like localhost in either case
  // or an empty host.
  const std::string own = std::string("file://") + g_get_host_name() + "/own/c.mp4";
  EXPECT_EQ(paths_from_uris({"file://otherhost/srv/a.mp4", "file://localhost/here/b.mp4",
                             "file://LOCALHOST/here/B.mp4", own, "file://other.example/x"}),
            (std::vector<std::string>{"/here/b.mp4", "/here/B.mp4", "/own/c.mp4"}));
}

// Nothing of such a URI stays behind either, the host it names included: the asan build checks
// this one for leaks.
TEST(DropTracker, uris_whose_paths_do_not_unescape_are_skipped) {
  // An escaped slash or an escaped NUL byte cannot become a usable path, whatever the host, so
  // only the plain last URI survives.
  EXPECT_EQ(paths_from_uris({"file://otherhost/a%2Fb.mp4", "file://localhost/a%00b.mp4",
                             "file:///c%2F.mp4", "file:///here/d.mp4"}),
            (std::vector<std::string>{"/here/d.mp4"}));
}

}  // namespace
}  // namespace tessuro::shell
