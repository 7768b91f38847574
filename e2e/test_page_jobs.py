"""Jobs in the real window: a full run from "Up next" to a library row with the .srt beside the
video."""

import os
import re
import threading

from harness import main, wait_for
from page_case import BUBBLE, CHECK, WATCH_DETAILS, PageCase
from page_fixtures import slow_media_tools, write_settings
from stand_ins import speech_to_text, spoken_clip


class FullRunTests(PageCase):
    def test_a_spoken_clip_goes_from_up_next_to_the_library(self):
        hold = threading.Event()
        self.addCleanup(hold.set)
        stt = speech_to_text(hold=hold)
        self.addCleanup(stt.close)
        write_settings(self.home, translate={"provider": "none"})
        clip = spoken_clip(os.path.join(self.tmp, "night walk.mp4"))
        self.launch(ELEVENLABS_API_KEY="k", TESSURO_ELEVENLABS_BASE_URL=stt.url,
                    TESSURO_FFMPEG_DIR=str(slow_media_tools(os.path.join(self.tmp, "tools"))))
        self.assertFalse(self.shown("setup"))
        self.assertTrue(self.js(WATCH_DETAILS))

        self.assertEqual(self.command("add", {"paths": [clip]}), 1)
        # The speech-to-text stand-in holds its answer: the job stays at transcribing.
        wait_for(lambda: "Transcribing…" in self.js("return window.seenDetails"), 60,
                 what="the job to reach transcription")
        row = self.rows()[0]
        self.assertEqual(row["title"], "night walk.mp4")
        self.assertEqual(row["icon"], BUBBLE + " accent")
        self.assertEqual(row["bar"], ["100%", "100% pulsing", "0%"])
        self.assertEqual(row["buttons"], ["Stop"])
        self.screenshots("working")
        hold.set()

        wait_for(lambda: (r := self.rows()) and r[0]["icon"] == CHECK + " ok", 60,
                 what="the library row")
        seen = self.js("return window.seenDetails")
        self.assertEqual(seen[0], "Up next")
        extracting = [t for t in seen if t.startswith("Extracting audio")]
        self.assertTrue(extracting, seen)
        for text in extracting:
            self.assertRegex(text, r"^Extracting audio( · \d{1,3}%|…)$")
        self.assertTrue(any(re.fullmatch(r"Extracting audio · \d{1,3}%", t) for t in extracting), seen)
        self.assertLess(seen.index(extracting[0]), seen.index("Transcribing…"))

        rows = self.rows()
        self.assertEqual(len(rows), 1)
        self.assertEqual(rows[0]["title"], "night walk.mp4")
        self.assertEqual(rows[0]["detail"], "4s · just now")
        self.assertEqual(rows[0]["buttons"], ["Show in folder"])
        self.assertTrue(os.path.isfile(os.path.join(self.tmp, "night walk.srt")))
        self.assertFalse(self.shown("empty"))


if __name__ == "__main__":
    main()
