"""Stand-ins for the desktop's handlers, for the opener tests.

fake_desktop.py file-manager RECORD    owns org.freedesktop.FileManager1 and records ShowItems
fake_desktop.py slow-file-manager RECORD SECONDS   the same, answering each call SECONDS late
fake_desktop.py silent-secrets RECORD  owns org.freedesktop.secrets and never answers a call
fake_desktop.py handler RECORD ARG...  what a fake .desktop handler runs: records its arguments
"""

import json
import sys

mode, record = sys.argv[1], sys.argv[2]


def write(entry):
    with open(record, "a") as f:
        f.write(json.dumps(entry) + "\n")


if mode == "handler":
    write({"opened": sys.argv[3:]})
    sys.exit(0)

import gi  # noqa: E402

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

XML = """
<node><interface name="org.freedesktop.FileManager1">
  <method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
  <method name="ShowFolders"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
</interface></node>
"""


DELAY = float(sys.argv[3]) if mode == "slow-file-manager" else 0


def on_call(connection, sender, path, interface, method, params, invocation):
    uris, _ = params.unpack()
    write({method: uris})
    if DELAY:
        GLib.timeout_add(int(DELAY * 1000), lambda: invocation.return_value(None))
    else:
        invocation.return_value(None)


def drop_calls(connection, message, incoming):
    # A Secret Service that hangs: every call to it is swallowed, so callers wait for their
    # own time limit.
    if incoming and message.get_message_type() == Gio.DBusMessageType.METHOD_CALL:
        write({"dropped": message.get_member()})
        return None
    return message


if mode == "silent-secrets":
    connection = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    connection.add_filter(drop_calls)
    Gio.bus_own_name_on_connection(connection, "org.freedesktop.secrets",
                                   Gio.BusNameOwnerFlags.NONE,
                                   lambda c, n: print("ready", flush=True),
                                   lambda c, n: sys.exit("lost"))
    GLib.MainLoop().run()


def on_bus(connection, name):
    info = Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0]
    connection.register_object("/org/freedesktop/FileManager1", info, on_call, None, None)


Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.FileManager1", Gio.BusNameOwnerFlags.NONE,
                 on_bus, lambda c, n: print("ready", flush=True), lambda c, n: sys.exit("lost"))
GLib.MainLoop().run()
