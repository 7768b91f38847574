"""A drop of thousands of videos in the real window: every job gets its row, in the engine's
order, a row is updated in place, a press on a row made during the drop is answered, and a job
queued while the page takes in a `jobs` answer of thousands goes after them."""

import os
import subprocess
import threading

from harness import BRIDGE, WebDriverError, main, wait_for
from page_case import PageCase
from page_fixtures import write_settings
from stand_ins import speech_to_text

COUNT = 3000

TITLES = "return [...document.querySelectorAll('#queue .row-title')].map(t => t.textContent)"

# Run at the start of each document (TESSURO_E2E_PAGE_WATCH): what the document's rows are made
# from and what their making touches. `window.rowWork` counts the copies of a row node (and
# those of a node with a job's bar), the attribute reads and writes, and the searches by
# selector for a single node.
WATCH_ROW_WORK = """(() => {
  const w = window.rowWork = {copies: 0, barCopies: 0, attributes: 0, searches: 0};
  const search = Element.prototype.querySelector;
  Element.prototype.querySelector = function (...args) { w.searches += 1; return search.apply(this, args); };
  const clone = Node.prototype.cloneNode;
  Node.prototype.cloneNode = function (deep) {
    if (this instanceof Element && this.classList.contains('row')) {
      w.copies += 1;
      if (search.call(this, '.stages')) w.barCopies += 1;
    }
    return clone.call(this, deep);
  };
  for (const name of ['getAttribute', 'setAttribute', 'hasAttribute', 'removeAttribute']) {
    const call = Element.prototype[name];
    Element.prototype[name] = function (...args) { w.attributes += 1; return call.apply(this, args); };
  }
})();"""

# Sends a command without waiting for its answer (the page goes on drawing meanwhile).
SEND = BRIDGE + "bridge.invokeCommand(arguments[0], arguments[1]); return true;"


class QueueRowsTests(PageCase):
    def across_load(self, script):
        """What `script` returns; None when the page unloaded while it ran."""
        try:
            return self.js(script)
        except WebDriverError as error:
            if "no such frame" not in str(error):
                raise
            return None

    def drop_folder(self):
        folder = os.path.join(self.tmp, "drop")
        os.mkdir(folder)
        # The first is a real clip, whose job works and then waits on the held service; the
        # others stay "Up next" behind it.
        subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=1:duration=3",
                        "-f", "lavfi", "-i", "sine=duration=3", "-c:v", "libx264", "-c:a", "aac", "-shortest",
                        os.path.join(folder, "video 00000.mp4")], check=True)
        for n in range(1, COUNT):
            open(os.path.join(folder, f"video {n:05}.mp4"), "wb").close()
        return folder

    def titles(self):
        return self.js(TITLES)

    def test_a_drop_of_thousands_draws_every_row_in_order(self):
        hold = threading.Event()
        self.addCleanup(hold.set)
        stt = speech_to_text(hold=hold)
        self.addCleanup(stt.close)
        write_settings(self.home, translate={"provider": "none"})
        folder = self.drop_folder()
        self.launch(ELEVENLABS_API_KEY="k", TESSURO_ELEVENLABS_BASE_URL=stt.url, TESSURO_E2E_PAGE_WATCH=WATCH_ROW_WORK)
        names = [f"video {n:05}.mp4" for n in range(COUNT)]

        # The drop as the window sends it; a row made while the others still come is pressed.
        self.assertTrue(self.js(SEND, "add", {"paths": [folder]}))
        pressed = "video 00002.mp4"
        button = wait_for(lambda: self.js(
            "const row = [...document.querySelectorAll('#queue .row')]"
            ".find(r => r.querySelector('.row-title').textContent === arguments[0]);"
            " return row ? row.querySelector('button[aria-label=\"Remove from queue\"]') : null", pressed),
            60, what="the pressed row")
        self.pointer(button)
        expected = [n for n in names if n != pressed]
        wait_for(lambda: self.titles() == expected, 120, interval=0.5, what="every row of the drop, in order")
        self.assertEqual([os.path.basename(j["videoPath"]) for j in self.command("jobs")], expected)

        # The working row is the same node through its changes.
        self.js("window.firstRow = document.querySelector('#queue .row')")
        wait_for(lambda: self.js("return document.querySelector('#queue .row-detail').textContent")
                 == "Transcribing…", 60, what="the first job to reach transcription")
        self.assertTrue(self.js("return document.querySelector('#queue .row') === window.firstRow"
                                " && window.firstRow.isConnected"))
        self.screenshots("queue-3000")

        # Loaded again, the page draws the jobs of its `jobs` answer over many slices; a video
        # queued meanwhile goes after them, not before the rows still to be made.
        late = self.video("late.mp4")
        self.js("window.__late = arguments[0]; setTimeout(() => location.reload(), 0)", late)
        wait_for(lambda: self.across_load("return window.__late === undefined"
                                          " && document.readyState === 'complete'"
                                          " && document.querySelectorAll('#queue .row').length > 0"),
                 60, interval=0.01, what="the first rows of the page loaded again")
        self.assertTrue(self.js(SEND, "add", {"paths": [late]}))
        expected.append("late.mp4")
        wait_for(lambda: self.titles() == expected, 120, interval=0.5,
                 what="the late job after the others")
        self.wait_drawn()
        self.assertEqual(self.titles(), expected)

        # The answer's first job is the working one, with its bar: no row was made from a copy of
        # it (each would take the bar away again), and what a row's making touches does not grow
        # with the rows before it: a few attributes, no search of the list's nodes.
        work = self.js("return window.rowWork")
        self.assertEqual(work["barCopies"], 0, work)
        self.assertGreaterEqual(work["copies"], COUNT - 1, work)
        self.assertLess(work["attributes"], 3 * COUNT, work)
        self.assertLess(work["searches"], 50, work)
        self.assertEqual(self.js("return document.querySelectorAll('#queue .row .stages').length"), 1)


if __name__ == "__main__":
    main()
