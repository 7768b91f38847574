"""A library row and the banners' links in the real window: what "Show in folder", a
double-click, "Get it" and "Get an account" reach on the desktop, and the minute's redraw."""

import os
import time

from harness import HERE, PYTHON, main, wait_for
from page_case import CHECK
from page_fixtures import seed_library
from row_case import ROW, RowCase
from stand_ins import release_feed


class LibraryRowTests(RowCase):
    def test_library_row_show_in_folder_double_click_and_the_minute_redraw(self):
        server = self.spawn([PYTHON, os.path.join(HERE, "fake_desktop.py"), "file-manager", self.record])
        self.assertEqual(server.stdout.readline().strip(), "ready")
        # Made 45 s ago: "just now" until the minute's redraw, then "2 minutes ago".
        videos = seed_library(self.home, [("film.mp4", "95", int(time.time()) - 45)])
        srt = os.path.join(videos, "film.srt")
        self.launch(ELEVENLABS_API_KEY="k", XAI_API_KEY="k")
        loaded = time.monotonic()
        self.assertEqual(self.rows(), [{"title": "film.mp4", "tip": "film.mp4", "detail": "1m · just now",
                                        "icon": CHECK + " ok", "bar": [], "buttons": ["Show in folder"]}])
        self.pointer(self.button("film.mp4", "Show in folder"))
        self.wait_recorded({"ShowItems": ["file://" + srt]}, "Show in folder to reach the file manager")
        self.pointer(self.element(ROW, "film.mp4"), clicks=2)
        self.wait_recorded({"opened": [srt]}, "the double-click to open the subtitles")
        # A single click opens nothing.
        count = len(self.recorded())
        self.pointer(self.element("return document.querySelector('#queue .row-detail')"))
        time.sleep(1)
        self.assertEqual(len(self.recorded()), count)

        # No event comes; the list is drawn again within the minute.
        wait_for(lambda: self.rows()[0]["detail"] == "1m · 2 minutes ago", 75, interval=0.5,
                 what="the minute's redraw")
        self.assertGreater(time.monotonic() - loaded, 10)


class SaveCopyTests(RowCase):
    def save_a_copy(self, title, path, replace):
        """The row menu's "Save a copy…", `path` typed into the dialog, and "Replace" pressed when
        `replace`, where the dialog must ask; elsewhere it must not."""
        self.pointer(self.element(ROW, title), button=2)
        entry = wait_for(lambda: self.js("return [...document.querySelectorAll('.menu button')]"
                                         ".find(b => b.textContent === 'Save a copy…') ?? null"), 5,
                         what="the row menu")
        self.pointer(entry)
        dialog = self.xdo.wait_window("^Save$")
        time.sleep(0.5)
        self.xdo("windowfocus", "--sync", dialog)
        self.xdo("key", "ctrl+a")
        self.xdo("type", "--delay", "10", path)
        time.sleep(0.3)
        before = set(self.xdo.windows(".*"))
        self.xdo("key", "Return")
        # The confirmation stands in front of the save dialog.
        asked = False
        for _ in range(30 if replace else 10):
            asked = bool(set(self.xdo.windows(".*")) - before)
            if asked:
                break
            time.sleep(0.1)
        self.assertEqual(asked, replace, "whether the dialog asked to replace")
        if asked:
            time.sleep(0.5)
            self.xdo("key", "alt+r")

    def test_a_copy_saved_onto_a_link_goes_into_the_file_it_leads_to(self):
        videos = seed_library(self.home, [("film.mp4", "95", int(time.time()) - 45)])
        with open(os.path.join(videos, "film.srt"), encoding="utf-8") as f:
            subtitles = f.read()
        self.launch(ELEVENLABS_API_KEY="k", XAI_API_KEY="k")
        here, there = os.path.join(self.tmp, "here"), os.path.join(self.tmp, "there")
        os.makedirs(here)
        os.makedirs(there)
        kept = os.path.join(there, "kept.srt")
        with open(kept, "w", encoding="utf-8") as f:
            f.write("an earlier copy")
        link = os.path.join(here, "kept.srt")
        os.symlink("../there/kept.srt", link)
        self.save_a_copy("film.mp4", link, replace=True)
        wait_for(lambda: open(kept, encoding="utf-8").read() == subtitles, 15,
                 what="the copy in the file the link leads to")
        self.assertEqual(os.readlink(link), "../there/kept.srt")
        self.assertEqual(sorted(os.listdir(here)), ["kept.srt"])
        self.assertEqual(sorted(os.listdir(there)), ["kept.srt"])
        self.assertFalse(self.shown("notice"))

        # A link to nothing: refused, named, and the link left as it is.
        gone = os.path.join(self.tmp, "gone", "lost.srt")
        dangling = os.path.join(here, "lost.srt")
        os.symlink(gone, dangling)
        self.save_a_copy("film.mp4", dangling, replace=True)  # the name is taken, by the link
        wait_for(lambda: self.shown("notice"), 15, what="the refusal in the window")
        self.assertEqual(self.js("return document.querySelector('#notice .notice-text').textContent"),
                         f"Couldn't save a copy to {dangling}: it is a link to {gone}, which does not exist")
        self.assertEqual(os.readlink(dangling), gone)
        self.assertFalse(os.path.exists(os.path.dirname(gone)))
        self.screenshots("save-copy-dangling-link")

    def test_a_failed_save_a_copy_shows_in_the_window_at_once_until_a_copy_is_made(self):
        videos = seed_library(self.home, [("film.mp4", "95", int(time.time()) - 45)])
        self.launch(ELEVENLABS_API_KEY="k", XAI_API_KEY="k")
        # Gone after the list was read: the copy cannot be made.
        srt = os.path.join(videos, "film.srt")
        with open(srt) as f:
            subtitles = f.read()
        os.remove(srt)
        self.assertFalse(self.shown("notice"))
        copy = os.path.join(self.tmp, "copy.srt")
        self.save_a_copy("film.mp4", copy, replace=False)
        wait_for(lambda: self.shown("notice"), 15, what="the failure in the window")
        self.assertEqual(self.js("return document.querySelector('#notice .notice-text').textContent"),
                         f"Couldn't read {srt}: No such file or directory (os error 2)")
        self.assertFalse(os.path.exists(copy))
        self.screenshots("save-copy-failed")
        # Back again: the same action on the same file goes through, and the failure is gone.
        with open(srt, "w") as f:
            f.write(subtitles)
        self.save_a_copy("film.mp4", copy, replace=False)
        wait_for(lambda: not self.shown("notice"), 15, what="the copy to clear the failure")
        with open(copy) as f:
            self.assertEqual(f.read(), subtitles)


