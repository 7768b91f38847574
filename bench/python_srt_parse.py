#!/usr/bin/python3
"""Times Debian's python3-srt on one SRT file: prints the seconds of a parse, the seconds of
composing the parsed cues back into SRT text, and the number of cues. Reading the file is not
timed."""
import sys
import time

import srt

with open(sys.argv[1], encoding="utf-8") as f:
    text = f.read()
start = time.perf_counter()
subs = list(srt.parse(text))
parsed = time.perf_counter()
srt.compose(subs)
composed = time.perf_counter()
print(f"{parsed - start:.6f} {composed - parsed:.6f} {len(subs)}")
