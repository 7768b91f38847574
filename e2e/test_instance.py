"""The release program itself: one instance, no arguments of its own, a clear start failure."""

import os
import subprocess
import sys
import time

from harness import APP, PYTHON, HERE, ShellCase, main, wait_for


class InstanceTests(ShellCase):
    def start_release(self, *args):
        proc = self.spawn([APP, *args])
        window = self.xdo.wait_window()
        return proc, window

    def test_second_launch_restores_and_focuses_the_first(self):
        first, window = self.start_release()
        # Something else has the focus, and our window is minimised (unmapped: there is no
        # window manager under Xvfb to iconify it).
        other = self.spawn([PYTHON, os.path.join(HERE, "drag_source.py"), "--plain", "0", "600"])
        other_window = self.xdo.wait_window("^e2e drag source$")
        self.xdo("windowfocus", "--sync", other_window)
        self.xdo("windowminimize", window, check=False)
        self.xdo("windowunmap", "--sync", window)
        self.assertEqual(self.xdo.windows(), [])

        second_home = os.path.join(self.tmp, "second-home")
        env = dict(self.env, TESSURO_HOME=second_home)
        second = subprocess.run([APP, "/videos/clip.mp4"], env=env, capture_output=True,
                                text=True, timeout=20)
        self.assertEqual(second.returncode, 0, second.stderr)
        self.assertFalse(os.path.exists(second_home), "the second launch touched its data folder")

        wait_for(lambda: self.xdo.windows() == [window], 10, what="the window to come back")
        focus = wait_for(lambda: int(self.xdo("getwindowfocus", "-f")) == window and window, 10,
                         what="the window to take the focus")
        self.assertEqual(focus, window)
        self.assertIsNone(first.poll(), "the first instance ended")
        self.assertEqual(len(self.xdo.windows()), 1)

    def test_first_launch_with_a_path_argument_opens_the_window(self):
        proc, window = self.start_release("/videos/clip.mp4", "--automation")
        self.assertEqual(self.xdo("getwindowname", window), "Tessuro")
        time.sleep(1)
        self.assertIsNone(proc.poll(), "the program ended")
        # The release program never lets WebDriver in.
        self.assertEqual(self.xdo.windows(), [window])

    def test_a_display_that_cannot_be_opened_is_reported(self):
        env = dict(self.env, DISPLAY=":4097")
        result = subprocess.run([APP], env=env, capture_output=True, text=True, timeout=20)
        self.assertNotEqual(result.returncode, 0)
        self.assertTrue(result.stderr.startswith("Tessuro failed to start: "), result.stderr)

    def test_a_termination_request_ends_the_program_cleanly(self):
        proc, _ = self.start_release()
        proc.terminate()
        self.assertEqual(proc.wait(10), 0)


if __name__ == "__main__":
    main()
