"""A long library list in the real window, which comes in parts: the rows it draws (in order,
complete, the same as one answer gives), the first rows before its last part, a redraw after a
library change that keeps the rows and a press on one, parts the page cannot read, and parts
meant for a page that has loaded again since."""

import os
import time

from harness import BRIDGE, main, wait_for
from page_case import PageCase
from page_fixtures import seed_library

# Run at the start of each document (TESSURO_E2E_PAGE_WATCH): each part and answer the shell
# delivers, as [kind, call id, rows in the list when it came], kept in window.deliveries.
WATCH_DELIVERIES = """(() => {
  window.deliveries = [];
  const rows = document.getElementsByClassName('row');
  const define = Object.defineProperty;
  Object.defineProperty = function (target, key, descriptor) {
    if (target === globalThis && key === '__tessuroDeliver') {
      const deliver = descriptor.value;
      descriptor = {...descriptor, value(kind, name, json) {
        if (kind === 'part' || kind === 'answer') window.deliveries.push([kind, name, rows.length]);
        return deliver(kind, name, json);
      }};
    }
    return define.call(this, target, key, descriptor);
  };
})();"""

# Run at the start of each document: once the first part is read, the page's main thread is
# held long enough for the shell to have made every part of the list, then a task of the page
# is queued (as a slice of rows is); window.partsBeforeTask is the parts the page had been given
# when that task ran.
WATCH_TASK_AFTER_FIRST_PART = """(() => {
  window.partsGiven = 0;
  window.partsBeforeTask = null;
  const define = Object.defineProperty;
  Object.defineProperty = function (target, key, descriptor) {
    if (target === globalThis && key === '__tessuroDeliver') {
      const deliver = descriptor.value;
      descriptor = {...descriptor, value(kind, name, json) {
        const result = deliver(kind, name, json);
        if (kind === 'part' && ++window.partsGiven === 1) {
          const until = performance.now() + 600;
          while (performance.now() < until);
          const channel = new MessageChannel();
          channel.port1.onmessage = () => { window.partsBeforeTask = window.partsGiven; };
          channel.port2.postMessage(null);
        }
        return result;
      }};
    }
    return define.call(this, target, key, descriptor);
  };
})();"""

# The library's list as one call gives it, and the rows' titles in the list's order.
LIST_AND_ROWS = BRIDGE + """
const list = await bridge.invokeCommand('subtitles');
return [list, [...document.querySelectorAll('#queue .row-title')].map((t) => t.textContent)];"""

# A list given through the probe in parts `ms` apart, taken in by the page's rows as the page
# takes the library's: the rows in the list as each part came, and the call's value.
PARTS_TO_ROWS = BRIDGE + """
const [parts, last, ms] = args;
const rows = await import('/rows.js');
const { state } = await import('/state.js');
const inList = document.getElementsByClassName('row');
const list = rows.takeLibrary();
const seen = [];
const value = await bridge.invokeCommand(
    'automation_probe', {action: 'answer_in_parts', ms, parts: parts.map((p) => JSON.stringify(p)),
                         value: JSON.stringify(last)},
    (items) => { seen.push(inList.length); list.add(items); });
state.subtitles = value;
list.end();
await rows.queueBuilt();
return {seen, value, titles: [...document.querySelectorAll('#queue .row-title')].map((t) => t.textContent)};"""

# A call through the probe whose answer comes in parts; its parts as onPart got them and its
# outcome.
PROBE_IN_PARTS = BRIDGE + """
const [parts, value] = args;
const got = [];
try {
  const whole = await bridge.invokeCommand(
      'automation_probe', {action: 'answer_in_parts', ms: 20, parts, value}, (items) => got.push(items));
  return {got, ok: true, value: whole};
} catch (error) {
  return {got, ok: false, error: String(error)};
}"""

# Marks every row node, and records the row each press lands on.
MARK_ROWS = """
window.pressedRows = [];
[...document.querySelectorAll('#queue .row')].forEach((node, i) => { node.mark = i; });
document.addEventListener('mousedown', (event) => {
  const row = event.target.closest('#queue .row');
  window.pressedRows.push(row ? row.mark : null);
}, true);
return true;"""

ROW_MARKS = """
return [...document.querySelectorAll('#queue .row')].map((node) => [node.mark ?? null,
    node.querySelector('.row-title').textContent]);"""


def item(name, created_at, path="/v"):
    return {"id": name, "videoPath": f"{path}/{name}.mp4", "srtPath": f"{path}/{name}.srt",
            "createdAt": created_at, "durationSecs": 60}


class PartsCase(PageCase):
    def page_call(self, script, *args, timeout=60):
        result = self.driver.execute_async(script, *args, timeout=timeout)
        self.assertTrue(result["ok"], result)
        return result["value"]


