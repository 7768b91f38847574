"""Helpers for the settings-dialog and whole-application tests: WebDriver element commands,
loopback stand-ins for a speech-to-text and a chat service, and spoken test clips."""

import http.server
import json
import os
import re
import subprocess
import threading
import time

from harness import ShellCase, wait_for

ELEMENT = "element-6066-11e4-a52e-4f735466cecf"


class Page:
    """The page as a person reaches it: elements found by CSS selector or text, clicked and
    typed into through WebDriver's own input (real events in the webview, not script calls)."""

    def __init__(self, driver):
        self.driver = driver

    def find(self, selector, timeout=10.0):
        def found():
            try:
                value = self.driver.request("POST", self.driver.s("/element"),
                                            {"using": "css selector", "value": selector})
            except Exception:  # noqa: BLE001 - not there yet
                return None
            return value[ELEMENT]
        return wait_for(found, timeout, what=f"an element {selector}")

    def by_text(self, text, tag="*", within="", timeout=10.0):
        """The first visible element of `tag` whose own text is exactly `text`."""
        script = """
            const [text, tag, within] = arguments;
            const root = within ? document.querySelector(within) : document;
            if (!root) return null;
            for (const e of root.querySelectorAll(tag)) {
              if (e.textContent.trim() === text && e.getClientRects().length) return e;
            }
            return null;"""
        return wait_for(lambda: self.driver.execute(script, text, tag, within), timeout,
                        what=f"{tag} with the text {text!r}")[ELEMENT]

    def click(self, element):
        # Scrolled to the middle first, as a person would: WebDriver's own scrolling leaves an
        # element that is only hidden under the dialog's sticky header where it is.
        self.driver.execute("arguments[0].scrollIntoView({block: 'center'})", {ELEMENT: element})
        self.driver.request("POST", self.driver.s(f"/element/{element}/click"), {})

    def type(self, element, text):
        self.driver.request("POST", self.driver.s(f"/element/{element}/value"), {"text": text})

    def clear(self, element):
        self.driver.request("POST", self.driver.s(f"/element/{element}/clear"), {})

    def key(self, name):
        """One key press (WebDriver key code, such as "\\ue00c" for Escape) to the focused
        element."""
        actions = {"actions": [{"type": "key", "id": "keyboard", "actions": [
            {"type": "keyDown", "value": name}, {"type": "keyUp", "value": name}]}]}
        self.driver.request("POST", self.driver.s("/actions"), actions)

    def js(self, script, *args):
        return self.driver.execute(script, *args)

    def text(self, selector):
        return self.js("const e = document.querySelector(arguments[0]);"
                       "return e ? e.innerText : null;", selector)

    def visible(self, selector):
        return self.js("const e = document.querySelector(arguments[0]);"
                       "return !!e && e.getClientRects().length > 0;", selector)

    def dialog_open(self):
        return self.js("return document.getElementById('settings').open")

    def wait_text(self, selector, predicate, timeout=10.0, what=None):
        return wait_for(lambda: (t := self.text(selector)) is not None and predicate(t) and t,
                        timeout, what=what or f"the text of {selector}")

    def wait_ready(self, timeout=15.0):
        """The start sequence has drawn the window: the footer has its text."""
        return self.wait_text("#watch-summary", bool, timeout, "the start sequence")

    def control(self, field, tag="input, select, output", within="#settings"):
        """The control of the field named `field` (its label text) inside `within`."""
        script = """
            const [name, tag, within] = arguments;
            for (const f of document.querySelectorAll(within + ' .field')) {
              const label = f.querySelector('.field-label');
              if (!label || label.textContent !== name || !f.getClientRects().length) continue;
              const control = f.querySelector(tag);
              if (control) return control;
            }
            return null;"""
        return wait_for(lambda: self.driver.execute(script, field, tag, within), 10,
                        what=f"the field {field!r}")[ELEMENT]

    def choose(self, field, label):
        """Picks the option `label` in the select box of the field `field`. The webview draws
        an open select box as a native pop-up menu that WebDriver cannot reach, so the choice
        is made as that menu makes it: the box's value set, then its input and change events."""
        select = self.control(field, "select")
        found = self.driver.execute("""
            const [s, label] = arguments;
            const o = [...s.options].find(o => o.textContent === label);
            if (!o) return [...s.options].map(o => o.textContent);
            s.focus();
            s.value = o.value;
            s.dispatchEvent(new Event('input', {bubbles: true}));
            s.dispatchEvent(new Event('change', {bubbles: true}));
            return true;""", {ELEMENT: select}, label)
        if found is not True:
            raise AssertionError(f"{field!r} offers no {label!r}: {found}")

    def choices(self, field):
        select = self.control(field, "select")
        return self.driver.execute("return [...arguments[0].options]"
                                   ".map(o => [o.value, o.textContent])", {ELEMENT: select})

    def labels(self, within="#pane-services"):
        """The names of the fields and legends now drawn, in order."""
        return self.js("return [...document.querySelectorAll(arguments[0] + ' legend, ' +"
                       " arguments[0] + ' .field-label')].map(e => e.textContent)", within)


