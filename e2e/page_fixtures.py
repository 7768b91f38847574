"""Fixtures of the page tests: loopback stand-ins for the speech-to-text service and the
release feed, a spoken clip, a slowed ffmpeg, and a data root seeded with settings,
keys and library items. Standard library only, plus the real ffmpeg and espeak-ng."""

import http.server
import json
import os
import pathlib
import shutil
import subprocess
import threading


class FakeService:
    """A loopback HTTP server whose replies a test scripts through `handle(method, path, body)`.

    Every request is recorded as (method, path). The server runs on its own threads and stops
    with `close()`."""

    def __init__(self, handle):
        service = self
        self.requests = []

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _answer(self, method):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                service.requests.append((method, self.path))
                status, reply = handle(method, self.path, body)
                data = json.dumps(reply).encode()
                try:
                    self.send_response(status)
                    self.send_header("Content-Type", "application/json")
                    self.send_header("Content-Length", str(len(data)))
                    self.end_headers()
                    self.wfile.write(data)
                except (BrokenPipeError, ConnectionResetError):
                    pass  # the app ended while its request was held

            def do_GET(self):
                self._answer("GET")

            def do_POST(self):
                self._answer("POST")

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.server.server_address[1]}"

    def close(self):
        self.server.shutdown()
        self.server.server_close()


SPOKEN_SRT = "1\n00:00:00,200 --> 00:00:01,400\nHello from the night.\n\n"


def speech_to_text(status=200, hold=None):
    """An ElevenLabs stand-in: answers the upload with one cue, or with `status` and an error
    body. `hold` (a threading.Event) keeps the answer back until the test sets it, so the
    page can be seen while the job is transcribing."""

    def handle(method, path, body):
        if method != "POST" or not path.endswith("/speech-to-text"):
            return 404, {"detail": {"message": "not here"}}
        if hold is not None:
            hold.wait(30)
        if status != 200:
            return status, {"detail": {"status": "invalid_api_key", "message": "Invalid API key"}}
        return 200, {
            "language_code": "eng",
            "text": "Hello from the night.",
            "additional_formats": [{"requested_format": "srt", "content": SPOKEN_SRT}],
        }

    return FakeService(handle)


def release_feed(tag):
    """The release feed's latest release, tagged `tag`."""

    def handle(method, path, body):
        if path == "/repos/orbelkan/tessuro-releases/releases/latest":
            return 200, {"tag_name": tag, "name": f"Tessuro {tag}"}
        return 404, {"message": "Not Found"}

    return FakeService(handle)


def spoken_clip(path, seconds=4):
    """A small video with a spoken sentence: espeak-ng's voice over a plain colour picture."""
    path = pathlib.Path(path)
    voice = path.with_suffix(".wav")
    subprocess.run(
        ["espeak-ng", "-w", str(voice), "Hello from the night. The cat looks at the moon."],
        check=True,
        capture_output=True,
    )
    subprocess.run(
        ["ffmpeg", "-hide_banner", "-loglevel", "error", "-y",
         "-f", "lavfi", "-i", f"color=c=0x0d1220:s=160x90:d={seconds}",
         "-i", str(voice), "-af", "apad", "-t", str(seconds),
         "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", "-b:a", "64k", str(path)],
        check=True,
        capture_output=True,
    )
    voice.unlink()
    return str(path)


def slow_media_tools(folder):
    """A TESSURO_FFMPEG_DIR whose ffmpeg reads its input at the clip's own pace, so the
    extraction lasts long enough to report progress; ffprobe is the real one."""
    folder = pathlib.Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    real_ffmpeg, real_ffprobe = shutil.which("ffmpeg"), shutil.which("ffprobe")
    (folder / "ffmpeg").write_text(f'#!/bin/sh\nexec "{real_ffmpeg}" -re "$@"\n')
    (folder / "ffprobe").write_text(f'#!/bin/sh\nexec "{real_ffprobe}" "$@"\n')
    for tool in ("ffmpeg", "ffprobe"):
        os.chmod(folder / tool, 0o755)
    return folder


def toml_text(value):
    return json.dumps(value)  # a JSON string is a valid TOML basic string


def write_settings(home, transcribe=None, translate=None):
    """config.toml with the given [transcribe] and [translate] keys (strings and booleans)."""
    lines = []
    for section, values in (("transcribe", transcribe), ("translate", translate)):
        if not values:
            continue
        lines.append(f"[{section}]")
        for key, value in values.items():
            lines.append(f"{key} = {toml_text(value) if isinstance(value, str) else str(value).lower()}")
    config = pathlib.Path(home) / "config"
    config.mkdir(parents=True, exist_ok=True)
    (config / "config.toml").write_text("\n".join(lines) + "\n")


def store_key(home, provider, key):
    """A key in the file key store (TESSURO_SECRET_STORE=file)."""
    config = pathlib.Path(home) / "config"
    config.mkdir(parents=True, exist_ok=True)
    path = config / "credentials.toml"
    path.write_text(f"{provider} = {toml_text(key)}\n")
    os.chmod(path, 0o600)


def seed_library(home, items):
    """library.json from (name, duration text, created_at) triples; each gets a real .srt file
    (the library lists only items whose subtitle file exists). The duration is JSON text."""
    videos = pathlib.Path(home) / "videos"
    videos.mkdir(parents=True, exist_ok=True)
    entries = []
    for index, (name, duration, created_at) in enumerate(items):
        video = videos / name
        srt = video.with_suffix(".srt")
        srt.write_text(SPOKEN_SRT)
        entries.append(
            "  {"
            f'"id": "{format(1700000000000 + index, "x")}", '
            f'"video_path": {json.dumps(str(video))}, '
            f'"srt_path": {json.dumps(str(srt))}, '
            f'"created_at": {created_at}, '
            f'"duration_secs": {duration}, '
            '"transcriber": "elevenlabs:scribe_v2", "translator": ""}'
        )
    data = pathlib.Path(home) / "data"
    data.mkdir(parents=True, exist_ok=True)
    (data / "library.json").write_text("[\n" + ",\n".join(entries) + "\n]\n")
    return videos
