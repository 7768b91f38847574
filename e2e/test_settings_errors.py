"""The settings dialog in the real window: a refused save and a refused folder change show their texts."""

import os

from harness import main, wait_for
from settings_support import ELEMENT, SettingsCase, toml_value

ENTER = "\ue007"


class ErrorTests(SettingsCase):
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


if __name__ == "__main__":
    main()