class Services:
    """One loopback server standing in for a speech-to-text service (ElevenLabs' reply shape,
    POST …/speech-to-text) and a chat service (POST …/chat/completions). Every request is
    logged; each kind answers after its own latency; chat answers can be held back."""

    def __init__(self, stt_ms=0, chat_ms=0, cues=6):
        self.stt_ms, self.chat_ms, self.cue_count = stt_ms, chat_ms, cues
        self.log = []  # dicts: kind, path, key, wall (arrival), served_wall (answer sent)
        self.lock = threading.Lock()
        self.release = threading.Event()
        self.release.set()
        self.holding = threading.Event()  # set while a chat answer waits for release
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_POST(self):  # noqa: N802 - http.server's name
                body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
                outer.serve(self, body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.base = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def env(self, stt="elevenlabs", chat=("xai",)):
        out = {f"TESSURO_{stt.upper()}_BASE_URL": f"{self.base}/{stt}"}
        for name in chat:
            out[f"TESSURO_{name.upper()}_BASE_URL"] = f"{self.base}/{name}"
        return out

    def requests(self, kind):
        with self.lock:
            return [dict(entry) for entry in self.log if entry["kind"] == kind]

    def hold_chat(self):
        self.release.clear()

    def release_chat(self):
        self.release.set()

    def stop(self):
        self.release.set()
        self.server.shutdown()
        self.server.server_close()

    def serve(self, handler, body):
        path = handler.path
        kind = "stt" if path.endswith("/speech-to-text") else \
            "chat" if path.endswith("/chat/completions") else "other"
        key = handler.headers.get("xi-api-key") or \
            (handler.headers.get("Authorization") or "").removeprefix("Bearer ")
        entry = {"kind": kind, "path": path, "key": key, "wall": time.time(), "served_wall": None}
        with self.lock:
            self.log.append(entry)
        if kind == "stt":
            time.sleep(self.stt_ms / 1000)
            status, reply = 200, self.stt_reply()
        elif kind == "chat":
            if not self.release.is_set():
                self.holding.set()
                self.release.wait()
            time.sleep(self.chat_ms / 1000)
            status, reply = self.chat_reply(body)
        else:
            status, reply = 404, {"error": {"message": "no such service"}}
        data = json.dumps(reply).encode()
        try:
            handler.send_response(status)
            handler.send_header("Content-Type", "application/json")
            handler.send_header("Content-Length", str(len(data)))
            handler.end_headers()
            handler.wfile.write(data)
            entry["served_wall"] = time.time()
        except OSError:
            pass  # the client went away (the program quit)

    def stt_reply(self):
        blocks = []
        for k in range(self.cue_count):
            start, end = k * 1000, k * 1000 + 800

            def stamp(ms):
                return f"00:00:{ms // 1000:02d},{ms % 1000:03d}"
            blocks.append(f"{k + 1}\n{stamp(start)} --> {stamp(end)}\nline {k + 1}\n")
        return {"text": "spoken words", "additional_formats": [{
            "requested_format": "srt", "file_extension": "srt",
            "content": "\n".join(blocks), "is_base64_encoded": False}]}

    def chat_reply(self, body):
        try:
            request = json.loads(body)
            cues = json.loads(request["messages"][1]["content"])["cues"]
        except (ValueError, KeyError, IndexError, TypeError):
            return 400, {"error": {"message": "bad request"}}
        content = {"translations": [{"index": c["index"], "text": "EN " + c["text"]} for c in cues]}
        return 200, {"choices": [{"message": {"role": "assistant",
                                              "content": json.dumps(content)}}]}


def spoken_clip(path, words="Hello there. This clip is spoken by a machine for the test.",
                seconds=6):
    """A small video with a spoken sound track: espeak-ng's voice over a test picture."""
    wav = path + ".wav"
    subprocess.run(["espeak-ng", "-w", wav, words], check=True, timeout=30,
                   capture_output=True)
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y",
                    "-f", "lavfi", "-i", f"testsrc=size=160x120:rate=10:duration={seconds}",
                    "-i", wav, "-af", "apad", "-t", str(seconds),
                    "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", "-b:a", "64k",
                    path], check=True, timeout=60, capture_output=True)
    os.remove(wav)
    return path


def read_toml_text(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def toml_value(text, section, key):
    """The raw value of `key` in `[section]` of a simple TOML text, or None."""
    current = None
    for line in text.splitlines():
        line = line.strip()
        if re.fullmatch(r"\[[^\[\]]+\]", line):
            current = line[1:-1].strip()
        elif current == section and "=" in line:
            name, value = line.split("=", 1)
            if name.strip() == key:
                return value.strip()
    return None


class SettingsCase(ShellCase):
    """A ShellCase with paths of the settings and key files and a page helper."""

    @property
    def config_path(self):
        return os.path.join(self.home, "config", "config.toml")

    @property
    def credentials_path(self):
        return os.path.join(self.home, "config", "credentials.toml")

    def config_text(self):
        return read_toml_text(self.config_path) if os.path.exists(self.config_path) else ""

    def credentials_text(self):
        return read_toml_text(self.credentials_path) if os.path.exists(self.credentials_path) \
            else ""

    def start_page(self):
        driver = self.start_driver()
        page = Page(driver)
        page.wait_ready()
        return driver, page

    def open_settings(self, page):
        page.click(page.find("#open-settings"))
        wait_for(page.dialog_open, 5, what="the settings dialog")
