"""A real pointer press held on a row's "Stop" while the job's progress redraws the list."""

import os

from harness import main, wait_for
from page_fixtures import slow_media_tools, write_settings
from row_case import RowCase
from stand_ins import spoken_clip


class PressTests(RowCase):
    def test_a_held_press_on_stop_cancels_while_progress_arrives(self):
        # A long extraction at the clip's own pace: progress events about twice a second.
        clip = spoken_clip(os.path.join(self.tmp, "long.mp4"), seconds=40)
        write_settings(self.home, translate={"provider": "none"})
        self.launch(ELEVENLABS_API_KEY="k",
                    TESSURO_FFMPEG_DIR=str(slow_media_tools(os.path.join(self.tmp, "tools"))))
        self.js("window.changes = 0; new MutationObserver(() => window.changes++)"
                ".observe(document.getElementById('queue'), {childList: true, subtree: true,"
                " attributes: true, characterData: true}); return true")
        for round_ in range(6):
            with self.subTest(round=round_):
                video = os.path.join(self.tmp, f"take {round_}.mp4")
                os.link(clip, video)
                self.command("add", {"paths": [video]})
                title = os.path.basename(video)
                wait_for(lambda: self.by_title().get(title, {}).get("detail", "").startswith("Extracting audio · "),
                         30, what="extraction progress")
                before = self.js("return window.changes")
                stop = self.button(title, "Stop")
                self.driver.request("POST", self.driver.s("/actions"), {"actions": [
                    {"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"}, "actions": [
                        {"type": "pointerMove", "origin": stop, "x": 0, "y": 0},
                        {"type": "pointerDown", "button": 0},
                        {"type": "pause", "duration": 150},
                        {"type": "pointerUp", "button": 0}]}]})
                self.driver.request("DELETE", self.driver.s("/actions"))
                wait_for(lambda: title not in self.by_title(), 10, what="Stop to cancel the job")
                # The press did straddle drawing: the list changed while the button was held.
                self.assertGreater(self.js("return window.changes"), before)

if __name__ == "__main__":
    main()
