"""The settings dialog's Watch folders tab, with the real folder dialog typed into by xdotool
and the real watched-folder service picking up a copied video."""

import os
import shutil
import time

from harness import main, wait_for
from settings_support import SettingsCase, toml_value
from stand_ins import Services, spoken_clip


def watch_entries(text):
    """The [[watch]] tables of a settings text, each as a dict of raw values."""
    entries, current = [], None
    for line in text.splitlines():
        line = line.strip()
        if line == "[[watch]]":
            current = {}
            entries.append(current)
        elif line.startswith("["):
            current = None
        elif current is not None and "=" in line:
            name, value = line.split("=", 1)
            current[name.strip()] = value.strip()
    return entries


class FolderCase(SettingsCase):
    def setUp(self):
        super().setUp()
        # The folder dialog opens on a folder, not on its list of recent files, where a typed
        # folder cannot be entered.
        gtk = os.path.join(self.tmp, "xdg-config", "gtk-3.0")
        os.makedirs(gtk)
        with open(os.path.join(gtk, "settings.ini"), "w") as f:
            f.write("[Settings]\ngtk-recent-files-enabled=false\n")
        self.env["XDG_CONFIG_HOME"] = os.path.dirname(gtk)

    def pick_folder(self, page, path):
        """"Add folder…", then the folder typed into the real folder dialog."""
        page.click(page.by_text("Add folder…", "button", "#pane-folders"))
        dialog = self.xdo.wait_window("^Watch a folder$")
        time.sleep(0.5)
        self.xdo("windowfocus", "--sync", dialog)
        self.xdo("key", "ctrl+l")
        time.sleep(0.3)
        self.xdo("type", "--delay", "10", path + "/")
        time.sleep(0.5)
        self.xdo("key", "Return")  # into the folder
        time.sleep(0.8)
        self.xdo("key", "alt+s")  # "Select": the folder now open
        wait_for(lambda: not self.xdo.windows("^Watch a folder$"), 10,
                 what="the folder dialog to close")

    def cards(self, page):
        return page.js("return [...document.querySelectorAll('#pane-folders .folder')].map(c => {"
                       " const name = c.querySelector('strong');"
                       " return [name.textContent, name.title,"
                       " c.querySelector('button.link').getAttribute('aria-label'),"
                       " [...c.querySelectorAll('input')].map(i => i.checked)]; })")

    def click_check(self, page, card, text):
        page.click(page.element("""
            const card = document.querySelectorAll('#pane-folders .folder')[arguments[0]];
            const label = card && [...card.querySelectorAll('label.check')]
              .find(l => l.textContent === arguments[1]);
            return label ? label.querySelector('input') : null;""", card, text))

    def remove(self, page, card):
        page.click(page.element("return document.querySelectorAll('#pane-folders .folder')"
                                "[arguments[0]]?.querySelector('button.link') ?? null", card))


