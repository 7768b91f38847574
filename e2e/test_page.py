"""The page in the real window: first start, banners, the footer, a drop and a settings typo."""

import os
import time

from harness import HERE, PYTHON, main, wait_for
from page_case import PageCase
from page_fixtures import write_settings
from stand_ins import release_feed


class FirstStartTests(PageCase):
    def test_first_start_shows_the_empty_state_the_setup_banner_and_the_footer(self):
        self.launch()
        self.assertTrue(self.shown("empty"))
        self.assertFalse(self.shown("queue"))
        self.assertEqual(self.js("return document.querySelector('#empty h1').textContent"),
                         "Drop a video here")
        self.assertTrue(self.shown("setup"))
        self.assertEqual(self.text("setup-text"),
                         "Add your ElevenLabs API key to start making subtitles.")
        self.assertTrue(self.shown("setup-signup"))
        self.assertEqual(self.text("setup-signup"), "Get an account")
        self.assertEqual(self.text("setup-add"), "Add key")
        self.assertFalse(self.shown("update"))
        self.assertEqual(self.text("watch-summary"), "Subtitle new videos in a folder automatically")
        self.assertEqual(self.text("watch-edit"), "Watch a folder…")
        self.screenshots("empty")

        # The first job hides the empty state; without a key it fails asking for one.
        self.command("add", {"paths": [self.video("clip.mp4")]})
        rows = wait_for(lambda: (r := self.rows()) and r[0]["detail"].startswith("Add your") and r,
                        30, what="the job to fail for its key")
        self.assertFalse(self.shown("empty"))
        self.assertEqual(rows[0]["detail"], "Add your ElevenLabs API key to continue.")
        self.assertEqual(rows[0]["buttons"], ["Add key", "Dismiss"])

    def test_banner_follows_readiness(self):
        cases = [
            # (what, environment, settings, setup banner text or None, "Get an account" shown)
            ("keys in the environment", {"ELEVENLABS_API_KEY": "k", "XAI_API_KEY": "k"}, None,
             None, False),
            ("the custom provider without an address", {"XAI_API_KEY": "k"},
             {"provider": "custom", "model": "whisper-large"},
             "Enter the server address for the custom provider", False),
        ]
        for what, env, transcribe, banner, signup in cases:
            with self.subTest(what):
                home = os.path.join(self.tmp, what.replace(" ", "-"))
                if transcribe:
                    write_settings(home, transcribe=transcribe)
                self.launch(TESSURO_HOME=home, **env)
                self.assertEqual(self.shown("setup"), banner is not None)
                if banner is not None:
                    self.assertEqual(self.text("setup-text"), banner)
                    self.assertEqual(self.shown("setup-signup"), signup)
                    self.assertTrue(self.shown("setup-add"))
                self.driver.quit()


class FooterTests(PageCase):
    def test_footer_forms(self):
        self.launch(ELEVENLABS_API_KEY="k", XAI_API_KEY="k")
        films = os.path.join(self.tmp, "Films")
        others = [os.path.join(self.tmp, name) for name in ("Series", "Clips")]
        for folder in [films] + others:
            os.mkdir(folder)
        table = [
            ([], "Subtitle new videos in a folder automatically", "Watch a folder…", "folder"),
            ([films], "Watching Films", "Edit", "eye"),
            ([films + "/"] + others, "Watching Films and 2 more", "Edit", "eye"),
        ]
        for folders, summary, link, glyph in table:
            with self.subTest(summary):
                self.command("set_watched_folders", {"folders": [
                    {"path": path, "includeExisting": False, "javOnly": False} for path in folders]})
                # The footer is drawn by the start sequence: start the page again.
                self.driver.request("POST", self.driver.s("/refresh"), {})
                self.wait_drawn()
                self.assertEqual(self.text("watch-summary"), summary)
                self.assertEqual(self.text("watch-edit"), link)
                self.assertEqual(self.js("return document.querySelector('#watch-glyph .px')"
                                         ".dataset.glyphName"), glyph)


class UpdateTests(PageCase):
    def test_update_banner_from_the_feed(self):
        table = [("v9.9.0", "Tessuro 9.9.0 is out."), ("v0.0.1", None)]
        for tag, banner in table:
            with self.subTest(tag):
                feed = release_feed(tag)
                self.addCleanup(feed.close)
                self.launch(ELEVENLABS_API_KEY="k", XAI_API_KEY="k",
                            TESSURO_E2E_UPDATE_FEED=feed.url + "/repos/orbelkan/tessuro-releases/releases/latest")
                wait_for(feed.calls, 15, what="the update check")
                if banner is None:
                    time.sleep(0.5)
                    self.assertFalse(self.shown("update"))
                else:
                    wait_for(lambda: self.shown("update"), 15, what="the update banner")
                    self.assertEqual(self.text("update-text"), banner)
                    self.assertEqual(self.text("update-get"), "Get it")
                    self.driver.screenshot("page-update-760x560.png")
                self.assertEqual(feed.calls(), [("GET", "/repos/orbelkan/tessuro-releases/releases/latest")])
                self.driver.quit()