class LibraryPartsTests(PartsCase):
    def seed_many(self, count, gone_every=0):
        """`count` items, newest first; every `gone_every`th subtitle file deleted. Gives the
        titles the list must show."""
        now = int(time.time())
        names = [f"episode {i:05}.mp4" for i in range(count)]
        videos = seed_library(self.home, [(name, "60", now - 60 * i) for i, name in enumerate(names)])
        if gone_every:
            for name in names[::gone_every]:
                os.remove(os.path.join(videos, name[:-4] + ".srt"))
            names = [name for i, name in enumerate(names) if i % gone_every]
        return names

    def subtitles_deliveries(self, kinds=("part", "answer")):
        """The deliveries of the page's own `subtitles` call at its start: those of the call
        that got parts, up to its answer."""
        deliveries = self.js("return window.deliveries")
        ids = {name for kind, name, _ in deliveries if kind == "part"}
        self.assertEqual(len(ids), 1, f"not one call got parts: {deliveries}")
        return [d for d in deliveries if d[1] in ids and d[0] in kinds]

    def test_a_long_list_comes_in_parts_and_its_rows_are_the_one_list_in_order(self):
        names = self.seed_many(6000, gone_every=7)
        self.launch(TESSURO_E2E_PAGE_WATCH=WATCH_DELIVERIES, ELEVENLABS_API_KEY="k", XAI_API_KEY="k")
        delivered = self.subtitles_deliveries()
        self.assertGreater(len(delivered), 2, "the list came in one piece")
        self.assertEqual(delivered[-1][0], "answer")
        # Every row, in the library's order, and the list the same as a call gives it whole.
        listed, titles = self.page_call(LIST_AND_ROWS)
        self.assertEqual(titles, names)
        self.assertEqual([os.path.basename(entry["videoPath"]) for entry in listed], names)
        self.assertEqual(self.js("return document.getElementById('empty').hidden"), True)

    def test_the_pages_own_tasks_do_not_wait_behind_the_lists_parts(self):
        names = self.seed_many(12000)
        self.launch(TESSURO_E2E_PAGE_WATCH=WATCH_TASK_AFTER_FIRST_PART, ELEVENLABS_API_KEY="k", XAI_API_KEY="k")
        wait_for(lambda: self.js("return window.partsBeforeTask") is not None, 60,
                 what="the task queued after the first part")
        self.page_call("await (await import('/rows.js')).queueBuilt(); return true;")
        self.assertEqual(len(self.rows()), len(names))
        given = self.js("return window.partsGiven")
        self.assertGreater(given, 10, "the list came in too few parts to tell")
        # The next part is sent once the page has run the one before, so a task the page queued
        # meanwhile waits for a part or two, not for every part sent while it was busy.
        self.assertLessEqual(self.js("return window.partsBeforeTask"), 4,
                             f"the page's task waited behind the list's parts ({given} in all)")

    def test_rows_come_as_the_parts_come_and_a_second_list_keeps_them(self):
        self.launch(ELEVENLABS_API_KEY="k", XAI_API_KEY="k")
        self.assertEqual(self.rows(), [])
        first = [[item(f"a{i:03}", 900 - i) for i in range(40)], [item(f"b{i:03}", 800 - i) for i in range(40)]]
        last = [item("c", 1)]
        result = self.page_call(PARTS_TO_ROWS, first, last, 700, timeout=60)
        # Each part's rows are in the list before the next part comes.
        self.assertEqual(result["seen"], [0, 40, 80])
        whole = first[0] + first[1] + last
        self.assertEqual(result["value"], whole)
        self.assertEqual(result["titles"], [entry["id"] + ".mp4" for entry in whole])

        # A second list: one item gone from the middle, one new at the top, one moved up from
        # the end, a record given twice (one row): the kept rows stay the same nodes.
        self.js(MARK_ROWS)
        marks = {title: mark for mark, title in self.js(ROW_MARKS)}
        again = [item("new", 1000), item("c", 1)] + [e for e in whole[:-1] if e["id"] != "a020"]
        again.insert(30, item("b005", 795))
        parts = [again[:25], again[25:60]]
        result = self.page_call(PARTS_TO_ROWS, parts, again[60:], 50, timeout=60)
        # The first of the two records is the one a row shows.
        kept = list(dict.fromkeys(e["id"] + ".mp4" for e in again))
        self.assertEqual(kept.index("b005.mp4"), 30)
        self.assertEqual(result["titles"], kept)
        rows = self.js(ROW_MARKS)
        self.assertEqual([title for _, title in rows], kept)
        for mark, title in rows:
            self.assertEqual(mark, marks.get(title), f"{title}: not the same row node")

    def test_a_redraw_after_a_library_change_keeps_the_rows_and_a_press_on_one(self):
        names = self.seed_many(6000)
        self.launch(TESSURO_E2E_PAGE_WATCH=WATCH_DELIVERIES, ELEVENLABS_API_KEY="k", XAI_API_KEY="k")
        self.js(MARK_ROWS)
        listed, _ = self.page_call(LIST_AND_ROWS)
        ids = {os.path.basename(entry["videoPath"]): entry["id"] for entry in listed}
        before = len(self.js("return window.deliveries"))
        # Two items forgotten below the view, so no row under the pointer moves: each change
        # asks for the list.
        forgotten = (names[30], names[2500])
        for name in forgotten:
            self.command("forget", {"subtitleId": ids[name]})
        # A press on a row in view while the list is drawn again.
        pressed = self.element("return document.querySelectorAll('#queue .row')[3]")
        self.pointer(pressed)
        wait_for(lambda: self.js("return document.querySelectorAll('#queue .row').length") == len(names) - 2,
                 60, what="the forgotten rows to leave")
        self.page_call("await (await import('/rows.js')).queueBuilt(); return true;")
        kept = [name for name in names if name not in forgotten]
        rows = self.js(ROW_MARKS)
        self.assertEqual([title for _, title in rows], kept)
        self.assertEqual([mark for mark, _ in rows], [i for i, name in enumerate(names) if name in set(kept)],
                         "rows were made again, not kept")
        self.assertEqual(self.js("return window.pressedRows"), [self.js("return arguments[0].mark", pressed)])
        self.assertTrue(self.js("return arguments[0].isConnected", pressed))
        # The lists after the changes came in parts too.
        later = self.js("return window.deliveries")[before:]
        self.assertGreater(len([d for d in later if d[0] == "part"]), 2, later)


