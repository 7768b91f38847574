"""Rows in the real window that are not running: the failed rows with their texts and
buttons, and a queued row behind the working one."""

import os
import re
import shutil
import threading

from harness import main, wait_for
from page_case import ALERT, BUBBLE, HOURGLASS, PageCase
from page_fixtures import store_key, write_settings
from stand_ins import speech_to_text, spoken_clip


class FailedRowTests(PageCase):
    def test_failed_rows(self):
        refusing = speech_to_text(status=401)
        self.addCleanup(refusing.close)
        # A search path that holds WebKitWebDriver (which starts the app) and no media tools.
        no_tools = os.path.join(self.tmp, "no-tools")
        os.mkdir(no_tools)
        os.symlink(shutil.which("WebKitWebDriver"), os.path.join(no_tools, "WebKitWebDriver"))
        missing_tool = r"(ffmpeg|ffprobe) was not found\. Install ffmpeg or set TESSURO_FFMPEG_DIR\. Finished steps are saved\."

        cases = [
            # (what, environment, key stored, make an .srt beside, icon, detail pattern, button)
            ("already subtitled", {"ELEVENLABS_API_KEY": "k"}, False, True,
             BUBBLE + " muted", re.escape("This video already has subtitles."), "Replace"),
            ("refused key, key stored", {"TESSURO_ELEVENLABS_BASE_URL": refusing.url}, True, False,
             ALERT + " warn", re.escape("ElevenLabs didn't accept your API key."), "Add key"),
            ("no key", {}, False, False,
             ALERT + " warn", re.escape("Add your ElevenLabs API key to continue."), "Add key"),
            ("ffmpeg missing", {"ELEVENLABS_API_KEY": "k", "TESSURO_FFMPEG_DIR": no_tools,
                                "PATH": no_tools}, False, False,
             ALERT + " warn", missing_tool, "Try again"),
        ]
        clip = spoken_clip(os.path.join(self.tmp, "source.mp4"), seconds=2)
        for what, env, stored, subtitled, icon, detail, button in cases:
            with self.subTest(what):
                home = os.path.join(self.tmp, what.replace(" ", "-").replace(",", ""))
                folder = os.path.join(home, "videos")
                os.makedirs(folder)
                video = os.path.join(folder, "clip.mp4")
                os.link(clip, video)
                if subtitled:
                    with open(os.path.join(folder, "clip.srt"), "w") as f:
                        f.write("1\n00:00:00,000 --> 00:00:01,000\nold\n\n")
                if stored:
                    store_key(home, "elevenlabs", "stored-key")
                write_settings(home, translate={"provider": "none"})
                self.launch(TESSURO_HOME=home, **env)
                self.command("add", {"paths": [video]})
                row = wait_for(lambda: (r := self.rows()) and r[0]["icon"] in (BUBBLE + " muted", ALERT + " warn")
                               and r[0], 60, what=f"the {what} failure")
                self.assertEqual(row["icon"], icon)
                self.assertRegex(row["detail"], "^" + detail + "$")
                self.assertEqual(row["buttons"], [button, "Dismiss"])
                self.assertEqual(row["bar"], [])
                if what == "ffmpeg missing":
                    self.screenshots("failed")

                # "Dismiss" removes the row.
                dismiss = self.element("return document.querySelector('#queue .row .glyph')")
                self.pointer(dismiss)
                wait_for(lambda: self.rows() == [], 10, what="Dismiss to remove the row")
                self.driver.quit()

    def test_a_queued_row_waits_behind_the_working_one(self):
        # A job waiting behind a working one shows "Up next"; the worker is held by a
        # speech-to-text answer that does not come yet.
        hold = threading.Event()
        self.addCleanup(hold.set)
        stt = speech_to_text(hold=hold)
        self.addCleanup(stt.close)
        write_settings(self.home, translate={"provider": "none"})
        first = spoken_clip(os.path.join(self.tmp, "first.mp4"), seconds=2)
        second = os.path.join(self.tmp, "second.mp4")
        os.link(first, second)
        self.launch(ELEVENLABS_API_KEY="k", TESSURO_ELEVENLABS_BASE_URL=stt.url)
        self.command("add", {"paths": [first, second]})
        rows = wait_for(lambda: (r := self.rows()) and len(r) == 2 and r[0]["detail"] == "Transcribing…" and r,
                        30, what="one working and one queued job")
        self.assertEqual(rows[1]["detail"], "Up next")
        self.assertEqual(rows[1]["icon"], HOURGLASS + " muted")
        self.assertEqual(rows[1]["buttons"], ["Remove from queue"])
        self.pointer(self.element("return document.querySelectorAll('#queue .row')[1].querySelector('.glyph')"))
        wait_for(lambda: len(self.rows()) == 1, 10, what="the queued job to be removed")


if __name__ == "__main__":
    main()
