"""The page in the real window: first start, banners, library rows, the row menu, the footer,
hostile names, and the look (palette, pixel font, glyphs, screenshots)."""

import os
import time

from harness import HERE, PYTHON, main, wait_for
from page_case import CHECK, PageCase
from page_fixtures import seed_library, write_settings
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


class LibraryTests(PageCase):
    HOSTILE = ["a<b>&c.mp4", "<img src=x onerror=alert(1)>.mp4"]

    def seed(self, at):
        """Four library items made 30 and 90 seconds before the second `at`, with the
        durations of the length table, then the two hostile names. A duration the page gets
        as null cannot be stored (the library keeps numbers only), so 0 stands in for it."""
        items = [("none.mp4", "0", at - 30), ("short.mp4", "59.4", at - 90),
                 ("half.mp4", "59.5", at - 30), ("hour.mp4", "3600", at - 90)]
        items += [(name, "12", at - 7200) for name in self.HOSTILE]
        # Newest first, as the library keeps them.
        return seed_library(self.home, sorted(items, key=lambda i: -i[2]))

    def test_library_rows_read_back(self):
        # The items are dated from a second `at` shortly after the start, so a slow start
        # (sanitizer builds) is tried again with more room.
        margin = 6
        while True:
            at = int(time.time()) + margin
            self.seed(at)
            self.launch(ELEVENLABS_API_KEY="k", XAI_API_KEY="k")
            if time.time() < at - 0.5 or margin > 100:
                break
            self.driver.quit()
            margin *= 3
        # The page reads the clock when it draws: draw it again early in the second `at`.
        wait_for(lambda: time.time() >= at + 0.05, 15, what="the chosen second")
        self.driver.request("POST", self.driver.s("/refresh"), {})
        self.wait_drawn()
        self.assertLess(time.time(), at + 1, "the page was drawn too late to check the edges")
        rows = {row["title"]: row for row in self.rows()}

        table = [
            ("none.mp4", "0s · just now"),
            ("half.mp4", "1m · just now"),
            ("short.mp4", "59s · 1 minute ago"),
            ("hour.mp4", "1h 0m · 1 minute ago"),
        ]
        for title, detail in table:
            with self.subTest(title):
                self.assertIn(title, rows)
                self.assertEqual(rows[title]["detail"], detail)
                self.assertEqual(rows[title]["tip"], title)
                self.assertEqual(rows[title]["icon"], CHECK + " ok")
                self.assertEqual(rows[title]["buttons"], ["Show in folder"])

        # Hostile names stay text: shown literally, nothing of them parsed as markup.
        for name in self.HOSTILE:
            with self.subTest(name):
                self.assertEqual(rows[name]["title"], name)
                self.assertEqual(rows[name]["detail"], "12s · 2 hours ago")
        self.assertEqual(self.js("return document.querySelectorAll('#queue img, #queue b').length"), 0)
        self.assertFalse(self.shown("empty"))
        self.screenshots("library")

    def test_row_menu_entries_focus_and_escape(self):
        self.seed(int(time.time()))
        self.launch(ELEVENLABS_API_KEY="k", XAI_API_KEY="k")
        row = self.element("return document.querySelector('#queue > li')")
        self.pointer(row, button=2)
        menu = wait_for(lambda: self.js("""
            const m = document.querySelector('.menu');
            return m && {entries: [...m.children].map(c => c.tagName === 'HR' ? '---' : c.textContent),
                         focused: document.activeElement.textContent};"""), 5, what="the row menu")
        self.assertEqual(menu["entries"], ["Show in folder", "Open subtitles", "Save a copy…", "---",
                                           "Remove from list"])
        self.assertEqual(menu["focused"], "Show in folder")
        self.driver.screenshot("page-menu-760x560.png")
        self.press("\ue00c")  # Escape
        wait_for(lambda: self.js("return document.querySelector('.menu') === null"), 5,
                 what="Escape to close the menu")

        # Near the bottom right corner, the menu ends 8 pixels inside the window.
        gaps = self.js("""
            const row = document.querySelector('#queue > li');
            row.dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, cancelable: true,
                                                             clientX: innerWidth - 2, clientY: innerHeight - 2}));
            const r = document.querySelector('.menu').getBoundingClientRect();
            return [innerWidth - r.right, innerHeight - r.bottom];""")
        self.assertEqual(gaps, [8, 8])
        # A press outside closes it.
        self.pointer(self.element("return document.querySelector('.brand')"))
        wait_for(lambda: self.js("return document.querySelector('.menu') === null"), 5,
                 what="a press outside to close the menu")

        # "Remove from list" forgets the item; the library change redraws the list.
        before = len(self.rows())
        self.pointer(row, button=2)
        entry = wait_for(lambda: self.element(
            "return [...document.querySelectorAll('.menu button')].pop()"), 5, what="the menu")
        self.pointer(entry)
        wait_for(lambda: len(self.rows()) == before - 1, 10, what="the item to leave the list")


