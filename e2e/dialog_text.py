"""Prints, as one JSON list, the texts of the labels in the native messages (alerts) that are
open, read through the accessibility bus the way a screen reader reads them; exits with 1
while there is none.

usage: dialog_text.py
"""

import json
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402


def labels(node, depth=0):
    found = []
    try:
        if node.get_role() == Atspi.Role.LABEL and node.get_name():
            found.append(node.get_name())
        for i in range(node.get_child_count()):
            found += labels(node.get_child_at_index(i), depth + 1) if depth < 20 else []
    except GLib.Error:
        pass  # a part that went away meanwhile (the page's ended web process)
    return found


texts = []
desktop = Atspi.get_desktop(0)
for a in range(desktop.get_child_count()):
    app = desktop.get_child_at_index(a)
    for w in range(app.get_child_count() if app else 0):
        window = app.get_child_at_index(w)
        if window is not None and window.get_role() == Atspi.Role.ALERT:
            texts += labels(window)
print(json.dumps(texts))
sys.exit(0 if texts else 1)