class PartsAtTheBridgeTests(PartsCase):
    def test_parts_the_page_cannot_read_fail_the_call(self):
        self.launch(ELEVENLABS_API_KEY="k", XAI_API_KEY="k")
        not_json = "The command gave an answer that is not JSON"
        unreadable = "Tessuro sent an answer the page could not read"
        # (parts, the answer's value, [what onPart got], the outcome)
        table = [
            (["[1,2]", "[3]"], "[4]", [[1, 2], [3], [4]], {"ok": True, "value": [1, 2, 3, 4]}),
            ([], "[1]", [[1]], {"ok": True, "value": [1]}),
            ([], '{"a":1}', [], {"ok": True, "value": {"a": 1}}),
            (["[]", '[{"b":2,"a":1}]'], "[]", [[], [{"b": 2, "a": 1}], []], {"ok": True, "value": [{"b": 2, "a": 1}]}),
            (["{}", "[1]"], "[2]", [], {"ok": False, "error": not_json}),
            (["[1]", "[2"], "[3]", [[1]], {"ok": False, "error": not_json}),
            (["[1]"], "5", [[1]], {"ok": False, "error": unreadable}),
        ]
        for parts, value, got, outcome in table:
            with self.subTest(parts=parts, value=value):
                result = self.page_call(PROBE_IN_PARTS, parts, value)
                self.assertEqual(result, {"got": got, **outcome})

    def test_parts_meant_for_a_page_that_loaded_again_reach_nothing(self):
        self.launch(TESSURO_E2E_PAGE_WATCH=WATCH_DELIVERIES, ELEVENLABS_API_KEY="k", XAI_API_KEY="k")
        old = [f'["old {i}"]' for i in range(12)]
        self.page_call(BRIDGE + """
            window.oldParts = [];
            bridge.invokeCommand('automation_probe', {action: 'answer_in_parts', ms: 400, parts: args[0],
                                                      value: '["old end"]'}, (items) => window.oldParts.push(items));
            return true;""", old)
        wait_for(lambda: self.js("return window.oldParts.length") >= 2, 20, what="the old page's first parts")
        began = time.monotonic()
        self.driver.request("POST", self.driver.s("/refresh"), {})
        self.wait_drawn()
        new = ['["new 0"]', '["new 1"]']
        result = self.page_call(PROBE_IN_PARTS, new, '["new end"]')
        self.assertEqual(result, {"got": [["new 0"], ["new 1"], ["new end"]], "ok": True,
                                  "value": ["new 0", "new 1", "new end"]})
        # Until the old call's last part and answer have long been sent.
        time.sleep(max(0, 12 * 0.4 + 1.5 - (time.monotonic() - began)))
        deliveries = self.js("return window.deliveries")
        pages = {name.split(".")[0] for _, name, _ in deliveries}
        self.assertEqual(len(pages), 1, f"answers of another page came: {deliveries}")
        self.assertEqual([kind for kind, _, _ in deliveries].count("part"), 2, deliveries)


if __name__ == "__main__":
    main()
