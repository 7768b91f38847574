"""The page's web process ending under the window: the page comes back and works."""

import os
import signal
import subprocess
import time

from harness import OUT, command_name, descendants, ended, main, wait_for
from page_case import PageCase
from stand_ins import release_feed


class PageProcessTests(PageCase):
    def web_process(self, app):
        """The pid of the app's own WebKitWebProcess child, found through the app's pid."""
        found = [pid for pid in descendants(app) if command_name(pid).startswith("WebKitWebProces")]
        return found[0] if len(found) == 1 else None

    def test_a_killed_web_process_brings_the_page_back_and_add_video_works(self):
        # With a key and no translation a job gets as far as its work folder, which shows it ran.
        self.write_config('[translate]\nprovider = "none"\n')
        self.launch(ELEVENLABS_API_KEY="el-test-key")
        window = self.xdo.wait_window()
        x, y = self.js("const r = document.getElementById('add-video').getBoundingClientRect();"
                       " return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)]")
        app = self.driver.app_pid()
        killed = self.web_process(app)
        os.kill(killed, signal.SIGKILL)
        # WebDriver ends its session with the page; the window goes on, and the person uses it.
        wait_for(lambda: self.web_process(app) not in (None, killed), 30,
                 what="a new web process")
        clip = self.video("clip.mp4")
        jobs = os.path.join(self.home, "cache", "jobs")

        # The page may still be starting: click until the dialog shows.
        def dialog_shown():
            self.xdo("mousemove", "--window", window, x, y)
            self.xdo("click", "1")
            return self.xdo.windows("^Choose videos$")

        [dialog] = wait_for(dialog_shown, 30, interval=1, what="the dialog of + Add video")
        time.sleep(0.5)
        self.xdo("windowfocus", "--sync", dialog)
        self.xdo("key", "ctrl+l")
        time.sleep(0.3)
        self.xdo("type", "--delay", "10", clip)
        time.sleep(0.3)
        self.xdo("key", "Return")
        # The chosen video went to `add`: the engine made its work folder.
        # The page that came back may still be starting on a loaded machine.
        wait_for(lambda: os.path.isdir(jobs) and os.listdir(jobs), 60,
                 what="the chosen video's job")
        self.assertEqual(self.xdo.windows(), [window])

    def test_a_fourth_end_within_a_minute_is_told_in_a_native_message_that_quits(self):
        # Each page that starts asks the feed: a page running again shows there.
        feed = release_feed("v0.0.1")
        self.addCleanup(feed.close)
        self.launch(TESSURO_E2E_UPDATE_FEED=feed.url + "/feed")
        window = self.xdo.wait_window()
        app = self.driver.app_pid()
        # Three ends within the minute each bring the page back; the fourth is not loaded again.
        for started in range(1, 5):
            wait_for(lambda: len(feed.calls()) >= started, 30, what=f"page {started} running")
            os.kill(self.web_process(app), signal.SIGKILL)
        dialog = self.xdo.wait_window("^The window stopped working$", timeout=30)
        time.sleep(0.5)
        os.makedirs(OUT, exist_ok=True)
        subprocess.run(["import", "-window", "root", os.path.join(OUT, "page-process-ended.png")],
                       env=self.env, timeout=20, check=True, capture_output=True)
        self.assertIsNone(self.web_process(app), "the page was loaded again")
        self.assertEqual(self.xdo.windows(), [window])
        # Its one button quits Tessuro as the window's close button does.
        self.xdo("windowfocus", "--sync", dialog)
        self.xdo("key", "Return")
        wait_for(lambda: ended(app), 20,
                 what="Tessuro to quit")


if __name__ == "__main__":
    main()
