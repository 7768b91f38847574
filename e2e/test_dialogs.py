"""The native open and save dialogs, answered through the bridge; typed into with xdotool."""

import os
import threading
import time

from harness import BRIDGE, ShellCase, main, wait_for


class DialogTests(ShellCase):
    def setUp(self):
        super().setUp()
        self.driver = self.start_driver()

    def run_dialog(self, op, options, title, keys):
        """Opens a dialog from the page, types `keys` into it, returns the page's result."""
        result = {}

        def call():
            result["value"] = self.driver.execute_async(
                BRIDGE + f"return await bridge.{op}(arguments[0]);", options, timeout=60)

        thread = threading.Thread(target=call)
        thread.start()
        dialog = self.xdo.wait_window(f"^{title}$")
        time.sleep(0.5)
        self.xdo("windowfocus", "--sync", dialog)
        for key in keys:
            if key.startswith("type:"):
                self.xdo("type", "--delay", "10", key[5:])
            else:
                self.xdo("key", key)
            time.sleep(0.3)
        thread.join(30)
        self.assertFalse(thread.is_alive(), "the dialog did not answer")
        return result["value"]

    def test_cancelled_open_dialog_answers_null(self):
        value = self.run_dialog("openDialog", {"title": "Choose videos"}, "Choose videos",
                                ["Escape"])
        self.assertEqual(value, {"ok": True, "value": None})

    def test_open_dialog_gives_the_chosen_paths(self):
        clip = os.path.join(self.tmp, "CLIP.MP4")
        open(clip, "w").close()
        options = {"title": "Choose videos", "multiple": True,
                   "filters": [{"name": "Videos", "extensions": ["mp4", "mkv"]}]}
        value = self.run_dialog("openDialog", options, "Choose videos",
                                ["ctrl+l", "type:" + clip, "Return"])
        self.assertEqual(value, {"ok": True, "value": [clip]})

        single = self.run_dialog("openDialog", {"title": "One"}, "One",
                                 ["ctrl+l", "type:" + clip, "Return"])
        self.assertEqual(single, {"ok": True, "value": clip})

    def test_save_dialog_suggests_the_name_and_confirms_an_overwrite(self):
        target = os.path.join(self.tmp, "clip.srt")
        options = {"defaultPath": target, "filters": [{"name": "Subtitles", "extensions": ["srt"]}]}
        value = self.run_dialog("saveDialog", options, "Save", ["Return"])
        self.assertEqual(value, {"ok": True, "value": target})

        open(target, "w").close()
        result = {}
        thread = threading.Thread(target=lambda: result.update(v=self.driver.execute_async(
            BRIDGE + "return await bridge.saveDialog(arguments[0]);", options, timeout=60)))
        thread.start()
        dialog = self.xdo.wait_window("^Save$")
        time.sleep(0.5)
        self.xdo("windowfocus", "--sync", dialog)
        self.xdo("key", "Return")
        # The confirmation stands in front; the answer waits for it.
        time.sleep(1.0)
        self.assertTrue(thread.is_alive(), "saved over the file without asking")
        wait_for(lambda: len(self.xdo.windows(".*")) > 0, 5)
        self.xdo("key", "alt+r")  # Replace
        thread.join(30)
        self.assertEqual(result.get("v"), {"ok": True, "value": target})


if __name__ == "__main__":
    main()
