"""A row that has just appeared answers a press at once: while a large library fills the list,
real pointer presses on the row that the last slice made."""

import os
import time
from urllib.parse import unquote

from harness import HERE, PYTHON, main, wait_for
from page_fixtures import seed_library
from row_case import RowCase

ITEMS = 8000

# After each batch of rows (one observer callback per slice) the list is scrolled to its end, so
# that the newest row sits at the bottom of the view and the spot pressed always shows a row of
# the last slice, before any frame drew it there; a held press stops that, so its release meets
# the same row. The spot is measured once, a frame after the first scroll to the end. Each row notes the slice
# that made it; each press notes the slice it came in, what it hit and the frames since.
WATCH = """
const queue = document.getElementById('queue');
const view = document.getElementById('main');
const rows = queue.getElementsByClassName('row');
window.fill = {slice: 0, frames: 0, held: false, presses: [], clicks: []};
const made = new WeakMap(); // row -> [slice, frames drawn when it was made]
const pin = () => {
  view.scrollTop = view.scrollHeight;
};
new MutationObserver((records) => {
  fill.slice += 1;
  for (const record of records) for (const node of record.addedNodes) if (!made.has(node)) made.set(node, [fill.slice, fill.frames]);
  if (!fill.held) pin();
}).observe(queue, {childList: true, subtree: true});
const frame = () => { fill.frames += 1; requestAnimationFrame(frame); };
requestAnimationFrame(frame);
const hit = (event) => {
  const row = event.target.closest('#queue .row');
  const [slice, frames] = row ? made.get(row) ?? [null, null] : [null, null];
  return {title: row?.querySelector('.row-title').textContent ?? null,
          onButton: event.target.closest('button[data-command]') !== null,
          rowSlice: slice, slice: fill.slice, framesSince: frames === null ? null : fill.frames - frames,
          rows: rows.length};
};
document.addEventListener('mousedown', (event) => { fill.held = true; fill.presses.push(hit(event)); }, true);
document.addEventListener('click', (event) => { fill.clicks.push(hit(event)); }, true);
document.addEventListener('mouseup', () => { fill.held = false; }, true);
pin();
await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
const r = view.getBoundingClientRect();
const row = queue.lastElementChild.lastElementChild;
const button = row.querySelector('button[data-command]').getBoundingClientRect();
const box = row.getBoundingClientRect();
// The middle of the newest row's button, once the row sits at the view's bottom.
return [Math.round(button.left + button.width / 2), Math.round(r.bottom - (box.bottom - button.top) + button.height / 2)];"""


