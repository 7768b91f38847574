#!/usr/bin/python3
"""Times Debian's python3-srt on one SRT file: prints the processor seconds of a parse, those
of composing the parsed cues back into SRT text, and the number of cues. Reading the file is
not timed."""
import sys
import time

import srt

with open(sys.argv[1], encoding="utf-8") as f:
    text = f.read()
start = time.process_time()
subs = list(srt.parse(text))
parsed = time.process_time()
srt.compose(subs)
composed = time.process_time()
print(f"{parsed - start:.6f} {composed - parsed:.6f} {len(subs)}")