class FooterTests(PageCase):
    def test_footer_forms(self):
        self.launch(ELEVENLABS_API_KEY="k", XAI_API_KEY="k")
        films = os.path.join(self.tmp, "Films")
        others = [os.path.join(self.tmp, name) for name in ("Series", "Clips")]
        for folder in [films] + others:
            os.mkdir(folder)
        table = [
            ([], "Subtitle new videos in a folder automatically", "Watch a folder…", "0 0 8 6"),
            ([films], "Watching Films", "Edit", "0 0 8 5"),
            ([films + "/"] + others, "Watching Films and 2 more", "Edit", "0 0 8 5"),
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
                self.assertEqual(self.js("return document.querySelector('#watch-glyph svg')"
                                         ".getAttribute('viewBox')"), glyph)


class LookTests(PageCase):
    PALETTE = {
        "--night": "#0d1220", "--surface": "#141b31", "--line": "#2a3454", "--ink": "#05070d",
        "--text": "#f2efe9", "--muted": "#b4bad0", "--accent": "#ef4444",
        "--accent-text": "#ff8a8a", "--button": "#dc2626", "--button-strong": "#b91c1c",
        "--ok": "#6ee7a0", "--warn": "#ffc866",
    }

    def test_pixel_font_palette_and_glyphs(self):
        self.launch()
        look = self.js("""
            const root = getComputedStyle(document.documentElement);
            const css = (sel, prop) => getComputedStyle(document.querySelector(sel))[prop];
            return {
              palette: Object.fromEntries(arguments[0].map(p => [p, root.getPropertyValue(p).trim()])),
              font: [...document.fonts].map(f => [f.family.replace(/"/g, ''), f.status, f.weight]),
              fontReady: document.fonts.check('700 18px "Pixelify Sans"'),
              brandFont: css('.brand', 'fontFamily'),
              body: [css('body', 'backgroundColor'), css('body', 'color')],
              footer: css('.foot', 'backgroundColor'),
              banner: css('#setup', 'backgroundColor'),
              prominent: [css('#setup-add', 'backgroundColor'), css('#setup-add', 'color')],
              link: css('#setup-signup', 'color'),
              warnGlyph: css('#setup svg.px', 'color'),
              mutedGlyph: css('#watch-glyph svg.px', 'color'),
              // The cat's cells by colour, counted from the runs of its paths ("h" and a length).
              cat: [...document.querySelectorAll('#glyph-cat path')].flatMap(p => {
                const cells = [...p.getAttribute('d').matchAll(/h(\d+)/g)]
                  .reduce((n, m) => n + Number(m[1]), 0);
                return Array(cells).fill(getComputedStyle(p).fill);
              }),
              catShown: document.querySelector('.brand svg use').getAttribute('href'),
              glyphs: [...document.querySelectorAll('svg.px')].map(s => [
                s.getAttribute('viewBox'), s.getAttribute('width'), s.getAttribute('height'),
                s.getAttribute('shape-rendering'), s.getAttribute('aria-hidden')]),
            };""", list(self.PALETTE))
        self.assertEqual(look["palette"], self.PALETTE)
        self.assertEqual(look["font"], [["Pixelify Sans", "loaded", "400 700"]])
        self.assertTrue(look["fontReady"])
        self.assertTrue(look["brandFont"].startswith('"Pixelify Sans"'), look["brandFont"])
        self.assertEqual(look["body"], ["rgb(13, 18, 32)", "rgb(242, 239, 233)"])
        self.assertEqual(look["footer"], "rgb(20, 27, 49)")
        self.assertEqual(look["banner"], "rgb(20, 27, 49)")
        self.assertEqual(look["prominent"], ["rgb(220, 38, 38)", "rgb(255, 255, 255)"])
        self.assertEqual(look["link"], "rgb(255, 138, 138)")
        self.assertEqual(look["warnGlyph"], "rgb(255, 200, 102)")
        self.assertEqual(look["mutedGlyph"], "rgb(180, 186, 208)")
        # The cat in its own colours: ink outline and eyes, a text-coloured face, a pink nose
        # and an accent collar; 12 x 10 cells at scale 2.
        self.assertEqual(sorted(set(look["cat"])), sorted({
            "rgb(5, 7, 13)", "rgb(242, 239, 233)", "rgb(249, 168, 180)", "rgb(239, 68, 68)"}))
        self.assertEqual(look["cat"].count("rgb(249, 168, 180)"), 2)
        self.assertEqual(look["cat"].count("rgb(239, 68, 68)"), 6)
        self.assertEqual(len(look["cat"]), 92)
        self.assertEqual(look["catShown"], "#glyph-cat")
        glyphs = {tuple(g) for g in look["glyphs"]}
        for expected in [("0 0 12 10", "24", "20"),   # the brand cat at scale 2
                         ("0 0 8 8", "16", "16"),     # the gear
                         ("0 0 7 6", "21", "18"),     # the banner check at scale 3
                         ("0 0 8 4", "24", "12"),     # the banner key at scale 3
                         ("0 0 5 5", "10", "10")]:    # the dialog's close glyph
            self.assertIn(expected + ("crispEdges", "true"), glyphs)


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
    def test_a_dropped_folder_is_sent_with_add_and_the_overlay_follows_the_drag(self):
        folder = os.path.join(self.tmp, "Holiday")
        os.mkdir(folder)
        for name in ("b.mkv", "A.MP4", "notes.txt"):
            open(os.path.join(folder, name), "w").close()
        self.launch()
        self.spawn([PYTHON, os.path.join(HERE, "drag_source.py"), "900", "100", folder])
        self.xdo.wait_window("^e2e drag source$")
        time.sleep(0.3)
        dropping = "return document.body.classList.contains('dropping')"

        self.xdo("mousemove", "--sync", 1000, 175)
        self.xdo("mousedown", 1)
        for i in range(22):
            self.xdo("mousemove", 990 - i * 30, 175 + i * 6)
            time.sleep(0.05)
        self.xdo("mousemove", 380, 300)
        wait_for(lambda: self.js(dropping), 10, what="the drop overlay")
        self.assertEqual(self.js("return getComputedStyle(document.getElementById('drop')).display"), "flex")
        self.driver.screenshot("page-dropping-760x560.png")
        self.xdo("mouseup", 1)

        # The folder went to add as it was: the shell kept its two videos, A.MP4 first.
        rows = wait_for(lambda: (r := self.rows()) and len(r) == 2 and r, 15, what="the dropped videos")
        self.assertEqual([row["title"] for row in rows], ["A.MP4", "b.mkv"])
        wait_for(lambda: not self.js(dropping), 5, what="the overlay to go")


class SettingsTypoTests(PageCase):
    def test_a_settings_typo_draws_the_window_with_the_error_in_the_banner_and_the_dialog(self):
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
        wait_for(feed.calls, 15, what="the update check")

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
