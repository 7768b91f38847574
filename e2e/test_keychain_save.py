"""Key saves that the keychain holds up: one in the minute after the Secret Service was found
silent fails at once without asking it again; one waiting for a person at the keychain's prompt
holds neither a settings save nor a drop, and a quit meanwhile still writes the settings."""

import os
import signal
import time

from harness import ended, main, wait_for
from test_keychain import SilentKeychainCase
from test_keychain_prompt import PromptingKeychainCase
from test_stalled_files import MNT_DETACH, UNAVAILABLE, StalledMount, libc

SILENT_SAVE = ("Couldn't save the key to the keychain: Couldn't access platform secure storage: "
               "the Secret Service did not answer a moment ago")


def page_settings(language):
    return {"settings": {"transcribeProvider": "elevenlabs", "transcribeModel": "",
                         "language": language, "translateProvider": "none", "translateModel": "",
                         "targetLanguage": "English", "fallbackProvider": "", "customUrl": "",
                         "keepOriginal": False}}


def thread_count(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/task"))
    except OSError:
        return 0


class SilentSaveTests(SilentKeychainCase):
    def test_saves_in_the_minute_after_the_keychain_was_silent_fail_at_once_unasked(self):
        driver = self.start_driver()
        # The page's start reads the keys: the first lookup waits out its time.
        wait_for(lambda: driver.execute("return document.getElementById('setup-text')"
                                        ".textContent").startswith("The keychain did not answer"),
                 60, what="the setup banner")
        asked = self.dropped()
        for tag in ("first", "second"):
            self.send(driver, tag, "set_key", {"provider": "elevenlabs", "key": "k-1"})
            saved = self.answer(driver, tag)
            self.assertEqual((saved["ok"], saved["error"]), (False, SILENT_SAVE))
            # Loosely: the store's own limit for a save is 30 s.
            self.assertLess(saved["ms"], 30000)
            print(f"{tag} save after the silence: {saved['ms']:.0f} ms")
        self.assertEqual(self.dropped(), asked, "a save asked the silent store again")


class PromptedSaveTests(PromptingKeychainCase):
    # The prompt stays open through the whole test.
    HOLD = 300

    def config_text(self):
        path = os.path.join(self.home, "config", "config.toml")
        if not os.path.exists(path):
            return ""
        with open(path) as f:
            return f.read()

    def wait_for_prompt(self, driver):
        self.send(driver, "set_key", "set_key", {"provider": "elevenlabs", "key": "el-key"})
        wait_for(lambda: {"prompt": "shown"} in self.recorded(), 60,
                 what=f"the prompt; calls so far: {self.recorded()}")

    def end_with_sigterm(self, pid):
        started = time.monotonic()
        os.kill(pid, signal.SIGTERM)
        wait_for(lambda: ended(pid), 20, what="the program to end")
        return time.monotonic() - started

    def test_a_save_at_the_prompt_holds_neither_the_settings_nor_a_drop(self):
        video = os.path.join(self.tmp, "talk.mp4")
        open(video, "w").close()
        driver = self.start_driver()
        pid = driver.app_pid()
        self.assertIsNotNone(pid)
        self.wait_for_prompt(driver)

        self.send(driver, "language", "save_settings", page_settings("en"))
        saved = self.answer(driver, "language", timeout=20)
        self.assertEqual(saved["ok"], True, saved.get("error"))
        self.assertIn('language = "en"', self.config_text())
        # What a drop sends: its row shows while the key save still waits.
        self.send(driver, "drop", "add", {"paths": [video]})
        rows = wait_for(lambda: (titles := driver.execute(
            "return [...document.querySelectorAll('#queue .row .row-title')]"
            ".map((t) => t.textContent)")) and titles, 20, what="the dropped video's row")
        self.assertEqual(rows, ["talk.mp4"])
        self.assertEqual(self.answer(driver, "drop", timeout=20)["ok"], True)
        self.assertFalse(self.answered(driver, "set_key"))
        print(f"settings save while a key save waits: {saved['ms']:.0f} ms")
        driver.screenshot("keychain-prompt-row-while-saving.png")

        # A logout while the prompt is open: the program ends in time, the settings kept.
        waited = self.end_with_sigterm(pid)
        print(f"ended {waited:.1f} s after SIGTERM with the prompt open")
        self.assertLess(waited, 10)
        self.assertIn('language = "en"', self.config_text())

    def test_settings_sent_just_before_a_sigterm_reach_the_file(self):
        if UNAVAILABLE:
            self.skipTest(UNAVAILABLE)
        driver = self.start_driver()
        pid = driver.app_pid()
        self.assertIsNotNone(pid)
        self.wait_for_prompt(driver)
        # The settings folder stops answering: a first save waits there, the second behind it.
        config = os.path.join(self.home, "config")
        try:
            mount = StalledMount(config)
        except OSError as e:
            self.skipTest(f"no FUSE mount: {e}")
        self.addCleanup(lambda: mount.stop.is_set() or mount.release())
        self.send(driver, "stalled", "save_settings", page_settings("ko"))
        self.assertTrue(mount.lookups.wait(20), "the first save never reached the settings file")
        self.send(driver, "language", "save_settings", page_settings("en"))
        # Answered at once after the save was handed on: the save is queued in the program.
        self.send(driver, "jobs", "jobs")
        self.assertEqual(self.answer(driver, "jobs", timeout=20)["ok"], True)
        self.assertFalse(self.answered(driver, "language"))
        threads = thread_count(pid)
        os.kill(pid, signal.SIGTERM)
        # The quit has begun once the idle lines (the file and the list line) have ended; then the
        # folder answers again, and only the quit can still run the queued save.
        wait_for(lambda: thread_count(pid) <= threads - 2, 10, interval=0.01,
                 what="the quit to begin")
        # Lookups from now on reach the folder beneath; then the one still waiting fails.
        libc.umount2(config.encode(), MNT_DETACH)
        mount.release()
        wait_for(lambda: ended(pid), 20, what="the program to end")
        self.assertIn('language = "en"', self.config_text())


if __name__ == "__main__":
    main()
