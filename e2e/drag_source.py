"""A small GTK window to drag files from (text/uri-list), for the drop tests.

usage: drag_source.py X Y FILE...      a drag source offering FILE... as file:// URIs
       drag_source.py --plain X Y      just a window (something else to focus)
"""

import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

plain = sys.argv[1] == "--plain"
args = sys.argv[2:] if plain else sys.argv[1:]
x, y, files = int(args[0]), int(args[1]), args[2:]

window = Gtk.Window(title="e2e drag source")
window.set_default_size(200, 150)
window.move(x, y)
box = Gtk.EventBox()
box.add(Gtk.Label(label="drag me"))
window.add(box)

if not plain:
    # An argument that is already a file URI goes as it is (it may name bytes that are not UTF-8).
    uris = [f if f.startswith("file://") else GLib.filename_to_uri(f, None) for f in files]
    box.drag_source_set(Gdk.ModifierType.BUTTON1_MASK,
                        [Gtk.TargetEntry.new("text/uri-list", 0, 0)], Gdk.DragAction.COPY)

    def on_get(widget, context, data, info, time):
        data.set_uris(uris)

    def on_end(widget, context):
        print("drag-end", flush=True)

    box.connect("drag-data-get", on_get)
    box.connect("drag-end", on_end)

window.connect("destroy", Gtk.main_quit)
window.show_all()
print("ready", flush=True)
Gtk.main()
