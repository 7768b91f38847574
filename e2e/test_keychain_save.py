"""A key save that a Secret Service never answers fails in time and holds no other command."""

from harness import main
from test_keychain import SilentKeychainCase


class SilentSaveTests(SilentKeychainCase):
    def test_a_save_that_the_keychain_never_answers_fails_and_holds_nothing(self):
        driver = self.start_driver()
        self.send(driver, "set_key", "set_key", {"provider": "elevenlabs", "key": "k-1"})
        self.send(driver, "jobs", "jobs")
        self.assertEqual(self.answer(driver, "jobs")["ok"], True)
        self.assertFalse(self.answered(driver, "set_key"))
        saved = self.answer(driver, "set_key", timeout=120)
        self.assertEqual(saved["ok"], False)
        self.assertTrue(saved["error"].startswith(
            "Couldn't save the key to the keychain: Couldn't access platform secure storage: "
            "the Secret Service did not answer within 30 seconds"), saved["error"])


if __name__ == "__main__":
    main()
