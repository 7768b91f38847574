"""A real pointer press held on a row's "Stop" while the job's progress redraws the list."""

import os
import time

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
        # Changes to the list are counted, and the count noted at each press and release, so a
        # round shows whether the list was drawn while the button was held.
        self.js("""
            window.changes = 0;
            window.presses = [];
            new MutationObserver(() => window.changes++).observe(document.getElementById('queue'),
              {childList: true, subtree: true, attributes: true, characterData: true});
            document.addEventListener('mousedown', () => window.presses.push([window.changes]), true);
            document.addEventListener('mouseup', () => window.presses.at(-1).push(window.changes), true);
            return true;""")
        straddled, rounds = 0, 0
        # Progress comes about once or twice a second, so a 150 ms press meets a redraw now and
        # then: rounds go on until two presses did.
        while straddled < 2 and rounds < 30:
            video = os.path.join(self.tmp, f"take {rounds}.mp4")
            os.link(clip, video)
            self.command("add", {"paths": [video]})
            title = os.path.basename(video)
            wait_for(lambda: self.by_title().get(title, {}).get("detail", "").startswith("Extracting audio · "),
                     30, what="extraction progress")
            # The press starts at a different point between two progress events each round:
            # the first one seen is the moment a round would otherwise always start from.
            time.sleep((rounds % 10) * 0.1)
            stop = self.button(title, "Stop")
            self.driver.request("POST", self.driver.s("/actions"), {"actions": [
                {"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"}, "actions": [
                    {"type": "pointerMove", "origin": stop, "x": 0, "y": 0},
                    {"type": "pointerDown", "button": 0},
                    {"type": "pause", "duration": 150},
                    {"type": "pointerUp", "button": 0}]}]})
            self.driver.request("DELETE", self.driver.s("/actions"))
            down, up = self.js("return window.presses.at(-1)")
            straddled += up > down
            # Cancelled every time, whether or not the list was drawn during the press.
            wait_for(lambda: title not in self.by_title(), 10,
                     what=f"Stop to cancel the job (round {rounds}, redraw during the press: {up > down})")
            rounds += 1
        self.assertEqual(straddled, 2, f"only {straddled} of {rounds} presses met a redraw")


if __name__ == "__main__":
    main()
