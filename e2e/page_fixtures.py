"""Fixtures of the page tests: a slowed ffmpeg, a data root seeded with settings, keys and
library items, and the desktop's handler for what the app opens (the service stand-ins and the
spoken clip are in stand_ins). Standard library only."""

import json
import os
import pathlib
import shutil

from harness import HERE, PYTHON
from stand_ins import SPOKEN_SRT

# What the app hands to the desktop to open: folders, subtitle files and https links.
HANDLED_TYPES = ["inode/directory", "application/x-subrip", "text/plain", "x-scheme-handler/https"]


def install_desktop_handler(home, record):
    """Makes fake_desktop.py's handler the default application for HANDLED_TYPES, known only to
    `home`: each time it is started it adds its arguments to the JSON lines file `record`."""
    apps = pathlib.Path(home) / ".local/share/applications"
    apps.mkdir(parents=True, exist_ok=True)
    (apps / "e2e-handler.desktop").write_text(
        "[Desktop Entry]\nType=Application\nName=e2e handler\n"
        f"Exec={PYTHON} {os.path.join(HERE, 'fake_desktop.py')} handler {record} %U\n"
        f"MimeType={';'.join(HANDLED_TYPES)};\nNoDisplay=true\n")
    config = pathlib.Path(home) / ".config"
    config.mkdir(parents=True, exist_ok=True)
    (config / "mimeapps.list").write_text(
        "[Default Applications]\n" + "".join(f"{t}=e2e-handler.desktop\n" for t in HANDLED_TYPES))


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
