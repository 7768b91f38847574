"""The settings dialog with a Secret Service that never answers: the key row says the keychain
did not answer instead of asking for a key that may be stored, and a save's failure shows beside
the field that was saved, at both window sizes. With one that waits for a person at its prompt,
"Save" shows that it is working."""

import time

from harness import main, wait_for
from settings_support import Page
from test_keychain import SilentKeychainCase
from test_keychain_prompt import PromptingKeychainCase

SILENT = "The keychain didn't answer, so Tessuro can't tell whether a key is saved"


class DialogCase:
    def resize(self, width, height):
        self.xdo("windowsize", "--sync", self.xdo.wait_window(), width, height)
        wait_for(lambda: self.driver.execute("return [innerWidth, innerHeight]") ==
                 [width, height], 10, what=f"a {width}x{height} view")
        time.sleep(0.2)

    def key_row(self, page):
        """The text of the ElevenLabs key row and whether it holds a paste field."""
        return page.js("""
            for (const f of document.querySelectorAll('#pane-services .field')) {
              const label = f.querySelector('.field-label');
              if (!label || label.textContent !== 'ElevenLabs API key') continue;
              return [f.textContent, !!f.querySelector('input[type=password]')];
            }
            return null;""")

    def in_view(self, page, selector):
        """Whether the element lies inside the dialog's visible part."""
        return page.js("""
            const e = document.querySelector(arguments[0]);
            const d = document.getElementById('settings').getBoundingClientRect();
            if (!e) return false;
            const r = e.getBoundingClientRect();
            return r.height > 0 && r.top >= d.top && r.bottom <= d.bottom;""", selector)

    def open_services(self):
        page = Page(self.driver)
        page.wait_ready()
        self.resize(760, 560)
        page.click(page.find("#open-settings"))
        wait_for(page.dialog_open, 5, what="the settings dialog")
        return page


class SilentDialogTests(DialogCase, SilentKeychainCase):
    def test_the_key_row_tells_of_the_silence_and_a_save_shows_its_outcome(self):
        self.driver = self.start_driver()
        page = self.open_services()
        row = wait_for(lambda: (r := self.key_row(page)) and r, 10, what="the key row")
        self.assertIn(SILENT, row[0])
        self.assertFalse(row[1], "a paste field for a key that may be stored")
        for width, height in ((760, 560), (520, 420)):
            self.resize(width, height)
            self.driver.screenshot(f"keychain-silent-row-{width}x{height}.png")
        self.resize(760, 560)

        # Replacing stays possible: the paste field, then Save.
        page.click(page.by_text("Replace…", "button", within="#pane-services"))
        field = page.find("#pane-services input[type=password]")
        page.type(field, "el-key")
        started = time.monotonic()
        page.click(page.by_text("Save", "button", within="#pane-services"))

        error = wait_for(lambda: page.text("#pane-services .field .error[role=alert]"), 90,
                         what="the save's failure in the key row")
        waited = time.monotonic() - started
        # The keychain was found silent by the page's start a moment ago: not asked again.
        self.assertEqual(error, "Couldn't save the key to the keychain: Couldn't access platform "
                         "secure storage: the Secret Service did not answer a moment ago")
        self.assertTrue(self.in_view(page, "#pane-services .field .error[role=alert]"))
        # The typed key stays for another try.
        self.assertEqual(page.js(
            "return document.querySelector('#pane-services input[type=password]').value"),
            "el-key")
        print(f"a save after the keychain was silent shows its failure after {waited:.1f} s")
        for width, height in ((760, 560), (520, 420)):
            self.resize(width, height)
            self.driver.screenshot(f"keychain-silent-failed-{width}x{height}.png")


class PromptedDialogTests(DialogCase, PromptingKeychainCase):
    # Long enough to see the save at work, short enough to see it end.
    HOLD = 4

    def test_a_save_waiting_at_the_prompt_shows_its_progress_until_it_ends(self):
        self.driver = self.start_driver()
        page = self.open_services()
        # This stand-in holds no key: the row asks for one.
        field = page.find("#pane-services input[type=password]")
        page.type(field, "el-key")
        page.click(page.by_text("Save", "button", within="#pane-services"))
        page.by_text("Saving…", "button", within="#pane-services")
        self.assertEqual(page.js(
            "return [...document.querySelectorAll('#pane-services button')]"
            ".filter((b) => b.textContent === 'Saving…').map((b) => b.disabled)"), [True])
        time.sleep(0.5)  # the frame that shows it painted
        self.driver.screenshot("keychain-prompt-saving-760x560.png")
        wait_for(lambda: {"stored": "el-key"} in self.recorded(), 60, what="the key stored")
        page.by_text("Save", "button", within="#pane-services", timeout=30)
        self.assertEqual(page.js(
            "return document.querySelectorAll('#pane-services .field .error').length"), 0)


if __name__ == "__main__":
    main()