class FillPressTests(RowCase):
    def test_a_row_made_by_the_last_slice_answers_a_press_at_once(self):
        server = self.spawn([PYTHON, os.path.join(HERE, "fake_desktop.py"), "file-manager", self.record])
        self.assertEqual(server.stdout.readline().strip(), "ready")
        now = int(time.time())
        videos = seed_library(self.home, [(f"episode {i:04}.mp4", "60", now - 60 * i) for i in range(ITEMS)])
        self.launch(drawn=False, ELEVENLABS_API_KEY="k", XAI_API_KEY="k")
        wait_for(lambda: self.js("return document.querySelector('#queue .row') !== null"), 60,
                 what="the first rows")
        spot = self.driver.execute_async(WATCH)
        self.assertTrue(spot["ok"], spot)
        x, y = spot["value"]
        pressed = 0
        while pressed < 5 and self.js("return document.querySelectorAll('#queue .row').length") < ITEMS:
            self.driver.request("POST", self.driver.s("/actions"), {"actions": [
                {"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"}, "actions": [
                    {"type": "pointerMove", "origin": "viewport", "x": x, "y": y},
                    {"type": "pointerDown", "button": 0},
                    {"type": "pointerUp", "button": 0}]}]})
            self.driver.request("DELETE", self.driver.s("/actions"))
            press, click = wait_for(lambda: self.js(
                "return window.fill.clicks.length > arguments[0] &&"
                " [window.fill.presses.at(-1), window.fill.clicks.at(-1)]", pressed), 15,
                what=f"press {pressed + 1} to be seen")
            pressed += 1
            if press["rows"] >= ITEMS:
                break  # the list was complete before this press: not a row of a slice in the fill
            with self.subTest(press=pressed):
                # It met the button of a row that the slice just before it made, and the click
                # went to that button: a row that has just appeared is hit-testable.
                self.assertTrue(press["onButton"], press)
                self.assertEqual(press["rowSlice"], press["slice"], press)
                self.assertTrue(click["onButton"], click)
                self.assertEqual(click["title"], press["title"], (press, click))
                # And the command it carries was run for that row.
                srt = os.path.join(videos, press["title"][:-4] + ".srt")
                wait_for(lambda: any(unquote(uri) == "file://" + srt for entry in self.recorded()
                                     for uri in entry.get("ShowItems", [])), 15,
                         what=f"press {pressed} to reach the file manager")
        self.assertGreaterEqual(pressed, 3, "the list was complete before three presses: make the library larger")
        # For the log: each press's slice, the frames drawn since its row was made, the rows then.
        presses = self.js("return window.fill.presses")
        print(f"presses: {[(p['slice'], p['framesSince'], p['rows']) for p in presses]}")

    def test_a_long_list_scrolled_to_either_end_by_keys_shows_its_rows_there_and_they_answer(self):
        """The rows far from the view have no boxes; a real key press that scrolls there finds
        them drawn, in order, and a press on the last one reaches its command."""
        server = self.spawn([PYTHON, os.path.join(HERE, "fake_desktop.py"), "file-manager", self.record])
        self.assertEqual(server.stdout.readline().strip(), "ready")
        now = int(time.time())
        items = 10000
        videos = seed_library(self.home, [(f"episode {i:05}.mp4", "60", now - 60 * i) for i in range(items)])
        self.launch(ELEVENLABS_API_KEY="k", XAI_API_KEY="k")
        self.assertEqual(self.js("return document.querySelectorAll('#queue .row').length"), items)
        # The row under a spot near the view's bottom and near its top, and how many rows have boxes.
        seen = """
            const view = document.getElementById('main').getBoundingClientRect();
            const title = (y) => document.elementFromPoint(view.left + view.width / 2, y)
              ?.closest('#queue .row')?.querySelector('.row-title').textContent ?? null;
            return {top: title(view.top + 8), bottom: title(view.bottom - 8),
                    laidOut: [...document.querySelectorAll('#queue .row')].filter(r => r.offsetHeight).length};"""
        # A press in the list (on a row's text, which does nothing) gives the keys to the list.
        self.pointer(self.element("return document.querySelector('#queue .row .row-detail')"))
        for width, height in ((760, 560), (520, 420)):
            with self.subTest(size=f"{width}x{height}"):
                self.resize(width, height)
                self.press("\ue010")  # End
                wait_for(lambda: self.js(seen)["bottom"] == f"episode {items - 1:05}.mp4", 15,
                         what="the last row at the view's bottom")
                self.driver.screenshot(f"page-list-{items}-end-{width}x{height}.png")
                shown = self.js(seen)
                self.assertLess(shown["laidOut"], 1000, shown)
                self.press("\ue011")  # Home
                wait_for(lambda: self.js(seen)["top"] == "episode 00000.mp4", 15,
                         what="the first row at the view's top")
                self.driver.screenshot(f"page-list-{items}-top-{width}x{height}.png")
        self.resize(760, 560)
        self.press("\ue010")
        wait_for(lambda: self.js(seen)["bottom"] == f"episode {items - 1:05}.mp4", 15,
                 what="the last row at the view's bottom")
        last = self.js(ROW_BUTTON, f"episode {items - 1:05}.mp4")
        self.pointer(last)
        srt = os.path.join(videos, f"episode {items - 1:05}.srt")
        wait_for(lambda: any(unquote(uri) == "file://" + srt for entry in self.recorded()
                             for uri in entry.get("ShowItems", [])), 15,
                 what="the last row's press to reach the file manager")


# The "Show in folder" button of the row with the given title.
ROW_BUTTON = """
const row = [...document.querySelectorAll('#queue .row')]
  .find((r) => r.querySelector('.row-title').textContent === arguments[0]);
return row.querySelector('button[data-command]');"""


if __name__ == "__main__":
    main()