class BidiTests(RowCase):
    def test_bidirectional_controls_in_names_are_shown_and_isolated(self):
        # (stored name, shown name): embeddings, overrides and isolates turn into their codes;
        # the plain marks that right-to-left names carry are shown as they are.
        table = [
            ("holiday\u202egnp.exe.mp4", "holiday[U+202E]gnp.exe.mp4"),
            ("clip\u202bfilm.mp4", "clip[U+202B]film.mp4"),
            ("trip\u2067piv.mp4", "trip[U+2067]piv.mp4"),
            ("\u05e9\u05dc\u05d5\u05dd.mp4", "\u05e9\u05dc\u05d5\u05dd.mp4"),
            ("\u05e9\u05dc\u05d5\u05dd\u200f 2.mp4", "\u05e9\u05dc\u05d5\u05dd\u200f 2.mp4"),
            ("\u0645\u0631\u062d\u0628\u0627\u061c 1.mp4", "\u0645\u0631\u062d\u0628\u0627\u061c 1.mp4"),
            ("Film\u200e (1).mp4", "Film\u200e (1).mp4"),
        ]
        seed_library(self.home, [(name, "12", int(time.time()) - 7200) for name, _ in table])
        self.launch(ELEVENLABS_API_KEY="k", XAI_API_KEY="k")
        rows = self.by_title()
        for stored, shown in table:
            with self.subTest(stored=stored.encode("unicode_escape")):
                self.assertIn(shown, rows)
                self.assertEqual(rows[shown]["tip"], shown)
        # Every name stays isolated from the text around it.
        isolation = self.js("return [...document.querySelectorAll('#queue .row-title > bdi, #queue .row-detail > bdi')]"
                            ".map(b => getComputedStyle(b).unicodeBidi)")
        self.assertEqual(set(isolation), {"isolate"})
        self.assertEqual(len(isolation), 2 * len(table))
        time.sleep(0.5)  # the first frame after the load may not be painted yet
        self.screenshots("bidi")


class BannerLinkTests(RowCase):
    def test_get_it_and_get_an_account_open_their_pages(self):
        feed = release_feed("v9.9.0")
        self.addCleanup(feed.close)
        self.launch(TESSURO_E2E_UPDATE_FEED=feed.url + "/repos/orbelkan/tessuro-releases/releases/latest")
        wait_for(lambda: self.shown("update"), 15, what="the update banner")
        self.pointer(self.element("return document.getElementById('update-get')"))
        wait_for(lambda: any(e.get("opened", [""])[0].startswith("https://") for e in self.recorded()), 15,
                 what="Get it to open the release page")
        self.assertTrue(self.shown("setup-signup"))
        self.pointer(self.element("return document.getElementById('setup-signup')"))
        self.wait_recorded({"opened": ["https://elevenlabs.io/app/sign-up"]}, "Get an account")

if __name__ == "__main__":
    main()
