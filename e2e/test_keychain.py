"""The key store off the main thread: a Secret Service that never answers holds neither the
window nor the commands that do not need it, and reads as unavailable, not as a missing key;
one that answers sees a key saved just before it is read."""

import os

from harness import (HERE, PYTHON, ShellCase, command_answer, command_answered, main,
                     send_command, wait_for)

class KeychainCase(ShellCase):
    def setUp(self):
        super().setUp()
        # The desktop's key store, not the credentials file.
        self.env.pop("TESSURO_SECRET_STORE", None)
        for name in ["ELEVENLABS", "XAI", "GEMINI", "OPENAI", "DEEPSEEK", "OPENROUTER"]:
            self.env.pop(f"{name}_API_KEY", None)
        self.env.pop("TESSURO_CUSTOM_API_KEY", None)

    def send(self, driver, tag, name, args=None):
        send_command(driver, tag, name, args)

    def answer(self, driver, tag, timeout=60):
        return command_answer(driver, tag, timeout)

    def answered(self, driver, tag):
        return command_answered(driver, tag)


class SilentKeychainCase(KeychainCase):
    def setUp(self):
        super().setUp()
        # A bus of our own, on which the stand-in holds the Secret Service's name.
        bus = self.spawn(["dbus-daemon", "--session", "--nofork", "--print-address=1"])
        self.env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().strip()
        self.record = os.path.join(self.tmp, "secrets.jsonl")
        silent = self.spawn([PYTHON, os.path.join(HERE, "fake_desktop.py"), "silent-secrets",
                             self.record])
        self.assertEqual(silent.stdout.readline().strip(), "ready")

    def dropped(self):
        """The calls the silent store has swallowed so far."""
        with open(self.record) as f:
            return sum(1 for line in f if '"dropped"' in line)


class SilentKeychainTests(SilentKeychainCase):
    def test_a_silent_keychain_holds_neither_the_window_nor_other_commands(self):
        driver = self.start_driver()
        # Sent while the start's first lookup waits: queued behind it on the key line.
        self.send(driver, "providers", "providers")
        self.send(driver, "jobs", "jobs")
        jobs = self.answer(driver, "jobs")
        self.assertEqual(jobs["ok"], True)
        self.assertEqual(jobs["value"], [])
        # Answered while the key lookup still waits, and the window keeps drawing meanwhile.
        self.assertFalse(self.answered(driver, "providers"))
        shot = driver.screenshot("keychain-silent-while-waiting.png")
        self.assertTrue(os.path.getsize(shot) > 0)
        # The list and the footer are drawn from their own answers, before the services'
        # state that waits on the key store: seen together in one look at the page.
        drawn = wait_for(lambda: (look := driver.execute(
            "return [!document.getElementById('empty').hidden,"
            " document.getElementById('watch-summary').textContent,"
            " document.getElementById('setup-text').textContent]"))[0] and look[1] and look,
            60, what="the list and the footer")
        self.assertEqual(drawn, [True, "Subtitle new videos in a folder automatically", ""])
        # The page's own start asks for providers and readiness: one lookup waits out its time,
        # and the reads after it count the store unavailable at once.
        text = "The keychain did not answer, so the ElevenLabs API key couldn't be read"
        wait_for(lambda: driver.execute("return document.getElementById('setup-text')"
                                        ".textContent") == text, 60, what="the setup banner")
        self.assertTrue(os.path.exists(self.record))  # the stand-in was asked
        asked = self.dropped()

        providers = self.answer(driver, "providers")
        self.assertEqual(providers["ok"], True)
        rows = {row["id"]: row for row in providers["value"]}
        self.assertEqual(len(rows), 8)
        for row in rows.values():
            self.assertEqual(row["hasKey"], False, row["id"])
            self.assertEqual(row["keyUnavailable"], True, row["id"])
        # One lookup waits out its time; the other seven count as unavailable at once (eight
        # in a row would take 40 s). Printed for the note, bounded only loosely.
        print(f"providers with a silent keychain: {providers['ms'] / 1000:.1f} s")
        self.assertLess(providers["ms"], 30000)

        self.send(driver, "readiness", "readiness")
        readiness = self.answer(driver, "readiness")
        self.assertEqual(readiness["value"],
                         {"ready": False, "keyNeeded": None, "message": text})
        # Within the minute after the silence the store is not asked again: no chain of waits.
        self.assertEqual(self.dropped(), asked)
        print(f"providers and readiness within the minute after: {providers['ms']} ms, "
              f"{readiness['ms']} ms")


class AnsweringKeychainTests(KeychainCase):
    def test_a_key_saved_is_seen_by_the_readiness_sent_right_after_it(self):
        # The keyring of scripts/with-test-session answers.
        driver = self.start_driver()
        self.send(driver, "set_key", "set_key", {"provider": "elevenlabs", "key": "  el-key "})
        self.send(driver, "readiness", "readiness")
        self.send(driver, "providers", "providers")
        self.assertEqual(self.answer(driver, "set_key")["ok"], True)
        # The default settings translate with xai: what is missing now is that service's key.
        self.assertEqual(self.answer(driver, "readiness")["value"],
                         {"ready": False, "keyNeeded": "xai", "message": "xai needs an API key"})
        rows = {row["id"]: row for row in self.answer(driver, "providers")["value"]}
        self.assertEqual((rows["elevenlabs"]["hasKey"], rows["elevenlabs"]["keyUnavailable"]),
                         (True, False))
        self.send(driver, "clear", "set_key", {"provider": "elevenlabs", "key": " "})
        self.send(driver, "after", "readiness")
        self.assertEqual(self.answer(driver, "clear")["ok"], True)
        self.assertEqual(self.answer(driver, "after")["value"]["keyNeeded"], "elevenlabs")


if __name__ == "__main__":
    main()
