#!/usr/bin/python3
"""Times Debian's python3-srt parsing one SRT file; prints the seconds of the fastest of
`runs` parses and the number of cues. Reading the file is not timed."""
import sys
import time

import srt

path = sys.argv[1]
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 1
with open(path, encoding="utf-8") as f:
    text = f.read()
best = None
count = 0
for _ in range(runs):
    start = time.perf_counter()
    count = len(list(srt.parse(text)))
    elapsed = time.perf_counter() - start
    best = elapsed if best is None else min(best, elapsed)
print(f"{best:.6f} {count}")
