"""Loopback stand-ins for the remote services (speech-to-text, chat, the release feed) and a
spoken test clip. Standard library only, plus the real ffmpeg and espeak-ng."""

import http.server
import json
import os
import subprocess
import threading
import time


class LoopbackService:
    """An HTTP server on 127.0.0.1 whose answers a test scripts through
    `answer(entry, body) -> (status, JSON reply)`.

    Every request is logged as a dict: method, path, headers, wall (arrival) and served_wall
    (when the answer was sent; None while it is held or when the client went away); `answer`
    may add its own keys to the entry. The server runs on its own threads until `close()`."""

    def __init__(self, answer):
        self.log = []
        self.lock = threading.Lock()
        service = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _serve(self, method):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                entry = {"method": method, "path": self.path, "headers": self.headers,
                         "wall": time.time(), "served_wall": None}
                with service.lock:
                    service.log.append(entry)
                status, reply = answer(entry, body)
                data = json.dumps(reply).encode()
                try:
                    self.send_response(status)
                    self.send_header("Content-Type", "application/json")
                    self.send_header("Content-Length", str(len(data)))
                    self.end_headers()
                    self.wfile.write(data)
                    entry["served_wall"] = time.time()
                except OSError:
                    pass  # the app ended while its request was held

            def do_GET(self):  # noqa: N802 - http.server's name
                self._serve("GET")

            def do_POST(self):  # noqa: N802 - http.server's name
                self._serve("POST")

            def do_CONNECT(self):  # noqa: N802 - http.server's name
                self._serve("CONNECT")
                self.close_connection = True  # a refused tunnel ends its connection

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.server.server_address[1]}"

    def entries(self, **match):
        """Copies of the logged requests whose keys equal `match`, in arrival order."""
        with self.lock:
            return [dict(e) for e in self.log if all(e.get(k) == v for k, v in match.items())]

    def calls(self):
        """(method, path) of every request so far."""
        return [(e["method"], e["path"]) for e in self.entries()]

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def elevenlabs_reply(srt, **extra):
    """ElevenLabs' speech-to-text answer carrying `srt` as its SRT format."""
    return {**extra, "additional_formats": [{
        "requested_format": "srt", "file_extension": "srt",
        "content": srt, "is_base64_encoded": False}]}


SPOKEN_SRT = "1\n00:00:00,200 --> 00:00:01,400\nHello from the night.\n\n"


def speech_to_text(status=200, hold=None):
    """An ElevenLabs stand-in: answers the upload with one cue, or with `status` and an error
    body. `hold` (a threading.Event) keeps the answer back until the test sets it, so the
    page can be seen while the job is transcribing."""

    def answer(entry, body):
        if entry["method"] != "POST" or not entry["path"].endswith("/speech-to-text"):
            return 404, {"detail": {"message": "not here"}}
        if hold is not None:
            hold.wait(30)
        if status != 200:
            return status, {"detail": {"status": "invalid_api_key", "message": "Invalid API key"}}
        return 200, elevenlabs_reply(SPOKEN_SRT, language_code="eng", text="Hello from the night.")

    return LoopbackService(answer)


def release_feed(tag):
    """The release feed's latest release, tagged `tag`."""

    def answer(entry, body):
        if entry["path"] == "/repos/orbelkan/tessuro-releases/releases/latest":
            return 200, {"tag_name": tag, "name": f"Tessuro {tag}"}
        return 404, {"message": "Not Found"}

    return LoopbackService(answer)


def way_out():
    """A stand-in for the way out of the machine, for the release program, whose feed address
    is built in: started with `through(env, stand_in)`, its update check asks this stand-in for
    a tunnel to the feed's host (logged as a CONNECT to that host) and is refused."""
    return LoopbackService(lambda entry, body: (502, {"message": "no way out in tests"}))


def through(env, stand_in):
    """`env` with every HTTPS request of the program sent to `stand_in` as its proxy."""
    env = {k: v for k, v in env.items()
           if k.lower() not in ("http_proxy", "https_proxy", "all_proxy", "no_proxy")}
    return dict(env, https_proxy=stand_in.url, HTTPS_PROXY=stand_in.url)


class Services:
    """One loopback server standing in for a speech-to-text service (ElevenLabs' reply shape,
    POST …/speech-to-text) and a chat service (POST …/chat/completions). Every request is
    logged with its kind and key; each kind answers after its own latency; chat answers can
    be held back."""

    def __init__(self, stt_ms=0, chat_ms=0, cues=6):
        self.stt_ms, self.chat_ms, self.cue_count = stt_ms, chat_ms, cues
        self.release = threading.Event()
        self.release.set()
        self.holding = threading.Event()  # set while a chat answer waits for release
        self.service = LoopbackService(self.serve)
        self.base = self.service.url

    def env(self, stt="elevenlabs", chat=("xai",)):
        out = {f"TESSURO_{stt.upper()}_BASE_URL": f"{self.base}/{stt}"}
        for name in chat:
            out[f"TESSURO_{name.upper()}_BASE_URL"] = f"{self.base}/{name}"
        return out

    def requests(self, kind):
        """Copies of the logged requests of one kind ("stt", "chat" or "other")."""
        return self.service.entries(kind=kind)

    def hold_chat(self):
        self.release.clear()

    def release_chat(self):
        self.release.set()

    def stop(self):
        self.release.set()
        self.service.close()

    def serve(self, entry, body):
        path, headers = entry["path"], entry["headers"]
        kind = "stt" if path.endswith("/speech-to-text") else \
            "chat" if path.endswith("/chat/completions") else "other"
        entry["kind"] = kind
        entry["key"] = headers.get("xi-api-key") or \
            (headers.get("Authorization") or "").removeprefix("Bearer ")
        if kind == "stt":
            time.sleep(self.stt_ms / 1000)
            return 200, self.stt_reply()
        if kind == "chat":
            if not self.release.is_set():
                self.holding.set()
                self.release.wait()
            time.sleep(self.chat_ms / 1000)
            return self.chat_reply(body)
        return 404, {"error": {"message": "no such service"}}

    def stt_reply(self):
        blocks = []
        for k in range(self.cue_count):
            start, end = k * 1000, k * 1000 + 800

            def stamp(ms):
                return f"00:00:{ms // 1000:02d},{ms % 1000:03d}"
            blocks.append(f"{k + 1}\n{stamp(start)} --> {stamp(end)}\nline {k + 1}\n")
        return elevenlabs_reply("\n".join(blocks), text="spoken words")

    def chat_reply(self, body):
        try:
            request = json.loads(body)
            cues = json.loads(request["messages"][1]["content"])["cues"]
        except (ValueError, KeyError, IndexError, TypeError):
            return 400, {"error": {"message": "bad request"}}
        content = {"translations": [{"index": c["index"], "text": "EN " + c["text"]} for c in cues]}
        return 200, {"choices": [{"message": {"role": "assistant",
                                              "content": json.dumps(content)}}]}


def spoken_clip(path, words="Hello from the night. The cat looks at the moon.", seconds=4):
    """A small video with a spoken sound track: espeak-ng's voice over a plain colour picture,
    padded with silence to `seconds`. Gives the path as text."""
    path = str(path)
    voice = path + ".wav"
    subprocess.run(["espeak-ng", "-w", voice, words], check=True, timeout=30,
                   capture_output=True)
    subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y",
                    "-f", "lavfi", "-i", f"color=c=0x0d1220:s=160x90:d={seconds}",
                    "-i", voice, "-af", "apad", "-t", str(seconds),
                    "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", "-b:a", "64k",
                    path], check=True, timeout=60, capture_output=True)
    os.remove(voice)
    return path
