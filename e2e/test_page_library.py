"""The library rows in the real window: read back with their times and hostile names, and
the row menu with its focus and Escape."""

import time

from harness import main, wait_for
from page_case import CHECK, PageCase
from page_fixtures import seed_library


# Run by the automation build at the start of the document (TESSURO_E2E_PAGE_WATCH): the list's
# length at each frame until the window is drawn, and the time its first row came.
WATCH_ROWS_FROM_THE_START = """(() => {
  window.watchBegan = [document.readyState, document.getElementById('queue') !== null];
  window.frameRows = [];
  window.firstRowAt = null;
  new MutationObserver(() => {
    const queue = document.getElementById('queue');
    if (window.firstRowAt === null && queue && queue.querySelector('.row')) window.firstRowAt = performance.now();
  }).observe(document, {childList: true, subtree: true});
  const frame = () => {
    window.frameRows.push(document.getElementById('queue')?.getElementsByClassName('row').length ?? 0);
    if (document.body?.dataset.drawn !== 'true') requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
})();"""


class LibraryTests(PageCase):
    HOSTILE = ["a<b>&c.mp4", "<img src=x onerror=alert(1)>.mp4"]

    def seed(self, at):
        """Four library items made 30 and 90 seconds before the second `at`, with the
        durations of the length table, then the two hostile names. A duration the page gets
        as null cannot be stored (the library keeps numbers only), so 0 stands in for it."""
        items = [("none.mp4", "0", at - 30), ("short.mp4", "59.4", at - 90),
                 ("half.mp4", "59.5", at - 30), ("hour.mp4", "3600", at - 90)]
        items += [(name, "12", at - 7200) for name in self.HOSTILE]
        # Newest first, as the library keeps them.
        return seed_library(self.home, sorted(items, key=lambda i: -i[2]))

    def test_library_rows_read_back(self):
        # The items are dated from a second `at` shortly after the start, so a slow start
        # (sanitizer builds) is tried again with more room.
        margin = 6
        while True:
            at = int(time.time()) + margin
            self.seed(at)
            self.launch(ELEVENLABS_API_KEY="k", XAI_API_KEY="k")
            if time.time() < at - 0.5 or margin > 100:
                break
            self.driver.quit()
            margin *= 3
        # The page reads the clock when it draws: draw it again early in the second `at`.
        wait_for(lambda: time.time() >= at + 0.05, 15, what="the chosen second")
        self.driver.request("POST", self.driver.s("/refresh"), {})
        self.wait_drawn()
        self.assertLess(time.time(), at + 1, "the page was drawn too late to check the edges")
        rows = {row["title"]: row for row in self.rows()}

        table = [
            ("none.mp4", "0s · just now"),
            ("half.mp4", "1m · just now"),
            ("short.mp4", "59s · 1 minute ago"),
            ("hour.mp4", "1h 0m · 1 minute ago"),
        ]
        for title, detail in table:
            with self.subTest(title):
                self.assertIn(title, rows)
                self.assertEqual(rows[title]["detail"], detail)
                self.assertEqual(rows[title]["tip"], title)
                self.assertEqual(rows[title]["icon"], CHECK + " ok")
                self.assertEqual(rows[title]["buttons"], ["Show in folder"])

        # Hostile names stay text: shown literally, nothing of them parsed as markup.
        for name in self.HOSTILE:
            with self.subTest(name):
                self.assertEqual(rows[name]["title"], name)
                self.assertEqual(rows[name]["detail"], "12s · 2 hours ago")
        self.assertEqual(self.js("return document.querySelectorAll('#queue img, #queue b').length"), 0)
        self.assertFalse(self.shown("empty"))
        self.screenshots("library")

    def test_row_menu_entries_focus_and_escape(self):
        self.seed(int(time.time()))
        self.launch(ELEVENLABS_API_KEY="k", XAI_API_KEY="k")
        row = self.element("return document.querySelector('#queue .row')")
        self.pointer(row, button=2)
        menu = wait_for(lambda: self.js("""
            const m = document.querySelector('.menu');
            return m && {entries: [...m.children].map(c => c.tagName === 'HR' ? '---' : c.textContent),
                         focused: document.activeElement.textContent};"""), 5, what="the row menu")
        self.assertEqual(menu["entries"], ["Show in folder", "Open subtitles", "Save a copy…", "---",
                                           "Remove from list"])
        self.assertEqual(menu["focused"], "Show in folder")
        self.driver.screenshot("page-menu-760x560.png")
        self.press("\ue00c")  # Escape
        wait_for(lambda: self.js("return document.querySelector('.menu') === null"), 5,
                 what="Escape to close the menu")

        # Near the bottom right corner, the menu ends 8 pixels inside the window.
        gaps = self.js("""
            const row = document.querySelector('#queue .row');
            row.dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, cancelable: true,
                                                             clientX: innerWidth - 2, clientY: innerHeight - 2}));
            const r = document.querySelector('.menu').getBoundingClientRect();
            return [innerWidth - r.right, innerHeight - r.bottom];""")
        self.assertEqual(gaps, [8, 8])
        # A press outside closes it.
        self.pointer(self.element("return document.querySelector('.brand')"))
        wait_for(lambda: self.js("return document.querySelector('.menu') === null"), 5,
                 what="a press outside to close the menu")

        # "Remove from list" forgets the item; the library change redraws the list.
        before = len(self.rows())
        self.pointer(row, button=2)
        entry = wait_for(lambda: self.element(
            "return [...document.querySelectorAll('.menu button')].pop()"), 5, what="the menu")
        self.pointer(entry)
        wait_for(lambda: len(self.rows()) == before - 1, 10, what="the item to leave the list")

    def test_a_large_library_is_drawn_after_the_first_frame_over_several_frames(self):
        now = int(time.time())
        names = [f"episode {i:04}.mp4" for i in range(1000)]
        seed_library(self.home, [(name, "60", now - 60 * i) for i, name in enumerate(names)])
        # Watched from the start of the document, before the page's scripts or anything of it
        # drawn: the rows each frame shows, and when the first row came.
        self.launch(drawn=False, TESSURO_E2E_PAGE_WATCH=WATCH_ROWS_FROM_THE_START,
                    ELEVENLABS_API_KEY="k", XAI_API_KEY="k")
        self.assertEqual(self.js("return window.watchBegan"), ["loading", False],
                         "the watch began after the page had begun (ready state, a list)")
        self.wait_drawn()
        # The window counts as drawn with every row, in the library's order.
        self.assertEqual([row["title"] for row in self.rows()], names)
        frames = self.js("return window.frameRows")
        self.assertTrue([n for n in frames if 0 < n < 1000],
                        f"no frame showed part of the rows: they were made in one go ({frames[:20]}…)")
        first_paint, first_row = self.js(
            "return [performance.getEntriesByName('first-contentful-paint')[0]?.startTime ?? null,"
            " window.firstRowAt]")
        self.assertIsNotNone(first_paint)
        self.assertIsNotNone(first_row)
        self.assertLessEqual(first_paint, first_row, "rows were made before the first paint")

if __name__ == "__main__":
    main()
