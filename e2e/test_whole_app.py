"""The whole application, once, as a person uses it: a fresh data folder, keys added in the
settings dialog, a spoken clip dragged onto the window, its stages through loopback speech-to-
text and chat services, the library row's menu and a saved copy, quitting while a second job
translates, and that job resumed after a new start without a second speech-to-text request."""

import json
import os
import time

from harness import HERE, OUT, PYTHON, ended, main, wait_for
from settings_support import ELEMENT, SettingsCase
from stand_ins import Services, spoken_clip

STT_MS, CHAT_MS = 1500, 700

# Records, on the page's own wall clock, each text a row's detail line shows and when a
# library row appears; it only reads the DOM.
OBSERVE = """
    window.__seen = [];
    const queue = document.getElementById('queue');
    const note = () => {
      for (const row of queue.querySelectorAll('.row')) {
        const entry = [row.querySelector('.row-title').textContent,
                       row.querySelector('.row-detail').textContent,
                       !!row.querySelector('[data-tone="ok"]')];
        const last = window.__seen.findLast(s => s[1] === entry[0]);
        if (!last || last[2] !== entry[1]) window.__seen.push([Date.now(), ...entry]);
      }
    };
    new MutationObserver(note).observe(queue, {childList: true, subtree: true,
                                               characterData: true});
    note();
    return true;"""


