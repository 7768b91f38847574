"""Every kind of job row in the real window, read back and acted on as a person does: the texts
of each job status and what each of its buttons sends, seen where it lands (the engine, the
files, the settings dialog)."""

import json
import os
import threading
import time

from harness import main, wait_for
from page_case import ALERT, BUBBLE, CHECK, HOURGLASS, WATCH_DETAILS
from page_fixtures import write_settings
from row_case import RowCase
from stand_ins import SPOKEN_SRT, speech_to_text, spoken_clip


class JobRowTests(RowCase):
    def test_job_rows_their_texts_and_actions(self):
        hold = threading.Event()
        self.addCleanup(hold.set)
        stt = speech_to_text(hold=hold)
        self.addCleanup(stt.close)
        incoming = os.path.join(self.tmp, "incoming")
        os.mkdir(incoming)
        clip = spoken_clip(os.path.join(self.tmp, "source.mp4"), seconds=2)
        working, queued = (os.path.join(self.tmp, n) for n in ("working.mp4", "queued.mp4"))
        for path in (working, queued):
            os.link(clip, path)
        os.link(clip, os.path.join(incoming, "watched.mp4"))
        write_settings(self.home, translate={"provider": "none"})
        with open(os.path.join(self.home, "config", "config.toml"), "a") as f:
            f.write(f'\n[[watch]]\npath = {json.dumps(incoming)}\nbackfill = true\n')
        self.launch(ELEVENLABS_API_KEY="k", TESSURO_ELEVENLABS_BASE_URL=stt.url)
        self.assertTrue(self.js(WATCH_DETAILS))

        # The worker is held by the speech-to-text answer: one working row, one queued by hand,
        # and one queued from the watched folder (after three checks of its size).
        self.command("add", {"paths": [working]})
        wait_for(lambda: self.row("working.mp4") and "Transcribing…" in self.js(
            "return window.seenDetails"), 30, what="the working row")
        self.command("add", {"paths": [queued]})
        wait_for(lambda: "watched.mp4" in self.by_title(), 40, what="the watched video's row")
        rows = self.by_title()
        table = [
            # (title, detail, icon, bar, buttons)
            ("working.mp4", "Transcribing…", BUBBLE + " accent", ["100%", "100% pulsing", "0%"], ["Stop"]),
            ("queued.mp4", "Up next", HOURGLASS + " muted", [], ["Remove from queue"]),
            ("watched.mp4", "Up next · from incoming", HOURGLASS + " muted", [], ["Remove from queue"]),
        ]
        for title, detail, icon, bar, buttons in table:
            with self.subTest(title):
                self.assertEqual(rows[title]["detail"], detail)
                self.assertEqual(rows[title]["tip"], title)
                self.assertEqual(rows[title]["icon"], icon)
                self.assertEqual(rows[title]["bar"], bar)
                self.assertEqual(rows[title]["buttons"], buttons)
        # Jobs in the order they were queued (the watched one comes whenever its checks end).
        self.assertEqual([r["title"] for r in self.rows()][0], "working.mp4")

        # "Remove from queue" and "Stop" cancel their own job; the watched one then works and,
        # once the answer comes, goes through "Saving…" to a library row.
        self.pointer(self.button("queued.mp4", "Remove from queue"))
        wait_for(lambda: "queued.mp4" not in self.by_title(), 10, what="the queued row to go")
        self.pointer(self.button("working.mp4", "Stop"))
        wait_for(lambda: "working.mp4" not in self.by_title(), 10, what="the stopped row to go")
        wait_for(lambda: self.by_title().get("watched.mp4", {}).get("detail") == "Transcribing…", 30,
                 what="the watched job to work")
        hold.set()
        wait_for(lambda: self.by_title().get("watched.mp4", {}).get("icon") == CHECK + " ok", 30,
                 what="the library row")
        self.assertIn("Saving…", self.js("return window.seenDetails"))
        self.assertTrue(os.path.isfile(os.path.join(incoming, "watched.srt")))

    def test_a_reloaded_page_draws_the_jobs_from_the_native_side(self):
        hold = threading.Event()
        self.addCleanup(hold.set)
        stt = speech_to_text(hold=hold)
        self.addCleanup(stt.close)
        clip = spoken_clip(os.path.join(self.tmp, "working.mp4"), seconds=2)
        queued = os.path.join(self.tmp, "queued.mp4")
        os.link(clip, queued)
        write_settings(self.home, translate={"provider": "none"})
        self.launch(ELEVENLABS_API_KEY="k", TESSURO_ELEVENLABS_BASE_URL=stt.url)
        self.command("add", {"paths": [clip, queued]})
        wait_for(lambda: [r["detail"] for r in self.rows()] == ["Transcribing…", "Up next"], 30,
                 what="one working and one queued job")
        before = self.rows()
        self.driver.request("POST", self.driver.s("/refresh"), {})
        # While the new page's start sequence runs, the queued job goes: its row must not come
        # back from an answer of that sequence.
        self.command("cancel", {"id": 2})
        self.wait_drawn()
        time.sleep(1)
        self.assertEqual(self.rows(), before[:1])

    def test_failed_rows_replace_try_again_and_add_key(self):
        stt = speech_to_text()
        self.addCleanup(stt.close)
        folder = os.path.join(self.tmp, "videos")
        os.mkdir(folder)
        subtitled = spoken_clip(os.path.join(folder, "subtitled.mp4"), seconds=2)
        old = "1\n00:00:00,000 --> 00:00:01,000\nold\n\n"
        with open(os.path.join(folder, "subtitled.srt"), "w") as f:
            f.write(old)
        missing = os.path.join(folder, "missing.mp4")
        write_settings(self.home, translate={"provider": "none"})
        self.launch(ELEVENLABS_API_KEY="k", TESSURO_ELEVENLABS_BASE_URL=stt.url)
        self.assertTrue(self.js(WATCH_DETAILS))
        self.command("add", {"paths": [subtitled]})
        self.command("add", {"paths": [missing]})
        wait_for(lambda: all(self.by_title().get(n, {}).get("icon") in (BUBBLE + " muted", ALERT + " warn")
                             for n in ("subtitled.mp4", "missing.mp4")), 30, what="both failures")
        rows = self.by_title()
        self.assertEqual(rows["subtitled.mp4"]["detail"], "This video already has subtitles.")
        self.assertEqual(rows["subtitled.mp4"]["icon"], BUBBLE + " muted")
        self.assertEqual(rows["subtitled.mp4"]["buttons"], ["Replace", "Dismiss"])
        self.assertTrue(rows["missing.mp4"]["detail"].endswith(". Finished steps are saved."),
                        rows["missing.mp4"])
        self.assertEqual(rows["missing.mp4"]["icon"], ALERT + " warn")
        self.assertEqual(rows["missing.mp4"]["buttons"], ["Try again", "Dismiss"])

        # "Replace" runs the job again over the old subtitles.
        self.pointer(self.button("subtitled.mp4", "Replace"))
        wait_for(lambda: self.by_title().get("subtitled.mp4", {}).get("icon") == CHECK + " ok", 30,
                 what="the replaced subtitles' library row")
        with open(os.path.join(folder, "subtitled.srt")) as f:
            self.assertEqual(f.read().strip(), SPOKEN_SRT.strip())

        # "Try again" queues the same job once more: it fails again, after being seen queued.
        seen = len(self.js("return window.seenDetails"))
        self.pointer(self.button("missing.mp4", "Try again"))
        wait_for(lambda: "Up next" in self.js("return window.seenDetails")[seen:], 15,
                 what="the job to be queued again")
        wait_for(lambda: self.by_title()["missing.mp4"]["buttons"] == ["Try again", "Dismiss"], 15,
                 what="it to fail again")

    def test_a_failed_job_asks_for_its_key_and_add_key_opens_services(self):
        write_settings(self.home, translate={"provider": "none"})
        self.launch()
        self.command("add", {"paths": [self.video("clip.mp4")]})
        wait_for(lambda: self.by_title().get("clip.mp4", {}).get("buttons") == ["Add key", "Dismiss"], 30,
                 what="the failure for the key")
        self.assertEqual(self.by_title()["clip.mp4"]["detail"], "Add your ElevenLabs API key to continue.")
        self.pointer(self.button("clip.mp4", "Add key"))
        wait_for(lambda: self.js("return document.getElementById('settings').open"), 5,
                 what="the settings dialog")
        self.assertEqual(self.js("return [document.getElementById('tab-services').getAttribute('aria-selected'),"
                                 " document.getElementById('pane-services').hidden]"), ["true", False])
        # The key it asks for is the field with the focus.
        self.assertEqual(self.js("return document.activeElement.getAttribute('aria-label')"),
                         "ElevenLabs API key")

if __name__ == "__main__":
    main()