class WatchTests(FolderCase):
    def test_a_folder_from_the_dialog_is_watched_until_removed(self):
        services = Services()
        self.addCleanup(services.stop)
        self.env.update(services.env(chat=()), ELEVENLABS_API_KEY="el-env-key")
        self.write_config('[translate]\nprovider = "none"\n')
        incoming = os.path.join(self.tmp, "incoming")
        os.makedirs(incoming)
        clip = spoken_clip(os.path.join(self.tmp, "source.mp4"), seconds=6)

        driver, page = self.start_page()
        self.assertEqual(page.text("#watch-edit"), "Watch a folder…")
        page.click(page.find("#watch-edit"))
        wait_for(page.dialog_open, 5, what="the dialog")
        self.assertTrue(page.visible("#pane-folders"))
        self.assertEqual(page.text("#pane-folders p.muted"), "No folders yet")

        self.pick_folder(page, incoming)
        wait_for(lambda: self.cards(page), 10, what="the folder card")
        self.assertEqual(self.cards(page),
                         [["incoming", incoming, "Stop watching incoming", [False, False]]])
        self.assertEqual(page.text("#watch-summary"), "Watching incoming")
        self.assertEqual(page.text("#watch-edit"), "Edit")
        [entry] = watch_entries(self.config_text())
        self.assertEqual((entry["path"], entry["recursive"], entry["backfill"], entry["jav_only"]),
                         (f'"{incoming}"', "true", "false", "false"))

        self.click_check(page, 0, "Include videos already in the folder")
        wait_for(lambda: watch_entries(self.config_text())[0]["backfill"] == "true", 10,
                 what="backfill in the file")
        self.click_check(page, 0, "Only files named with a product code, like ABC-123")
        wait_for(lambda: watch_entries(self.config_text())[0]["jav_only"] == "true", 10,
                 what="jav_only in the file")
        wait_for(lambda: self.cards(page)[0][3] == [True, True], 5, what="both boxes checked")

        # A video copied in afterwards becomes a job and then a library row.
        shutil.copy(clip, os.path.join(incoming, "ABC-123.mp4"))
        wait_for(lambda: "ABC-123.mp4" in (page.text("#queue") or ""), 40,
                 what="the watched video to be queued")
        page.key("\ue00c")
        wait_for(lambda: os.path.exists(os.path.join(incoming, "ABC-123.srt")), 40,
                 what="its subtitles")
        wait_for(lambda: page.js("return [...document.querySelectorAll('#queue .row')]"
                                 ".map(r => r.querySelector('.row-title').textContent)") ==
                 ["ABC-123.mp4"] and "Up next" not in page.text("#queue"), 10,
                 what="the library row")
        self.assertEqual(len(services.requests("stt")), 1)

        # Remove: the list empties and the folder is no longer watched.
        page.click(page.find("#watch-edit"))
        wait_for(lambda: self.cards(page), 5, what="the card")
        self.remove(page, 0)
        wait_for(lambda: page.text("#pane-folders p.muted") == "No folders yet", 10,
                 what="the empty list")
        self.assertEqual(watch_entries(self.config_text()), [])
        self.assertEqual(page.text("#watch-summary"),
                         "Subtitle new videos in a folder automatically")
        shutil.copy(clip, os.path.join(incoming, "ABC-124.mp4"))
        time.sleep(18)  # past three checks of the 5-second loop
        self.assertNotIn("ABC-124", page.text("#queue"))
        self.assertEqual(len(services.requests("stt")), 1)


class FolderRuleTests(FolderCase):
    def test_adding_dedupes_by_exact_text_and_remove_drops_every_copy(self):
        films = os.path.join(self.tmp, "Films")
        shows = os.path.join(self.tmp, "Shows")
        os.makedirs(films)
        os.makedirs(shows)
        # Written by hand: the same folder twice, and a comment that only a rewrite removes.
        self.write_config('# by hand\n[translate]\nprovider = "none"\n\n'
                          f'[[watch]]\npath = "{films}"\nadded_at = 100\n\n'
                          f'[[watch]]\npath = "{shows}"\nbackfill = true\n\n'
                          f'[[watch]]\npath = "{films}"\nrecursive = false\nadded_at = 200\n')
        driver, page = self.start_page()
        self.assertEqual(page.text("#watch-summary"), "Watching Films and 2 more")
        page.click(page.find("#watch-edit"))
        wait_for(lambda: self.cards(page), 5, what="the cards")
        self.assertEqual([c[0] for c in self.cards(page)], ["Films", "Shows", "Films"])

        # Picking a folder already there appends nothing, but the list is still sent.
        self.pick_folder(page, films)
        wait_for(lambda: "# by hand" not in self.config_text(), 10, what="the list to be sent")
        entries = watch_entries(self.config_text())
        self.assertEqual([e["path"] for e in entries], [f'"{films}"', f'"{shows}"', f'"{films}"'])
        self.assertEqual([c[0] for c in self.cards(page)], ["Films", "Shows", "Films"])

        # A checkbox changes every folder of that path.
        self.click_check(page, 2, "Include videos already in the folder")
        wait_for(lambda: [e["backfill"] for e in watch_entries(self.config_text())] ==
                 ["true", "true", "true"], 10, what="backfill on both copies")
        wait_for(lambda: [c[3][0] for c in self.cards(page)] == [True, True, True], 5,
                 what="the list read back")

        # Remove drops both copies of the path.
        self.remove(page, 0)
        wait_for(lambda: [c[0] for c in self.cards(page)] == ["Shows"], 10, what="one card")
        self.assertEqual([e["path"] for e in watch_entries(self.config_text())], [f'"{shows}"'])
        self.assertEqual(page.text("#watch-summary"), "Watching Shows")
        self.assertEqual(toml_value(self.config_text(), "translate", "provider"), '"none"')


if __name__ == "__main__":
    main()