class WholeAppTest(SettingsCase):
    def setUp(self):
        super().setUp()
        self.services = Services(stt_ms=STT_MS, chat_ms=CHAT_MS)
        self.addCleanup(self.services.stop)
        self.env.update(self.services.env(stt="elevenlabs", chat=("xai",)))
        self.clips = os.path.join(self.tmp, "videos")
        os.makedirs(self.clips)

    def window_point(self, page, element):
        """The screen point at the middle of a page element."""
        rect = page.js("const r = arguments[0].getBoundingClientRect();"
                       "return [r.left + r.width / 2, r.top + r.height / 2]", {ELEMENT: element})
        x, y, _, _ = self.xdo.geometry(self.xdo.wait_window())
        return int(x + rect[0]), int(y + rect[1])

    def drag_onto_window(self, path, source_at=(900, 100)):
        """A real drag from a GTK drag source window onto ours; answers the wall time of the
        release."""
        source = self.spawn([PYTHON, os.path.join(HERE, "drag_source.py"),
                             str(source_at[0]), str(source_at[1]), path])
        window = self.xdo.wait_window("^e2e drag source$")
        time.sleep(0.3)
        sx, sy = source_at[0] + 100, source_at[1] + 75
        self.xdo("mousemove", "--sync", sx, sy)
        self.xdo("mousedown", 1)
        for i in range(22):
            self.xdo("mousemove", sx - 10 - i * 28, sy + i * 6)
            time.sleep(0.05)
        self.xdo("mousemove", 380, 300)
        time.sleep(0.05)
        self.xdo("mousemove", 381, 301)
        time.sleep(0.2)
        self.xdo("mouseup", 1)
        dropped = time.time()
        wait_for(lambda: source.stdout.readline().strip() in ("drag-end", ""), 10,
                 what="the drag to end")
        source.kill()
        wait_for(lambda: not self.xdo.windows("^e2e drag source$"), 5,
                 what="the drag source to close")
        del window
        return dropped

    def rows(self, page):
        return page.js("return [...document.querySelectorAll('#queue .row')].map(r =>"
                       " [r.querySelector('.row-title').textContent,"
                       "  r.querySelector('.row-detail').textContent,"
                       "  !!r.querySelector('.row-icon [data-tone=\"ok\"]')])")

    def library_row(self, page, name, timeout=60):
        return wait_for(lambda: any(r[0] == name and r[2] for r in self.rows(page)), timeout,
                        what=f"the library row of {name}")

    def add_keys(self, page):
        page.click(page.find("#setup-add"))
        wait_for(page.dialog_open, 5, what="the settings dialog")
        page.type(page.control("ElevenLabs API key", "input"), "el-person-key\ue007")
        wait_for(lambda: page.text("#setup-text") ==
                 "Add your xAI API key to start making subtitles.", 10, what="the next banner")
        page.type(page.control("xAI API key", "input"), "xai-person-key")
        page.click(page.by_text("Save", "button", "#pane-services"))
        wait_for(lambda: not page.visible("#setup"), 10, what="the banner to go")
        page.click(page.find("#close-settings"))
        wait_for(lambda: not page.dialog_open(), 5, what="the dialog to close")

    def test_a_person_uses_the_whole_application(self):
        first = spoken_clip(os.path.join(self.clips, "interview.mp4"),
                            "Hello there. This clip is spoken by a machine for the test.", seconds=6)
        second = spoken_clip(os.path.join(self.clips, "lecture.mp4"),
                             "A second clip, also spoken, about nothing much at all.", seconds=6)

        # A fresh start: the empty state and the key banner.
        driver, page = self.start_page()
        self.assertFalse(os.path.exists(os.path.join(self.home, "data", "library.json")))
        self.assertTrue(page.visible("#empty"))
        self.assertEqual(page.text("#setup-text"),
                         "Add your ElevenLabs API key to start making subtitles.")
        self.add_keys(page)
        creds = self.credentials_text()
        self.assertIn('elevenlabs = "el-person-key"', creds)
        self.assertIn('xai = "xai-person-key"', creds)

        # The first clip, dragged in, goes through its stages to a library row.
        self.assertTrue(page.js(OBSERVE))
        dropped = self.drag_onto_window(first)
        self.library_row(page, "interview.mp4")
        seen = page.js("return window.__seen")
        details = [s[2] for s in seen if s[1] == "interview.mp4"]
        labels = [d.split(" ·")[0].rstrip("…") for d in details]
        for stage in ("Transcribing", "Translating"):
            self.assertIn(stage, labels, details)
        self.assertLess(labels.index("Transcribing"), labels.index("Translating"), details)
        row_at = next(s[0] for s in seen if s[1] == "interview.mp4" and s[3]) / 1000
        queued_at = next(s[0] for s in seen if s[1] == "interview.mp4") / 1000
        driver.screenshot("whole-app-library.png")
        srt = os.path.join(self.clips, "interview.srt")
        with open(srt, encoding="utf-8") as f:
            subtitles = f.read()
        self.assertIn("EN line 1", subtitles)
        [stt] = self.services.requests("stt")
        chats = self.services.requests("chat")
        self.assertEqual(stt["key"], "el-person-key")
        self.assertTrue(chats and all(c["key"] == "xai-person-key" for c in chats))
        self.assertTrue(page.visible("#queue") and not page.visible("#empty"))

        # The library row's menu: right-click, "Save a copy…", the save dialog.
        title = page.js("return [...document.querySelectorAll('#queue .row-title')]"
                        ".find(t => t.textContent === 'interview.mp4')")
        x, y = self.window_point(page, title[ELEMENT])
        self.xdo("mousemove", "--sync", x, y)
        self.xdo("click", 3)
        menu = wait_for(lambda: page.js("const m = document.querySelector('.menu');"
                                        "return m && [...m.querySelectorAll('button')]"
                                        ".map(b => b.textContent)"), 5, what="the menu")
        self.assertEqual(menu, ["Show in folder", "Open subtitles", "Save a copy…",
                                "Remove from list"])
        self.assertEqual(page.js("return document.activeElement.textContent"), "Show in folder")
        driver.screenshot("whole-app-menu.png")
        copy = os.path.join(self.tmp, "kept copy.srt")
        entry = page.by_text("Save a copy…", "button", ".menu")
        ex, ey = self.window_point(page, entry)
        self.xdo("mousemove", "--sync", ex, ey)
        self.xdo("click", 1)
        dialog = self.xdo.wait_window("^Save")
        time.sleep(0.5)
        self.xdo("windowfocus", "--sync", dialog)
        self.xdo("key", "ctrl+a")
        self.xdo("type", "--delay", "10", copy)
        self.xdo("key", "Return")
        wait_for(lambda: os.path.exists(copy), 10, what="the saved copy")
        self.assertFalse(page.visible(".menu"))
        with open(copy, encoding="utf-8") as f:
            self.assertEqual(f.read(), subtitles)

        # The second clip: quit while its translation waits on the chat service.
        self.services.hold_chat()
        self.drag_onto_window(second)
        wait_for(self.services.holding.is_set, 60, what="the second job's translation")
        wait_for(lambda: any(r[0] == "lecture.mp4" and r[1].startswith("Translating")
                             for r in self.rows(page)), 10, what="the Translating row")
        time.sleep(0.5)  # the snapshot can lag the page by a frame or two
        driver.screenshot("whole-app-translating.png")
        self.assertEqual(len(self.services.requests("stt")), 2)
        app = driver.app_pid()
        driver.close_window()
        wait_for(lambda: ended(app), 10, what="the program to end")
        driver.quit()
        self.services.release_chat()
        jobs = os.path.join(self.home, "cache", "jobs")
        self.assertTrue(os.listdir(jobs), "no work folder to resume from")
        self.assertFalse(os.path.exists(os.path.join(self.clips, "lecture.srt")))

        # Started again: the library is there, and the same video resumes from its folder.
        driver, page = self.start_page()
        self.library_row(page, "interview.mp4", 10)
        self.assertTrue(page.js(OBSERVE))
        chats_before = len(self.services.requests("chat"))
        self.drag_onto_window(second)
        self.library_row(page, "lecture.mp4")
        self.assertEqual(len(self.services.requests("stt")), 2, "a second speech-to-text request")
        self.assertGreater(len(self.services.requests("chat")), chats_before)
        with open(os.path.join(self.clips, "lecture.srt"), encoding="utf-8") as f:
            self.assertIn("EN line 1", f.read())
        self.assertEqual([r[0] for r in self.rows(page)], ["lecture.mp4", "interview.mp4"])
        # The worker removes the finished job's folder just after it reports the video done.
        wait_for(lambda: os.listdir(jobs) == [], 10, what="the finished job's work folder to go")

        figures = {
            "drop_to_row_s": round(row_at - dropped, 3),
            "drop_to_first_row_drawn_s": round(queued_at - dropped, 3),
            "stt_latency_s": STT_MS / 1000,
            "chat_latency_s": CHAT_MS / 1000,
            "chat_requests_first_job": len(chats),
            "drop_to_stt_request_s": round(stt["wall"] - dropped, 3),
            "stt_answer_to_first_chat_s": round(chats[0]["wall"] - stt["served_wall"], 3),
            "last_chat_answer_to_row_s": round(row_at - chats[-1]["served_wall"], 3),
        }
        os.makedirs(OUT, exist_ok=True)
        with open(os.path.join(OUT, "whole_app_figures.json"), "w") as f:
            json.dump(figures, f, indent=2)
        print("figures:", json.dumps(figures), flush=True)


if __name__ == "__main__":
    main()
