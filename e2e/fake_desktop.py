"""Stand-ins for the desktop's handlers, for the opener tests.

fake_desktop.py file-manager RECORD    owns org.freedesktop.FileManager1 and records ShowItems
fake_desktop.py slow-file-manager RECORD SECONDS   the same, answering each call SECONDS late
fake_desktop.py silent-secrets RECORD  owns org.freedesktop.secrets and never answers a call
fake_desktop.py prompting-secrets RECORD SECONDS   a Secret Service without a keyring: the
    first save asks for a new one through a prompt that a "person" closes after SECONDS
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


SECRETS_XML = """
<node>
<interface name="org.freedesktop.Secret.Service">
  <method name="OpenSession"><arg type="s" direction="in"/><arg type="v" direction="in"/>
    <arg type="v" direction="out"/><arg type="o" direction="out"/></method>
  <method name="ReadAlias"><arg type="s" direction="in"/><arg type="o" direction="out"/></method>
  <method name="CreateCollection"><arg type="a{sv}" direction="in"/><arg type="s" direction="in"/>
    <arg type="o" direction="out"/><arg type="o" direction="out"/></method>
  <method name="SearchItems"><arg type="a{ss}" direction="in"/>
    <arg type="ao" direction="out"/><arg type="ao" direction="out"/></method>
  <property name="Collections" type="ao" access="read"/>
</interface>
<interface name="org.freedesktop.Secret.Collection">
  <method name="CreateItem"><arg type="a{sv}" direction="in"/><arg type="(oayays)" direction="in"/>
    <arg type="b" direction="in"/><arg type="o" direction="out"/><arg type="o" direction="out"/>
  </method>
</interface>
<interface name="org.freedesktop.Secret.Prompt">
  <method name="Prompt"><arg type="s" direction="in"/></method>
  <method name="Dismiss"/>
  <signal name="Completed"><arg type="b"/><arg type="v"/></signal>
</interface>
</node>
"""
BASE = "/org/freedesktop/secrets"
COLLECTION = BASE + "/collection/login"
PROMPT = BASE + "/prompt/p1"
state = {"collection": False}


def on_secrets_call(connection, sender, path, interface, method, params, invocation):
    write({"call": method, "path": path})
    if method == "OpenSession":
        algorithm = params.unpack()[0]
        if algorithm != "plain":
            invocation.return_dbus_error("org.freedesktop.DBus.Error.NotSupported", "plain only")
            return
        invocation.return_value(GLib.Variant("(vo)", (GLib.Variant("s", ""),
                                                      BASE + "/session/s1")))
    elif method == "ReadAlias":
        invocation.return_value(GLib.Variant("(o)", (COLLECTION if state["collection"] else "/",)))
    elif method == "SearchItems":
        invocation.return_value(GLib.Variant("(aoao)", ([], [])))
    elif method == "CreateCollection":
        invocation.return_value(GLib.Variant("(oo)", ("/", PROMPT)))
    elif method == "Prompt":
        invocation.return_value(None)
        write({"prompt": "shown"})

        def close():
            state["collection"] = True
            # libsecret reaches the new default collection through its alias path.
            node = Gio.DBusNodeInfo.new_for_xml(SECRETS_XML)
            connection.register_object(BASE + "/aliases/default",
                                       node.lookup_interface("org.freedesktop.Secret.Collection"),
                                       on_secrets_call, on_secrets_property, None)
            write({"prompt": "closed"})
            connection.emit_signal(sender, PROMPT, "org.freedesktop.Secret.Prompt", "Completed",
                                   GLib.Variant("(bv)", (False, GLib.Variant("o", COLLECTION))))
            return False

        GLib.timeout_add(int(HOLD * 1000), close)
    elif method == "CreateItem":
        write({"stored": bytes(params.unpack()[1][2]).decode()})
        invocation.return_value(GLib.Variant("(oo)", (COLLECTION + "/i1", "/")))
    else:
        invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)


def on_secrets_property(connection, sender, path, interface, name):
    return GLib.Variant("ao", [COLLECTION] if state["collection"] else [])


def on_secrets_bus(connection, name):
    node = Gio.DBusNodeInfo.new_for_xml(SECRETS_XML)
    for path, iface in [(BASE, "org.freedesktop.Secret.Service"),
                        (COLLECTION, "org.freedesktop.Secret.Collection"),
                        (PROMPT, "org.freedesktop.Secret.Prompt")]:
        connection.register_object(path, node.lookup_interface(iface), on_secrets_call,
                                   on_secrets_property, None)


if mode == "prompting-secrets":
    HOLD = float(sys.argv[3])
    Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.secrets", Gio.BusNameOwnerFlags.NONE,
                     on_secrets_bus, lambda c, n: print("ready", flush=True),
                     lambda c, n: sys.exit("lost"))
    GLib.MainLoop().run()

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
