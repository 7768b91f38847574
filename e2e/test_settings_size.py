"""The settings dialog in the real window at its sizes: the minimum size, long folder names,
the key field "Add key" asks for, screenshots of both tabs."""

import os

from harness import main, wait_for
from settings_support import ELEMENT, SettingsCase

ESCAPE = "\ue00c"

# Whether a control's field, its label with it, is wholly inside the dialog's view, below its
# sticky bar, and whether the control has the focus.
IN_VIEW = """
const control = arguments[0];
const dialog = document.getElementById('settings');
const box = dialog.getBoundingClientRect();
const top = dialog.querySelector('.bar').getBoundingClientRect().bottom;
const bottom = box.top + dialog.clientTop + dialog.clientHeight;
const r = control.closest('.field').getBoundingClientRect();
// clientHeight is in whole pixels, the rows' edges are not.
return [r.top >= top - 1 && r.bottom <= bottom + 1, document.activeElement === control];"""


class SizeTests(SettingsCase):
    def test_at_the_minimum_size_escape_and_the_backdrop_close_it(self):
        self.driver, page = self.start_page()
        window = self.resize(520, 420)
        self.open_settings(page)
        rect = page.js("const r = document.getElementById('settings').getBoundingClientRect();"
                       "return [r.width, r.height]")
        self.assertEqual(round(rect[0]), 488)
        self.assertLessEqual(rect[1], 420 - 32)
        page.key(ESCAPE)
        wait_for(lambda: not page.dialog_open(), 5, what="Escape to close the dialog")

        # The tab stays while the page lives; the backdrop closes the dialog.
        page.click(page.find("#watch-edit"))
        wait_for(page.dialog_open, 5, what="the dialog")
        self.assertEqual(page.js("return document.getElementById('tab-folders')"
                                 ".getAttribute('aria-selected')"), "true")
        page.click(page.find("#close-settings"))
        wait_for(lambda: not page.dialog_open(), 5, what="the close button")
        self.open_settings(page)  # the gear opens Services
        self.assertTrue(page.visible("#pane-services"))
        self.assertFalse(page.visible("#pane-folders"))
        x, y, _, _ = self.xdo.geometry(window)
        self.xdo("mousemove", "--sync", x + 6, y + 6)
        self.xdo("click", 1)
        wait_for(lambda: not page.dialog_open(), 5, what="the backdrop click")

        self.resize(760, 560)
        self.open_settings(page)
        self.assertEqual(round(page.js("return document.getElementById('settings')"
                                       ".getBoundingClientRect().width")), 560)

    def test_a_long_folder_name_keeps_remove_inside_its_card_and_nothing_scrolls_sideways(self):
        long_name = os.path.join(self.tmp, "A folder whose name is far too long for any card "
                                 "of the settings dialog to show whole" * 2)
        os.makedirs(long_name)
        self.write_config(f'[[watch]]\npath = "{long_name}"\n')
        self.driver, page = self.start_page()
        for width, height in [(760, 560), (520, 420)]:
            with self.subTest(f"{width}x{height}"):
                self.resize(width, height)
                page.click(page.find("#watch-edit"))
                wait_for(lambda: page.visible("#pane-folders .folder"), 5, what="the card")
                # Opened on Watch folders, the focus is on that tab, not on Services.
                self.assertEqual(page.js("return document.activeElement.id"), "tab-folders")
                box = page.js("""
                    const card = document.querySelector('#pane-folders .folder').getBoundingClientRect();
                    const link = document.querySelector('#pane-folders .folder button.link');
                    const r = link.getBoundingClientRect();
                    const d = document.getElementById('settings');
                    return {left: r.left - card.left, right: card.right - r.right, width: r.width,
                            natural: link.scrollWidth, sideways: d.scrollWidth - d.clientWidth};""")
                self.assertGreaterEqual(box["right"], 12, box)  # inside the card's padding
                self.assertGreaterEqual(box["width"], box["natural"], box)
                self.assertGreater(box["width"], 40, box)
                self.assertEqual(box["sideways"], 0, box)
                page.click(page.find("#tab-services"))
                self.assertEqual(page.js("const d = document.getElementById('settings');"
                                         " return d.scrollWidth - d.clientWidth"), 0)
                page.key(ESCAPE)
                wait_for(lambda: not page.dialog_open(), 5, what="the dialog to close")

    def test_add_key_brings_the_needed_keys_field_into_view_and_focuses_it(self):
        # The transcription key is saved: the banner asks for xAI's, whose row is far down.
        os.makedirs(os.path.dirname(self.credentials_path), exist_ok=True)
        with open(self.credentials_path, "w") as f:
            f.write('elevenlabs = "el-key"\n')
        self.driver, page = self.start_page()
        self.assertEqual(page.text("#setup-text"), "Add your xAI API key to start making subtitles.")
        for width, height in [(760, 560), (520, 420)]:
            with self.subTest(f"{width}x{height}"):
                self.resize(width, height)
                page.click(page.find("#setup-add"))
                wait_for(page.dialog_open, 5, what="the dialog")
                field = page.control("xAI API key", "input")
                self.assertEqual(page.js(IN_VIEW, {ELEMENT: field}), [True, True])
                self.driver.screenshot(f"settings-add-key-{width}x{height}.png")
                page.key(ESCAPE)
                wait_for(lambda: not page.dialog_open(), 5, what="the dialog to close")

    def test_screenshots_of_both_tabs(self):
        films = os.path.join(self.tmp, "Films")
        other = os.path.join(self.tmp, "A folder with a rather long name for the card to cut")
        os.makedirs(films)
        os.makedirs(other)
        self.write_config('[translate]\nprovider = "xai"\nfallback = "gemini"\n\n'
                          f'[[watch]]\npath = "{films}"\nbackfill = true\n\n'
                          f'[[watch]]\npath = "{other}"\njav_only = true\n')
        with open(self.credentials_path, "w") as f:
            f.write('elevenlabs = "el-key"\n')
        self.driver, page = self.start_page()
        for width, height in [(760, 560), (520, 420)]:
            self.resize(width, height)
            self.open_settings(page)
            self.driver.screenshot(f"settings-services-{width}x{height}.png")
            page.click(page.find("#tab-folders"))
            wait_for(lambda: page.visible("#pane-folders .folder"), 5, what="the folder cards")
            self.driver.screenshot(f"settings-folders-{width}x{height}.png")
            page.click(page.find("#tab-services"))
            page.key(ESCAPE)
            wait_for(lambda: not page.dialog_open(), 5, what="the dialog to close")
            self.driver.screenshot(f"main-{width}x{height}.png")


if __name__ == "__main__":
    main()