class DropTests(PageCase):
    def drag_in(self, *paths):
        """Drags `paths` from another window over ours, the button still held."""
        self.spawn([PYTHON, os.path.join(HERE, "drag_source.py"), "900", "100", *paths])
        self.xdo.wait_window("^e2e drag source$")
        time.sleep(0.3)
        self.xdo("mousemove", "--sync", 1000, 175)
        self.xdo("mousedown", 1)
        for i in range(22):
            self.xdo("mousemove", 990 - i * 30, 175 + i * 6)
            time.sleep(0.05)
        self.xdo("mousemove", 380, 300)

    def test_a_dropped_folder_is_sent_with_add_and_the_overlay_follows_the_drag(self):
        folder = os.path.join(self.tmp, "Holiday")
        os.mkdir(folder)
        for name in ("b.mkv", "A.MP4", "notes.txt"):
            open(os.path.join(folder, name), "w").close()
        self.launch()
        self.drag_in(folder)
        dropping = "return document.body.classList.contains('dropping')"
        wait_for(lambda: self.js(dropping), 10, what="the drop overlay")
        self.assertEqual(self.js("return getComputedStyle(document.getElementById('drop')).display"), "flex")
        self.driver.screenshot("page-dropping-760x560.png")
        self.xdo("mouseup", 1)

        # The folder went to add as it was: the shell kept its two videos, A.MP4 first.
        rows = wait_for(lambda: (r := self.rows()) and len(r) == 2 and r, 15, what="the dropped videos")
        self.assertEqual([row["title"] for row in rows], ["A.MP4", "b.mkv"])
        wait_for(lambda: not self.js(dropping), 5, what="the overlay to go")

    def test_a_backslash_is_part_of_a_dropped_videos_name(self):
        names = ["back\\slash\\.mkv", "C:\\films\\trip.mp4"]
        folder = os.path.join(self.tmp, "in\\folder")
        os.mkdir(folder)
        paths = [os.path.join(folder, name) for name in names]
        for path in paths:
            open(path, "w").close()
        self.launch()
        self.drag_in(*paths)
        time.sleep(0.2)
        self.xdo("mouseup", 1)
        rows = wait_for(lambda: (r := self.rows()) and len(r) == 2 and r, 15,
                        what="the dropped videos")
        self.assertEqual(sorted((row["title"], row["tip"]) for row in rows),
                         sorted((name, name) for name in names))
        self.screenshots("backslash-names")


class SettingsTypoTests(PageCase):
    def test_a_settings_typo_draws_the_window_with_the_error_in_the_banner_and_the_dialog_and_checks_no_update(self):
        feed = release_feed("v9.9.0")
        self.addCleanup(feed.close)
        broken = '[transcribe]\nprovider = "elevenlabs"\nlanguage = \n'
        self.write_config(broken)
        config = os.path.join(self.home, "config", "config.toml")
        self.launch(ELEVENLABS_API_KEY="k", XAI_API_KEY="k",
                    TESSURO_E2E_UPDATE_FEED=feed.url + "/repos/orbelkan/tessuro-releases/releases/latest")
        # The window is drawn: the empty state, the footer, and the banner naming the file,
        # the line and column, and the reader's complaint.
        self.assertTrue(self.shown("empty"))
        self.assertEqual(self.text("watch-summary"), "Subtitle new videos in a folder automatically")
        self.assertTrue(self.shown("setup"))
        banner = self.text("setup-text")
        self.assertTrue(banner.startswith(config + " is not valid: "), banner)
        self.assertIn("line 3, column 12", banner)
        self.assertEqual(self.js("return getComputedStyle(document.getElementById('setup-text'))"
                                 ".whiteSpace"), "pre-wrap")
        # A settings file that cannot be read makes no update check.
        time.sleep(1.5)
        self.assertEqual(feed.calls(), [])
        self.assertFalse(self.shown("update"))

        # The gear opens the dialog with the same text at the foot of Services.
        self.pointer(self.element("return document.getElementById('open-settings')"))
        wait_for(lambda: self.js("return document.getElementById('settings').open"), 5,
                 what="the settings dialog")
        self.assertEqual(self.js("return document.querySelector('#pane-services > :last-child')"
                                 ".textContent"), banner)
        self.assertEqual(self.js("return document.querySelector('#pane-services .error')"
                                 ".getAttribute('role')"), "alert")
        self.screenshots("settings-typo-dialog")
        self.press("\ue00c")  # Escape
        self.screenshots("settings-typo")
        # Nothing rewrote the broken file.
        with open(config) as f:
            self.assertEqual(f.read(), broken)

        # The rest works: a job's events reach the list.
        self.command("add", {"paths": [os.path.join(self.tmp, "clip.mp4")]})
        wait_for(lambda: len(self.rows()) == 1, 15, what="the job's row")
        self.assertEqual(self.rows()[0]["title"], "clip.mp4")


if __name__ == "__main__":
    main()
