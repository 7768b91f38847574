"""Answers to the page's calls: large ones close together (a library of a thousand or two
items, its list asked for again and again, many at once, and by the page itself on a burst of
events), and late ones to a page that has been loaded again since."""

import time

from bridge_case import BridgeCase
from harness import BRIDGE, ShellCase, command_answer, main, send_command, wait_for
from page_fixtures import seed_library

# Each call's outcome as [ok, number of items or the error text].
ASK = BRIDGE + """
const [count, together] = args;
const one = () => bridge.invokeCommand('subtitles').then(
    (items) => [true, items.length], (error) => [false, String(error)]);
const outcomes = [];
if (together) {
  outcomes.push(...await Promise.all(Array.from({length: count}, one)));
} else {
  for (let i = 0; i < count; ++i) outcomes.push(await one());
}
return outcomes;
"""

# Watches the page's calls as bridge.js writes and keeps them: each request's id and command,
# and the bridge's own map of calls still waiting for their answers.
WATCH_CALLS = """
window.__asked = [];
const write = JSON.stringify;
JSON.stringify = function (value, ...rest) {
  if (value && value.op === 'invoke' && typeof value.id === 'string') {
    window.__asked.push([value.id, value.name]);
  }
  return write.call(this, value, ...rest);
};
const set = Map.prototype.set;
Map.prototype.set = function (key, value) {
  if (value && typeof value.resolve === 'function' && typeof value.reject === 'function') {
    window.__waiting = this;
  }
  return set.call(this, key, value);
};"""

# The calls seen by WATCH_CALLS that have had no answer yet; null before the bridge's map is seen.
UNANSWERED = """
const waiting = window.__waiting;
return waiting ? window.__asked.filter(([id]) => waiting.has(id)) : null;"""

# The page's own modules, as its list is drawn from them.
FORGET_ROWS = """
const { state } = await import('/state.js');
const { renderQueue } = await import('/rows.js');
state.subtitles = [];
renderQueue();"""

ROWS_DRAWN = "return document.querySelectorAll('#queue .row').length"


class LargeAnswerTests(ShellCase):
    def start_with_library(self, items):
        now = int(time.time())
        seed_library(self.home, [(f"film {i:04}.mp4", "95", now - i) for i in range(items)])
        self.seeded = items
        if getattr(self, "driver", None) is not None:
            self.driver.quit()
        self.driver = self.start_driver()
        self.pid = self.driver.app_pid()
        self.assertIsNotNone(self.pid)

    def ask(self, count, together):
        result = self.driver.execute_async(ASK, count, together, timeout=400)
        self.assertEqual(result, {"ok": True, "value": [[True, self.seeded]] * count})
        self.assertEqual(self.driver.app_pid(), self.pid, "the program ended")

    def test_large_answers_one_after_another_and_all_at_once(self):
        # (items in the library, calls, sent together rather than each after the last answer)
        for items, count, together in [(2000, 40, False), (2000, 100, True)]:
            with self.subTest(items=items, count=count, together=together):
                self.start_with_library(items)
                self.ask(count, together)

    def test_a_burst_of_library_changes_each_asking_for_the_list(self):
        self.start_with_library(1000)
        wait_for(lambda: self.driver.execute(ROWS_DRAWN) == self.seeded, 60,
                 what="the first list's rows")
        self.driver.execute(WATCH_CALLS)
        # The rows go, so that only an answer to one of the page's calls draws them again.
        self.driver.execute_async(FORGET_ROWS)
        self.assertEqual(self.driver.execute(ROWS_DRAWN), 0)
        # The page's own handler asks for the list on each of the ten events.
        changes = self.driver.execute_async(
            BRIDGE + "return await bridge.invokeCommand('automation_probe', arguments[0]);",
            {"action": "library_changes", "count": 10})
        self.assertEqual(changes, {"ok": True, "value": None})
        # Asked after the page's ten, on the same line of file commands: answered after them.
        self.ask(1, False)
        # Each of the page's own ten calls was answered, and the rows were drawn again.
        asked = self.driver.execute("return window.__asked")
        self.assertEqual([name for _, name in asked].count("subtitles"), 11, asked)
        wait_for(lambda: self.driver.execute(UNANSWERED) == [], 30,
                 what="an answer to each of the page's calls")
        wait_for(lambda: self.driver.execute(ROWS_DRAWN) == self.seeded, 30,
                 what="the rows drawn from the answers")


class LateAnswerTests(BridgeCase):
    def test_answers_to_the_page_before_a_reload_reach_no_call_of_the_new_page(self):
        calls = 20
        for i in range(calls):
            send_command(self.driver, f"old {i}", "automation_probe",
                         {"action": "answer_later", "ms": 3000, "value": "to the old page"})
        self.driver.request("POST", self.driver.s("/refresh"), {})
        wait_for(lambda: self.driver.execute("return document.readyState") == "complete", 60,
                 what="the page to load again")
        # Still waiting when the old page's answers come.
        for i in range(calls):
            send_command(self.driver, f"new {i}", "automation_probe",
                         {"action": "answer_later", "ms": 6000, "value": "to the new page"})
        outcomes = [command_answer(self.driver, f"new {i}") for i in range(calls)]
        self.assertEqual([(o["ok"], o.get("value")) for o in outcomes],
                         [(True, "to the new page")] * calls)


if __name__ == "__main__":
    main()
