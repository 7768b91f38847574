"""A save through the desktop's prompt for a new keyring: the person takes their time, the
save waits for them and the window does not."""

import json
import os

from harness import HERE, PYTHON, main, wait_for
from test_keychain import KeychainCase


class PromptingKeychainCase(KeychainCase):
    """A Secret Service without a keyring, whose prompt for a new one a "person" closes after
    HOLD seconds."""
    HOLD = 35

    def setUp(self):
        super().setUp()
        bus = self.spawn(["dbus-daemon", "--session", "--nofork", "--print-address=1"])
        self.env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().strip()
        self.record = os.path.join(self.tmp, "secrets.jsonl")
        store = self.spawn([PYTHON, os.path.join(HERE, "fake_desktop.py"), "prompting-secrets",
                            self.record, str(self.HOLD)])
        self.assertEqual(store.stdout.readline().strip(), "ready")

    def recorded(self):
        if not os.path.exists(self.record):
            return []
        with open(self.record) as f:
            return [json.loads(line) for line in f]


class PromptingKeychainTests(PromptingKeychainCase):
    # Longer than the time a save may take when nobody is asked.
    HOLD = float(os.environ.get("TESSURO_E2E_PROMPT_SECONDS", "35"))

    def test_a_save_waits_for_the_person_at_the_new_keyring_prompt(self):
        driver = self.start_driver()
        self.send(driver, "set_key", "set_key", {"provider": "elevenlabs", "key": "el-key"})
        wait_for(lambda: {"prompt": "shown"} in self.recorded(), 60,
                 what=f"the prompt; calls so far: {self.recorded()}")
        self.send(driver, "jobs", "jobs")
        self.assertEqual(self.answer(driver, "jobs")["ok"], True)
        saved = self.answer(driver, "set_key", timeout=self.HOLD + 60)
        self.assertEqual(saved, {"ok": True, "value": None, "ms": saved["ms"]}, saved.get("error"))
        self.assertIn({"prompt": "closed"}, self.recorded())
        self.assertIn({"stored": "el-key"}, self.recorded())
        print(f"save through a prompt held {self.HOLD:.0f} s: {saved['ms'] / 1000:.1f} s")

    def test_calls_queued_behind_a_prompted_save_are_all_answered(self):
        driver = self.start_driver()
        pid = driver.app_pid()
        self.send(driver, "set_key", "set_key", {"provider": "elevenlabs", "key": "el-key"})
        wait_for(lambda: {"prompt": "shown"} in self.recorded(), 60,
                 what=f"the prompt; calls so far: {self.recorded()}")
        # Sent by the page while the person still looks at the prompt: they wait their turn
        # behind the save and are answered after it, long after they were sent.
        self.send(driver, "providers", "providers")
        self.send(driver, "readiness", "readiness")
        saved = self.answer(driver, "set_key", timeout=self.HOLD + 60)
        self.assertEqual(saved["ok"], True, saved.get("error"))
        # This stand-in finds no entry on a search: every key reads as missing, none as
        # unavailable.
        providers = self.answer(driver, "providers")
        self.assertEqual(providers["ok"], True, providers.get("error"))
        self.assertEqual([(row["hasKey"], row["keyUnavailable"]) for row in providers["value"]],
                         [(False, False)] * 8)
        self.assertEqual(self.answer(driver, "readiness")["value"],
                         {"ready": False, "keyNeeded": "elevenlabs",
                          "message": "elevenlabs needs an API key"})
        # The program is still there, and still answers.
        self.send(driver, "jobs", "jobs")
        self.assertEqual(self.answer(driver, "jobs"), {"ok": True, "value": [],
                                                       "ms": self.answer(driver, "jobs")["ms"]})
        self.assertIsNotNone(pid)
        self.assertEqual(driver.app_pid(), pid)


if __name__ == "__main__":
    main()
