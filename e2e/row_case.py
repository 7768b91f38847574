"""What the row tests share: the desktop's handlers (a .desktop handler for folders, subtitle
files and https links, known only to the test's HOME) and lookups of rows and their buttons."""

import json
import os

from harness import wait_for
from page_case import PageCase
from page_fixtures import install_desktop_handler

ROW = ("return [...document.querySelectorAll('#queue .row')]"
       ".find(r => r.querySelector('.row-title').textContent === arguments[0]) ?? null")


class RowCase(PageCase):
    def setUp(self):
        super().setUp()
        # A handler for folders, subtitle files and https links, known only to this HOME; and
        # the file manager on the bus.
        self.record = os.path.join(self.tmp, "opened.jsonl")
        install_desktop_handler(self.env["HOME"], self.record)

    def recorded(self):
        if not os.path.exists(self.record):
            return []
        with open(self.record) as f:
            return [json.loads(line) for line in f if line.strip()]

    def wait_recorded(self, entry, what):
        wait_for(lambda: entry in self.recorded(), 15, what=what)

    def row(self, title):
        return self.js(ROW, title)

    def button(self, title, label):
        """The button of the row `title` whose text or accessible name is `label`."""
        return self.js("""
            const row = [...document.querySelectorAll('#queue .row')]
              .find(r => r.querySelector('.row-title').textContent === arguments[0]);
            return row && [...row.querySelectorAll('.row-actions button')]
              .find(b => (b.getAttribute('aria-label') ?? b.textContent) === arguments[1]) || null;""",
                       title, label)

    def by_title(self):
        return {row["title"]: row for row in self.rows()}
