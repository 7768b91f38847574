"""The page's web process ending under the window: the page comes back and works."""

import json
import os
import signal
import subprocess
import time

from harness import HERE, OUT, PYTHON, command_name, descendants, ended, main, wait_for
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

    def end_the_page_four_times(self, until_told=False, **env):
        """Starts the app and takes its page down four times within a minute; gives the app's
        pid, its window and the native message that followed. `until_told`: on, for as long as
        the message has not shown (a page that took long to start on a loaded machine may
        have made the four ends span more than the minute)."""
        # Each page that starts asks the feed: a page running again shows there.
        feed = release_feed("v0.0.1")
        self.addCleanup(feed.close)
        self.launch(TESSURO_E2E_UPDATE_FEED=feed.url + "/feed", **env)
        self.app = app = self.driver.app_pid()
        window = self.xdo.wait_window()
        told = "^The window stopped working$"
        # Three ends within the minute each bring the page back; the fourth is not loaded again.
        for started in range(1, 13 if until_told else 5):
            running = wait_for(lambda: len(feed.calls()) >= started or
                               (until_told and self.xdo.windows(told) and "told"), 60,
                               what=f"page {started} running")
            if running == "told":
                break
            os.kill(self.web_process(app), signal.SIGKILL)
        dialog = self.xdo.wait_window(told, timeout=60)
        time.sleep(0.5)
        return app, window, dialog

    def test_a_fourth_end_within_a_minute_is_told_in_a_native_message_that_quits(self):
        # The message is read as a screen reader reads it, through the accessibility bus.
        app, window, dialog = self.end_the_page_four_times(NO_AT_BRIDGE="0")
        os.makedirs(OUT, exist_ok=True)
        subprocess.run(["import", "-window", "root", os.path.join(OUT, "page-process-ended.png")],
                       env=self.env, timeout=20, check=True, capture_output=True)
        self.assertIsNone(self.web_process(app), "the page was loaded again")
        self.assertEqual(self.xdo.windows(), [window])

        def message():
            read = subprocess.run([PYTHON, os.path.join(HERE, "dialog_text.py")], env=self.env,
                                  timeout=60, capture_output=True, text=True)
            return read.returncode == 0 and json.loads(read.stdout)

        self.assertEqual(wait_for(message, 30, interval=0.5, what="the message's text"), [
            "Tessuro's window stopped working",
            "Its page ended four times within a minute, so it is not loaded again. Quit Tessuro"
            " and start it again. Finished subtitles and the library are kept. Videos that were"
            " queued or in work must be added again; one that was interrupted resumes from the"
            " work already done."])
        # Its one button quits Tessuro as the window's close button does.
        self.xdo("windowfocus", "--sync", dialog)
        self.xdo("key", "Return")
        wait_for(lambda: ended(app), 20,
                 what="Tessuro to quit")

    def test_every_way_of_closing_the_message_quits(self):
        # Dismissed, it would leave a window that answers nothing, and it never shows again.
        ways = [
            ("Escape", lambda dialog: (self.xdo("windowfocus", "--sync", dialog),
                                       self.xdo("key", "Escape"))),
            ("the window manager's close", self.xdo.close_request),
        ]
        for way, close in ways:
            with self.subTest(way):
                self.app = None
                try:
                    app, _, dialog = self.end_the_page_four_times(until_told=True)
                    close(dialog)
                    wait_for(lambda: not self.xdo.windows("^The window stopped working$"), 20,
                             what=f"the message to close on {way}")
                    wait_for(lambda: ended(app), 20, what=f"Tessuro to quit on {way}")
                finally:
                    # One left running would hold the single instance against the next start.
                    if self.app is not None and not ended(self.app):
                        os.kill(self.app, signal.SIGKILL)
                    self.driver.quit()


if __name__ == "__main__":
    main()
