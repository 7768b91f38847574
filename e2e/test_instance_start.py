"""The release program itself: no white frame, no arguments of its own, a clear start
failure, a clean end."""

import os
import shutil
import subprocess
import time

from harness import APP, WebDriver, main
from test_instance import InstanceCase


class StartTests(InstanceCase):
    def test_no_white_frame_while_the_page_loads(self):
        shot = os.path.join(self.tmp, "frame.png")
        proc = self.spawn([APP])
        colours = []
        deadline = time.monotonic() + 40
        # Until the page itself shows (neither black, nor the background alone).
        while time.monotonic() < deadline and not (
                colours and colours[-1] not in ("0,0,0", "13,18,32", "")):
            subprocess.run(["import", "-window", "root", shot], env=self.env, timeout=20,
                           capture_output=True)
            colours.append(subprocess.run(
                ["convert", shot, "-format", "%[fx:int(255*r)],%[fx:int(255*g)],%[fx:int(255*b)]"
                 "|%[pixel:p{700,300}]", "-crop", "1x1+700+300", "info:"],
                capture_output=True, text=True, timeout=20).stdout.split("|")[0])
        self.assertIsNone(proc.poll())
        painted = [c for c in colours if c and c != "0,0,0"]  # black: not mapped yet
        self.assertTrue(painted, colours)
        for colour in painted:
            self.assertLess(sum(map(int, colour.split(","))), 3 * 128, f"a light frame: {colours}")

    def test_release_program_never_lets_webdriver_in(self):
        driver = WebDriver(self.env)
        self.addCleanup(driver.quit)
        # No automation session ever opens: the request fails or times out.
        with self.assertRaises(Exception):
            driver.start(APP, timeout=8)

    def test_a_display_that_cannot_be_opened_is_reported(self):
        env = dict(self.env, DISPLAY=":4097")
        result = subprocess.run([APP], env=env, capture_output=True, text=True, timeout=20)
        self.assertNotEqual(result.returncode, 0)
        self.assertTrue(result.stderr.startswith("Tessuro failed to start: "), result.stderr)

    def test_without_its_frame_guard_the_program_does_not_start(self):
        program = os.path.join(self.tmp, "alone", "tessuro")
        os.makedirs(os.path.dirname(program))
        shutil.copy(APP, program)
        result = subprocess.run([program], env=self.env, capture_output=True, text=True,
                                timeout=30)
        self.assertNotEqual(result.returncode, 0)
        self.assertEqual(result.stderr, "Tessuro failed to start: web-extension/"
                         "libtessuro_frame_guard.so is missing beside the program\n")
        self.assertEqual(self.xdo.windows(), [])

    def test_a_termination_request_ends_the_program_cleanly(self):
        proc, _ = self.start_release()
        proc.terminate()
        self.assertEqual(proc.wait(10), 0)


if __name__ == "__main__":
    main()
