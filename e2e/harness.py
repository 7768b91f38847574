"""Real-window test harness: Xvfb, WebKitWebDriver and the app, with a stdlib-only WebDriver
client. Every network call has a timeout: a new-session request to a binary that does not
allow automation would otherwise hang.

Each test process gets its own X display, WebDriver port and data folder; run it through
scripts/with-test-session for its own session bus.
"""

import base64
import ctypes
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest
import urllib.error
import urllib.request

import stand_ins

APP = os.environ.get("TESSURO_APP", "")
AUTOMATION_APP = os.environ.get("TESSURO_AUTOMATION_APP", "")
OUT = os.environ.get("TESSURO_E2E_OUT", os.path.join(os.path.dirname(__file__), "out"))
HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON = "/usr/bin/python3"  # Debian's, which sees python3-gi


def wait_for(predicate, timeout=10.0, interval=0.05, what="condition"):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout}s waiting for {what}")
        time.sleep(interval)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def children(pid):
    """Pids whose parent is `pid`."""
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            out.append(int(entry))
    return out


def descendants(pid):
    found, todo = [], [pid]
    while todo:
        for child in children(todo.pop()):
            found.append(child)
            todo.append(child)
    return found


def ended(pid):
    """True once the process is gone or a zombie (ended, not yet reaped by its parent)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


def command_name(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return ""


def processes_named(name):
    return [int(p) for p in os.listdir("/proc") if p.isdigit() and command_name(int(p)) == name]


class Display:
    """A private Xvfb server."""

    def __init__(self, size="1280x800x24"):
        read, write = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write), "-screen", "0", size, "-nolisten", "tcp"],
            pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write)
        number = b""
        deadline = time.monotonic() + 15
        while not number.endswith(b"\n") and time.monotonic() < deadline:
            chunk = os.read(read, 16)
            if not chunk:
                break
            number += chunk
        os.close(read)
        if not number.strip():
            raise RuntimeError("Xvfb did not start")
        self.name = ":" + number.decode().strip()

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()


class Xdo:
    def __init__(self, env):
        self.env = env

    def __call__(self, *args, timeout=15, check=True):
        r = subprocess.run(["xdotool", *map(str, args)], env=self.env, capture_output=True,
                           text=True, timeout=timeout)
        if check and r.returncode != 0:
            raise AssertionError(f"xdotool {' '.join(map(str, args))}: {r.stderr.strip()}")
        return r.stdout.strip()

    def windows(self, name="^Tessuro$", visible=True):
        args = ["search"] + (["--onlyvisible"] if visible else []) + ["--name", name]
        out = self(*args, check=False)
        return [int(w) for w in out.split()] if out else []

    def wait_window(self, name="^Tessuro$", timeout=60):
        return wait_for(lambda: self.windows(name), timeout, what=f"a window named {name}")[0]

    def close_request(self, window):
        """Asks `window` to close as a window manager's close button does: a WM_DELETE_WINDOW
        message (xdotool's windowclose destroys the window instead)."""
        x11 = ctypes.CDLL("libX11.so.6")
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x11.XInternAtom.restype = ctypes.c_ulong
        x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                                   ctypes.c_void_p]
        x11.XFlush.argtypes = x11.XCloseDisplay.argtypes = [ctypes.c_void_p]

        class ClientMessage(ctypes.Structure):
            _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong),
                        ("send_event", ctypes.c_int), ("display", ctypes.c_void_p),
                        ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                        ("format", ctypes.c_int), ("data", ctypes.c_long * 5),
                        ("pad", ctypes.c_long * 12)]  # an XEvent is 24 longs

        display = x11.XOpenDisplay(self.env["DISPLAY"].encode())
        if not display:
            raise AssertionError(f"cannot open display {self.env['DISPLAY']}")
        try:
            event = ClientMessage(type=33, window=window, format=32)  # 33: ClientMessage
            event.message_type = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
            event.data[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
            event.data[1] = 0  # CurrentTime
            if not x11.XSendEvent(display, window, 0, 0, ctypes.byref(event)):
                raise AssertionError("XSendEvent failed")
            x11.XFlush(display)
        finally:
            x11.XCloseDisplay(display)

    def geometry(self, window):
        out = self("getwindowgeometry", "--shell", window)
        values = dict(line.split("=", 1) for line in out.splitlines())
        return int(values["X"]), int(values["Y"]), int(values["WIDTH"]), int(values["HEIGHT"])


class WebDriverError(Exception):
    pass


class WebDriver:
    """The few WebDriver commands the tests use, against one WebKitWebDriver process."""

    def __init__(self, env):
        self.port = free_port()
        self.proc = subprocess.Popen(["WebKitWebDriver", f"--port={self.port}"], env=env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.base = f"http://127.0.0.1:{self.port}"
        self.session = None

        def up():
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.5):
                    return True
            except OSError:
                return False

        wait_for(up, 15, what="WebKitWebDriver")

    def request(self, method, path, body=None, timeout=30):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                reply = json.loads(r.read() or b"{}")
        except urllib.error.HTTPError as e:
            reply = json.loads(e.read() or b"{}")
            raise WebDriverError(f"{method} {path}: {reply.get('value', reply)}") from None
        return reply.get("value")

    def start(self, binary, browser_name="Tessuro", timeout=90):
        caps = {"capabilities": {"alwaysMatch": {
            "browserName": browser_name,
            "webkitgtk:browserOptions": {"binary": binary, "args": ["--automation"]},
        }}}
        value = self.request("POST", "/session", caps, timeout=timeout)
        self.session = value["sessionId"]
        return value

    def s(self, path):
        return f"/session/{self.session}{path}"

    def execute(self, script, *args, timeout=30):
        return self.request("POST", self.s("/execute/sync"), {"script": script, "args": list(args)},
                            timeout=timeout)

    def execute_async(self, script, *args, timeout=30):
        """`script` is an async function body; its return value is the result."""
        wrapped = ("const done = arguments[arguments.length - 1];"
                   f"(async (...args) => {{ {script} }})(...Array.from(arguments).slice(0, -1))"
                   ".then(v => done({ok: true, value: v}),"
                   " e => done({ok: false, error: e, type: typeof e,"
                   " isError: e instanceof Error, text: String(e)}));")
        return self.request("POST", self.s("/execute/async"), {"script": wrapped, "args": list(args)},
                            timeout=timeout)

    def url(self):
        return self.request("GET", self.s("/url"))

    def title(self):
        return self.request("GET", self.s("/title"))

    def window_rect(self):
        return self.request("GET", self.s("/window/rect"))

    def screenshot(self, name):
        os.makedirs(OUT, exist_ok=True)
        path = os.path.join(OUT, name)
        with open(path, "wb") as f:
            f.write(base64.b64decode(self.request("GET", self.s("/screenshot"))))
        return path

    def close_window(self):
        try:
            return self.request("DELETE", self.s("/window"), timeout=15)
        except (WebDriverError, OSError):
            return None

    def quit(self):
        if self.session:
            try:
                self.request("DELETE", self.s(""), timeout=15)
            except (WebDriverError, OSError):
                pass
            self.session = None
        self.proc.terminate()
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()

    def app_pid(self):
        for pid in descendants(self.proc.pid):
            if command_name(pid).startswith("tessuro"):
                return pid
        return None


class ShellCase(unittest.TestCase):
    """One display and one data folder per test; `self.env` is the app's environment."""

    def setUp(self):
        self.display = Display()
        self.addCleanup(self.display.stop)
        self.tmp = tempfile.mkdtemp(prefix="tessuro-e2e-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.home = os.path.join(self.tmp, "tessuro-home")
        self.env = dict(os.environ, DISPLAY=self.display.name, TESSURO_HOME=self.home,
                        TESSURO_SECRET_STORE="file", LANG="C.UTF-8", GDK_BACKEND="x11",
                        NO_AT_BRIDGE="1")
        self.env.pop("WAYLAND_DISPLAY", None)
        self.xdo = Xdo(self.env)
        self.way_out = None

    def release_env(self, env=None):
        """`env` (else the test's own) for every start of the release program. Its update feed
        address is built in, so its HTTPS requests go to this test's loopback way out, which
        logs and refuses them, instead of leaving the machine."""
        if self.way_out is None:
            self.way_out = stand_ins.way_out()
            self.addCleanup(self.way_out.close)
        return stand_ins.through(self.env if env is None else env, self.way_out)

    def start_driver(self):
        driver = self.new_driver()
        wait_for(lambda: driver.execute("return document.readyState") == "complete", 60,
                 what="the page to load")
        return driver

    def new_driver(self, env=None):
        """A WebDriver session with the automation program started in `env` (else the test's)."""
        # With many sessions starting at once, WebKitWebDriver now and then drops the
        # new-session request; a second driver process then starts the app.
        for attempt in range(2):
            driver = WebDriver(self.env if env is None else env)
            self.addCleanup(driver.quit)
            try:
                driver.start(AUTOMATION_APP)
                break
            except OSError:
                if attempt == 1:
                    raise
                for pid in descendants(driver.proc.pid):
                    try:
                        os.kill(pid, signal.SIGKILL)
                    except OSError:
                        pass
                driver.quit()
        return driver

    def spawn(self, args, **kw):
        proc = subprocess.Popen(args, env=kw.pop("env", self.env), stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, **kw)

        def stop():
            if proc.poll() is None:
                proc.send_signal(signal.SIGKILL)
            proc.communicate(timeout=10)

        self.addCleanup(stop)
        return proc

    def write_config(self, text):
        os.makedirs(os.path.join(self.home, "config"), exist_ok=True)
        with open(os.path.join(self.home, "config", "config.toml"), "w") as f:
            f.write(text)


BRIDGE = "const bridge = await import('/bridge.js');"

# Sends a command without waiting for it; its outcome lands in window.__answers[tag].
SEND = BRIDGE + """
window.__answers = window.__answers || {};
const [tag, name, commandArgs] = args;
const started = performance.now();
bridge.invokeCommand(name, commandArgs).then(
  (value) => { window.__answers[tag] = {ok: true, value, ms: performance.now() - started}; },
  (error) => { window.__answers[tag] = {ok: false, error: String(error),
                                        ms: performance.now() - started}; });
return null;
"""


def send_command(driver, tag, name, args=None):
    """Sends a page command through the real bridge and returns at once."""
    driver.execute_async(SEND, tag, name, args or {})


def command_answered(driver, tag):
    return driver.execute(f"return (window.__answers || {{}})['{tag}'] !== undefined")


def command_answer(driver, tag, timeout=60):
    """The outcome of a command sent with send_command: {ok, value or error, ms}."""
    wait_for(lambda: command_answered(driver, tag), timeout, what=f"the answer to {tag}")
    return driver.execute(f"return window.__answers['{tag}']")


def main():
    unittest.main(verbosity=2)
