"""The settings dialog in the real window: a refused save and a refused folder change show their texts."""

import os
import time

from harness import HERE, PYTHON, main, wait_for
from settings_support import ELEMENT, SettingsCase, toml_value

ENTER = "\ue007"


def banner(page):
    """The setup banner's text as shown: nothing while it is hidden."""
    return page.js("const b = document.getElementById('setup'); return b.hidden ? '' : b.textContent")


# A lone UTF-16 surrogate has no key to type: the field gets it as a paste of broken text would
# give it, then the events the field sends when its text is taken.
BROKEN_VALUE = """
const [input, text] = arguments;
input.focus();
input.value = text + '\\ud800';
input.dispatchEvent(new Event('input', {bubbles: true}));
input.dispatchEvent(new Event('change', {bubbles: true}));"""


class ErrorTests(SettingsCase):
    def test_a_value_with_a_broken_character_is_refused_and_later_changes_still_save(self):
        self.write_config('[transcribe]\nlanguage = "ja"\n')
        self.driver, page = self.start_page()
        driver = self.driver
        self.open_settings(page)
        page.js(BROKEN_VALUE, {ELEMENT: page.control("Spoken language")}, "zh")
        # Told under the field, where the person is looking.
        error = page.wait_text("#pane-services .field .error", lambda t: "broken" in t,
                               what="the refusal")
        self.assertEqual(error, "Not saved: the text holds a broken character. Type it again.")
        self.assertEqual(page.js("return document.querySelector('#pane-services .field .error')"
                                 ".closest('.field').querySelector('.field-label').textContent"),
                         "Spoken language")
        self.assertEqual(page.js("return arguments[0].value",
                                 {ELEMENT: page.control("Spoken language")}), "ja")
        self.assertEqual(self.config_text(), '[transcribe]\nlanguage = "ja"\n')
        for width, height in ((760, 560), (520, 420)):
            self.resize(width, height)
            driver.screenshot(f"settings-broken-value-{width}x{height}.png")
        self.resize(760, 560)

        # Every later change saves, and the text goes with the first.
        page.type(page.control("Spoken language"), "\ue003\ue003ko" + ENTER)
        wait_for(lambda: toml_value(self.config_text(), "transcribe", "language") == '"ko"', 10,
                 what="the next change saved")
        wait_for(lambda: page.text("#pane-services .error") is None, 10, what="the text to go")
        page.choose("Service", "Off")
        wait_for(lambda: toml_value(self.config_text(), "translate", "provider") == '"none"', 10,
                 what="a later change saved")
        # Drawn anew after that save, with no translation fields: nothing is left to replace
        # the key field below.
        wait_for(lambda: "Model" not in page.labels(), 10, what="the pane drawn after the save")

        # A key with a broken character is refused in its row, keeping the field; a whole one
        # then saves.
        key = page.control("ElevenLabs API key", "input")
        page.js(BROKEN_VALUE, {ELEMENT: key}, "el-secret")
        page.click(page.by_text("Save", "button", "#pane-services"))
        self.assertEqual(page.wait_text("#pane-services .error", lambda t: "broken" in t,
                                        what="the key's refusal"),
                         "This key holds a broken character and was not saved. Paste it again.")
        for width, height in ((760, 560), (520, 420)):
            self.resize(width, height)
            driver.screenshot(f"settings-broken-key-{width}x{height}.png")
        self.resize(760, 560)
        self.assertFalse(os.path.exists(self.credentials_path))
        key = page.control("ElevenLabs API key", "input")
        page.clear(key)
        page.type(key, "el-whole" + ENTER)
        wait_for(lambda: 'elevenlabs = "el-whole"' in self.credentials_text(), 10,
                 what="the whole key saved")
        wait_for(lambda: page.text("#pane-services .error") is None, 10, what="the text to go")

    def test_each_refused_field_keeps_its_refusal_until_it_is_changed(self):
        self.write_config('[transcribe]\nlanguage = "ja"\n\n[translate]\ntarget_language = "German"\n')
        self.driver, page = self.start_page()
        driver = self.driver
        self.open_settings(page)
        refusal = "Not saved: the text holds a broken character. Type it again."
        refused = """
            return [...document.querySelectorAll('#pane-services .field')]
              .filter(f => f.querySelector(':scope > .error'))
              .map(f => [f.querySelector('.field-label').textContent,
                         f.querySelector(':scope > .error').textContent]);"""

        def value(name):
            return page.js("return arguments[0].value", {ELEMENT: page.control(name)})

        page.js(BROKEN_VALUE, {ELEMENT: page.control("Spoken language")}, "ko")
        wait_for(lambda: page.js(refused) == [["Spoken language", refusal]], 10,
                 what="the first refusal")
        page.js(BROKEN_VALUE, {ELEMENT: page.control("Translate into")}, "French")
        wait_for(lambda: len(page.js(refused)) == 2, 10, what="the second refusal")
        # Both told, each under its own field, which shows what is saved.
        self.assertEqual(page.js(refused), [["Spoken language", refusal], ["Translate into", refusal]])
        self.assertEqual((value("Spoken language"), value("Translate into")), ("ja", "German"))
        self.assertEqual(self.config_text(),
                         '[transcribe]\nlanguage = "ja"\n\n[translate]\ntarget_language = "German"\n')
        # Too far apart for one view: one picture each.
        for width, height in ((760, 560), (520, 420)):
            self.resize(width, height)
            for n in range(2):
                page.js("document.querySelectorAll('#pane-services .field > .error')[arguments[0]]"
                        ".closest('.field').scrollIntoView({block: 'center'})", n)
                time.sleep(0.2)  # painted
                driver.screenshot(f"settings-two-refusals-{n + 1}-{width}x{height}.png")
        self.resize(760, 560)

        # A save of another field, and the pane drawn anew after it, keep both.
        page.choose("If that fails", "Use Google Gemini")
        wait_for(lambda: toml_value(self.config_text(), "translate", "fallback")
                 == '"gemini"', 10, what="the other field saved")
        wait_for(lambda: "Google Gemini API key" in page.labels(), 10, what="the pane drawn anew")
        self.assertEqual(page.js(refused), [["Spoken language", refusal], ["Translate into", refusal]])

        # Typed again, as the refusal says: each field's refusal goes with its own change.
        page.type(page.control("Spoken language"), "\ue003\ue003ko" + ENTER)
        wait_for(lambda: toml_value(self.config_text(), "transcribe", "language") == '"ko"', 10,
                 what="the first field saved")
        wait_for(lambda: page.js(refused) == [["Translate into", refusal]], 10,
                 what="the first refusal to go")
        page.type(page.control("Translate into"), "\ue003" * len("German") + "French" + ENTER)
        wait_for(lambda: toml_value(self.config_text(), "translate", "target_language")
                 == '"French"', 10, what="the second field saved")
        wait_for(lambda: page.js(refused) == [], 10, what="the second refusal to go")

    def test_a_refused_save_shows_its_text_and_the_dialog_keeps_working(self):
        self.write_config('[transcribe]\nlanguage = "ja"\n')
        driver, page = self.start_page()
        self.open_settings(page)
        # Broken after the page has read it.
        with open(self.config_path, "w") as f:
            f.write("[transcribe\nlanguage = ")
        language = page.control("Spoken language")
        page.type(language, "\ue003\ue003zh" + ENTER)  # two backspaces over "ja"
        error = wait_for(lambda: page.text("#pane-services .error"), 10, what="the error")
        self.assertIn("config.toml", error)
        self.assertIn("is not valid", error)
        self.assertEqual(page.js("return document.querySelector('#pane-services .error')"
                                 ".getAttribute('role')"), "alert")
        self.assertEqual(page.text("#pane-services .error"),
                         page.text("#pane-services > :last-child"))
        # The edit stays on the page; the file is not touched.
        self.assertEqual(page.js("return arguments[0].value",
                                 {ELEMENT: page.control("Spoken language")}), "zh")
        self.assertEqual(self.config_text(), "[transcribe\nlanguage = ")
        # The setup banner tells the same from readiness.
        self.assertIn("is not valid", page.text("#setup-text"))

        # Mended by hand: the next save goes through and the error goes.
        os.remove(self.config_path)
        page.choose("Service", "Off")
        wait_for(lambda: page.text("#pane-services .error") is None, 10, what="the error to go")
        text = self.config_text()
        self.assertEqual(toml_value(text, "translate", "provider"), '"none"')
        self.assertEqual(toml_value(text, "transcribe", "language"), '"zh"')

    def test_a_refused_folder_change_shows_on_the_services_tab(self):
        films = os.path.join(self.tmp, "Films")
        os.makedirs(films)
        self.write_config(f'[[watch]]\npath = "{films}"\n')
        driver, page = self.start_page()
        page.click(page.find("#watch-edit"))
        remove = page.by_text("Remove", "button", "#pane-folders")
        with open(self.config_path, "w") as f:
            f.write("watch = [")
        page.click(remove)
        # The list read back from a file that cannot be read is empty; the file stays.
        wait_for(lambda: page.text("#pane-folders p.muted") == "No folders yet", 10,
                 what="the read-back")
        self.assertEqual(self.config_text(), "watch = [")
        self.assertIsNone(page.text("#pane-folders .error"))
        page.click(page.find("#tab-services"))
        self.assertIn("is not valid", page.text("#pane-services .error"))

    def test_a_file_mended_by_hand_clears_the_error_when_the_window_gains_focus_or_the_dialog_opens(self):
        for how in ("focus", "dialog"):
            with self.subTest(how):
                self.write_config("[transcribe\nlanguage = ")
                driver, page = self.start_page()
                self.assertIn("is not valid", page.text("#setup-text"))
                self.open_settings(page)
                self.assertIn("is not valid", page.text("#pane-services .error"))
                page.click(page.find("#close-settings"))
                wait_for(lambda: not page.dialog_open(), 5, what="the dialog to close")

                self.write_config('[transcribe]\nlanguage = "ko"\n')
                if how == "focus":
                    # Away to another window, as to an editor, and back.
                    window = self.xdo.wait_window()
                    self.spawn([PYTHON, os.path.join(HERE, "drag_source.py"), "--plain", "900", "600"])
                    other = self.xdo.wait_window("^e2e drag source$")
                    self.xdo("windowfocus", "--sync", other)
                    time.sleep(0.3)
                    self.xdo("windowfocus", "--sync", window)
                    wait_for(lambda: "is not valid" not in banner(page), 10,
                             what="the banner to let go of the error")
                    for width, height in ((760, 560), (520, 420)):
                        self.xdo("windowsize", "--sync", window, width, height)
                        wait_for(lambda: page.js("return [innerWidth, innerHeight]") == [width, height],
                                 5, what=f"the window at {width}x{height}")
                        time.sleep(0.2)
                        driver.screenshot(f"settings-mended-{width}x{height}.png")
                self.open_settings(page)
                language = wait_for(lambda: page.js(
                    "return document.querySelector('#pane-services input[type=text]')?.value ?? null"),
                    10, what="the dialog's fields")
                self.assertEqual(language, "ko")
                self.assertIsNone(page.text("#pane-services .error"))
                self.assertNotIn("is not valid", banner(page))
                driver.quit()


if __name__ == "__main__":
    main()
