#!/usr/bin/python3
"""Reads SRT files with two readers we did not write, Debian's python3-srt and ffmpeg's
subrip demuxer, and prints what each found as JSON: one object per file,
{"python": [[start_ms, end_ms, text], ...], "ffmpeg": [...] or null when ffmpeg refused it}.
ffmpeg's cues come from remuxing the file to SRT with stream copy (its packets unchanged),
read back with python3-srt."""
import json
import subprocess
import sys

import srt


def ms(delta):
    return delta.days * 86_400_000 + delta.seconds * 1000 + delta.microseconds // 1000


def cues(text):
    return [[ms(s.start), ms(s.end), s.content] for s in srt.parse(text)]


out = []
for path in sys.argv[1:]:
    with open(path, encoding="utf-8", newline="") as f:
        python = cues(f.read())
    run = subprocess.run(
        ["ffmpeg", "-nostdin", "-v", "error", "-i", path, "-c:s", "copy", "-f", "srt", "-"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
    ffmpeg = cues(run.stdout.decode("utf-8")) if run.returncode == 0 else None
    out.append({"python": python, "ffmpeg": ffmpeg, "ffmpeg_error": run.stderr.decode("utf-8", "replace")})
json.dump(out, sys.stdout, ensure_ascii=False)
