"""How a large library fills the list in the real program under Xvfb (bench/README.md, "Page",
"Filling the list"): when the first and the last rows are drawn, how long a press waits for the
page while the rows are made and while they are drawn again after a library change, and the web
process's memory per 1,000 rows.

usage: scripts/with-test-session /usr/bin/python3 bench/fill_figures.py [STARTS [SIZES [LABEL=PROGRAM ...]]]

SIZES is a comma-separated list of library sizes (default 1000); "bound" is the most items of
this script's shape whose library file stays within the library's 16 MiB bound, less the room
the engine keeps for one more item (some 37,000), counted with the paths of the start's own
temporary home, so the file keeps within the bound whatever the temporary folder. Each start (default 10) of each size runs
tessuro-automation (or each PROGRAM in turn, start by start, so the builds meet the same load)
through WebKitWebDriver on a fresh library of that size: items as a job records them (a video
in a series folder, its subtitle an existing file beside it). Each round also starts every
program once on a library of one item, the baseline of the memory figures.

As soon as the session opens the page is given a MutationObserver on the list, a capture
listener for presses, a frame callback and a timer probe; then real presses are sent to the
window through the X server's test extension (XTest), one every 140-240 ms, alternating between
two spots of the header's empty middle 24 px apart (so no two make a double click). Figures
(times from the page's navigation start):

- first rows drawn: the frame after the list first holds a row (a task after the next frame's
  callback, so that frame's layout and paint are done);
- last row: when the list first holds every row (the observer's callback), and the frame drawn
  after it. The wait for it scales with the size (TIMEOUT seconds per 1,000 items, default 30,
  at least a minute); a start that runs out of it gives the rows made by then;
- press delay: from the press sent (the sender's wall clock, just before the X request) to the
  page's mousedown listener running (Date.now() in the page, the same clock, whole ms): the X
  server, GTK's and WebKit's delivery and whatever the page's main thread was doing. "While
  filling" are the presses sent before the last row; "redraw" those sent while the page takes
  in a library change: once the list is drawn and the page rested, an item is forgotten
  through the page's bridge, REDRAWS times (default 4), and each span runs from the command
  sent to the frame after the page's rows are all drawn again (the rows module's queueBuilt,
  awaited after the forgotten row has left the list). The item's id is the script's own (the
  library's newest), so nothing else is asked of the page; "at rest" are the presses sent
  after the last row was drawn and outside those spans;
- timer probe: a setTimeout chain every 4 ms; each firing's lateness is a stretch in which the
  page's main thread ran no task, so its worst bounds what any input waited in the page: its
  worst while filling, and its worst over 16 ms while the page takes in a library change (a
  stretch that overlaps one of the redraws' spans);
- longest time between frames from the first row to the frame after the last, and how many
  frames came in that time;
- processor time of the web process, and of its main thread, from the watch's start to 400 ms
  after the drawn frame;
- a `subtitles` call of the script's own after the redraws, the list at rest: when its first
  part came and when the whole answer (the engine's list is made whole before the first part);
- the web process's PSS and RSS 3 s after the list was drawn, and per 1,000 rows against the
  one-item start of the same round.
A start whose session opened after the last row was made gives no fill figures; they are
counted.
"""

import ctypes
import json
import os
import random
import shutil
import statistics
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import harness  # noqa: E402
from shell_figures import TICKS, automation_app, memory_kib  # noqa: E402

WATCH = """
const [count] = arguments;
const queue = document.getElementById('queue');
const rowNodes = queue.getElementsByClassName('row');
const at = () => ({ms: performance.now(), epoch: Date.now()});
const afterFrame = (then) => requestAnimationFrame(() => setTimeout(then, 0));
window.fill = {firstRow: null, firstShown: null, lastRow: null, lastShown: null, rows: 0, presses: [],
               probeWorst: 0, frames: [], watchRows: rowNodes.length, watchAt: performance.now()};
const note = () => {
  const rows = fill.rows = rowNodes.length;
  if (rows && !fill.firstRow) {
    fill.firstRow = at();
    afterFrame(() => { fill.firstShown = at(); });
  }
  if (rows >= count && !fill.lastRow) {
    fill.lastRow = at();
    afterFrame(() => { fill.lastShown = at(); });
  }
  return fill.lastRow !== null;
};
if (!note()) new MutationObserver((_, o) => { if (note()) o.disconnect(); }).observe(queue, {childList: true, subtree: true});
window.addEventListener('mousedown', () => { fill.presses.push(Date.now()); }, true);
const frame = (ts) => {
  fill.frames.push(ts);
  if (!fill.lastRow || performance.now() < fill.lastRow.ms + 300) requestAnimationFrame(frame);
};
requestAnimationFrame(frame);
const PERIOD = 4;
// Every stretch over 16 ms is kept, [wall clock when it began, its length], so the script can
// tell those of the fill from those of a redraw; the probe runs until the figures are read.
fill.late = [];
const probe = (due) => {
  const now = performance.now();
  if (!fill.lastRow) fill.probeWorst = Math.max(fill.probeWorst, now - due);
  if (now - due > 16) fill.late.push([performance.timeOrigin + due, now - due]);
  if (fill.probeStop) return;
  setTimeout(() => probe(now + PERIOD), PERIOD);
};
setTimeout(() => probe(performance.now() + PERIOD), PERIOD);
const spot = document.querySelector('header.bar > .grow').getBoundingClientRect();
return {watchRows: fill.watchRows, x: spot.left + spot.width / 2, y: spot.top + spot.height / 2};"""

PROGRESS = "return window.fill && [window.fill.lastShown !== null, window.fill.rows]"

FIGURES = """
const fcp = performance.getEntriesByName('first-contentful-paint')[0];
return {...window.fill, late: [], fcp: fcp ? fcp.startTime : null};"""

# The presses and the probe's long stretches, once the redraws are done; the probe stops.
LAST = "window.fill.probeStop = true; return [window.fill.presses, window.fill.late]"

# One library change: the item of the given id forgotten through the bridge; gives the wall
# clock when the command was sent and when the frame after the page's rows were all drawn again
# was done.
REDRAW = harness.BRIDGE + """
const [id] = args;
const rows = await import('/rows.js');
const queue = document.getElementById('queue');
const rowNodes = queue.getElementsByClassName('row');
const before = rowNodes.length;
const sent = Date.now();
await bridge.invokeCommand('forget', {subtitleId: id});
while (rowNodes.length >= before) await new Promise((r) => setTimeout(r, 5));
await rows.queueBuilt();
await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
return [sent, Date.now()];"""

# One `subtitles` call of the script's own, the list drawn and at rest: when its first part
# came (the whole answer, for a build that sends it in one piece) and when it resolved, in ms
# from the call; the engine's list is made whole before the first part is sent.
SUBTITLES = harness.BRIDGE + """
const sent = performance.now();
let first = null;
let parts = 0;
const list = await bridge.invokeCommand('subtitles', undefined, () => {
  parts += 1;
  first ??= performance.now() - sent;
});
const whole = performance.now() - sent;
return [first ?? whole, whole, parts, list.length];"""


class Presser:
    """Real button presses through XTest on the display, from a thread of their own."""

    def __init__(self, display_name):
        self.x11 = ctypes.cdll.LoadLibrary("libX11.so.6")
        self.xtst = ctypes.cdll.LoadLibrary("libXtst.so.6")
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                                                   ctypes.c_int, ctypes.c_ulong]
        self.xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int,
                                                   ctypes.c_ulong]
        self.dpy = self.x11.XOpenDisplay(display_name.encode())
        if not self.dpy:
            raise RuntimeError(f"cannot open display {display_name}")
        self.sent = []
        self.stop = threading.Event()
        self.thread = None

    def run(self, spots):
        def loop():
            i = 0
            while not self.stop.is_set():
                x, y = spots[i % len(spots)]
                i += 1
                self.xtst.XTestFakeMotionEvent(self.dpy, -1, int(x), int(y), 0)
                self.x11.XSync(self.dpy, 0)
                time.sleep(0.004)
                self.sent.append(time.time() * 1000)
                self.xtst.XTestFakeButtonEvent(self.dpy, 1, 1, 0)
                self.x11.XSync(self.dpy, 0)
                time.sleep(0.004)
                self.xtst.XTestFakeButtonEvent(self.dpy, 1, 0, 0)
                self.x11.XSync(self.dpy, 0)
                time.sleep(random.uniform(0.14, 0.24))

        self.thread = threading.Thread(target=loop, daemon=True)
        self.thread.start()

    def finish(self):
        self.stop.set()
        if self.thread:
            self.thread.join(5)
        self.x11.XCloseDisplay(self.dpy)


# The library's file bound and the room the engine keeps below it for one more item.
BOUND_BYTES = (16 << 20) - (64 << 10)


def item_id(n):
    return str(1700000000000 + n)


def item(home, n):
    """Item `n` as a job records it (the engine's own library benchmark uses the same shape)."""
    folder = os.path.join(home, "videos", f"Series number {n // 100:04}", f"Season {n % 7 + 1:02}")
    name = f"Series number {n // 100:04} - S01E{n:05} - An episode title 1080p"
    return {"id": item_id(n), "video_path": os.path.join(folder, name + ".mkv"),
            "srt_path": os.path.join(folder, name + ".srt"), "created_at": int(time.time()) - 600 * n,
            "duration_secs": 1432.125 + n % 1000, "transcriber": "elevenlabs:scribe_v2",
            "translator": "xai:grok-4-fast-non-reasoning"}


def item_text(entry):
    return "  " + json.dumps(entry, indent=2).replace("\n", "\n  ")


def bound_items(home):
    """The most items whose library file (the engine's layout) stays within BOUND_BYTES."""
    size, count = 4, 0  # the brackets' lines
    while True:
        size += len(item_text(item(home, count)).encode()) + (2 if count else 0)
        if size > BOUND_BYTES:
            return count
        count += 1


homes = []
# When a poll of the page went unanswered for the request's 30 s.
fill_stalls = []
# The number of items of each library written, in turn.
written = []


def write_library(home, count):
    """library.json of `count` items ("bound": as many as the bound takes with this home's
    paths), newest first, each subtitle an existing file."""
    homes.append(home)
    if count == "bound":
        count = bound_items(home)
    written.append(count)
    items = [item(home, n) for n in range(count)]
    for folder in {os.path.dirname(i["srt_path"]) for i in items}:
        os.makedirs(folder, exist_ok=True)
    for entry in items:
        with open(entry["srt_path"], "w") as f:
            f.write("1\n00:00:01,000 --> 00:00:02,000\nhello\n\n")
    os.makedirs(os.path.join(home, "data"), exist_ok=True)
    with open(os.path.join(home, "data", "library.json"), "w") as f:
        f.write("[\n" + ",\n".join(item_text(i) for i in items) + "\n]")


def window_origin(display):
    xdo = harness.Xdo(dict(os.environ, DISPLAY=display.name))
    x, y, _, _ = xdo.geometry(xdo.wait_window())
    return x, y


def cpu_ms(pid):
    """Processor time (user + system) of the process's threads and of its main thread alone."""
    def ticks(path):
        with open(path) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])
    try:
        whole = ticks(f"/proc/{pid}/stat")
        main = ticks(f"/proc/{pid}/task/{pid}/stat")
    except OSError:
        return None
    return whole * 1000 / TICKS, main * 1000 / TICKS


def web_process(driver):
    web = [p for p in harness.descendants(driver.app_pid()) if harness.command_name(p).startswith("WebKitWebProces")]
    return web[0] if web else None


def one_start(display, size, per_thousand_s, redraws):
    """One start on a library of `size` items (or "bound"); its figures, with "items" the
    number written."""
    try:
        with automation_app(display, size, write_library) as driver:
            items = written.pop()
            timeout = max(60, per_thousand_s * items / 1000)
            spot = driver.execute(WATCH, items)
            web = web_process(driver)
            cpu_before = cpu_ms(web)
            left, top = window_origin(display)
            presser = Presser(display.name)
            x, y = left + spot["x"], top + spot["y"]
            presser.run([(x - 12, y), (x + 12, y)])
            spans = []
            try:
                deadline = time.monotonic() + timeout
                progress = [False, 0]
                while time.monotonic() < deadline:
                    try:
                        progress = driver.execute(PROGRESS)
                    except (OSError, harness.WebDriverError):
                        # A page that does not answer for the request's 30 s is still filling.
                        fill_stalls.append(time.monotonic())
                        continue
                    if progress[0]:
                        break
                    time.sleep(0.5)
                time.sleep(0.4)
                cpu_after = cpu_ms(web)
                fill = driver.execute(FIGURES, timeout=120)
                fill["rowsMade"] = progress[1]
                if fill["lastShown"]:
                    time.sleep(3)
                    fill["memory"] = memory_kib(web)  # (RSS, PSS)
                    # A redraw of a large list may take longer than the session's 30 s for a script.
                    wait = max(60, timeout / 4)
                    driver.request("POST", driver.s("/timeouts"), {"script": int(wait * 1000)})
                    for n in range(redraws):
                        began = time.time() * 1000
                        try:
                            # The newest item left, as the library keeps them newest first.
                            reply = driver.execute_async(REDRAW, item_id(n), timeout=wait + 10)
                        except (OSError, harness.WebDriverError):
                            # Not drawn again within the wait: its presses still count.
                            spans.append([began, time.time() * 1000])
                            fill["redrawUnfinished"] = wait
                            break
                        if not reply["ok"]:
                            raise RuntimeError(f"the library change failed: {reply}")
                        spans.append(reply["value"])
                        time.sleep(0.5)
                    time.sleep(0.5)
                    reply = driver.execute_async(SUBTITLES, timeout=wait + 10)
                    if not reply["ok"]:
                        raise RuntimeError(f"the subtitles call failed: {reply}")
                    fill["call"] = reply["value"]
                    # The presses seen while the list was drawn again, and since.
                    fill["presses"], fill["late"] = driver.execute(LAST)
            finally:
                presser.finish()
            fill["sent"] = presser.sent
            fill["stalls"] = len(fill_stalls)
            fill_stalls.clear()
            fill["spans"] = spans
            fill["items"] = items
            fill["cpu"] = [a - b for a, b in zip(cpu_after, cpu_before)] if cpu_before and cpu_after else None
            return fill
    finally:
        while homes:
            shutil.rmtree(homes.pop(), ignore_errors=True)


def delays(fill):
    """Delays (ms) of the presses sent before the last row, of those sent while the page took in
    a library change, and of the others sent after the frame that drew the last row. The
    listener is in place before the first press is sent, and the page sees the presses in order;
    those still on their way when the figures are read are left out."""
    pairs = list(zip(fill["sent"], fill["presses"]))
    last = fill["lastRow"]["epoch"] if fill["lastRow"] else float("inf")
    shown = fill["lastShown"]["epoch"] if fill["lastShown"] else float("inf")
    during = [got - sent for sent, got in pairs if sent < last]
    redraw = [got - sent for sent, got in pairs if any(a <= sent <= b for a, b in fill["spans"])]
    rest = [got - sent for sent, got in pairs
            if sent > shown and not any(a <= sent <= b for a, b in fill["spans"])]
    return during, redraw, rest


def frame_gaps(fill):
    """Times between frames, from the last frame before the first row (or the watch's start) to
    the frame after the last row."""
    first, shown = fill["firstRow"]["ms"], fill["lastShown"]["ms"]
    before = [t for t in fill["frames"] if t < first][-1:] or [fill["watchAt"]]
    times = before + [t for t in fill["frames"] if first <= t <= shown]
    return [b - a for a, b in zip(times, times[1:])]


def figures(fill):
    during, redraw, rest = delays(fill)
    if min(during + redraw + rest, default=0) < -2:
        raise RuntimeError("a press was seen before it was sent: presses were lost, the pairs are off")
    complete = fill["lastShown"] is not None
    return {
        "complete": complete,
        "rows made": fill["rowsMade"],
        "first shown": fill["firstShown"]["ms"] if fill["firstShown"] else None,
        "last row": fill["lastRow"]["ms"] if complete else None,
        "drawn": fill["lastShown"]["ms"] if complete else None,
        "worst press": max(during, default=None),
        "presses": len(during),
        "worst redraw press": max(redraw, default=None),
        "redraw presses": len(redraw),
        "redraw span": max((b - a for a, b in fill["spans"]), default=None),
        "redraw unfinished": fill.get("redrawUnfinished"),
        "rest": rest,
        "probe": fill["probeWorst"],
        "redraw probe": max((length for began, length in fill.get("late", [])
                             if any(began < b and began + length > a for a, b in fill["spans"])), default=0)
        if fill["spans"] else None,
        "frame gap": max(frame_gaps(fill), default=0) if complete else None,
        "frames": len(frame_gaps(fill)) if complete else None,
        "cpu": fill["cpu"][0] if fill["cpu"] else None,
        "main cpu": fill["cpu"][1] if fill["cpu"] else None,
        "call first": fill["call"][0] if "call" in fill else None,
        "call whole": fill["call"][1] if "call" in fill else None,
        "call parts": fill["call"][2] if "call" in fill else None,
        "rss": fill["memory"][0] if complete else None,
        "pss": fill["memory"][1] if complete else None,
    }


def spread(values, unit=" ms"):
    values = [v for v in values if v is not None]
    if not values:
        return "none"
    return (f"median {statistics.median(values):.0f}{unit}, {min(values):.0f}–{max(values):.0f}{unit}"
            f" [{' '.join(f'{v:.0f}' for v in values)}]")


def per_thousand(runs, base, items, key):
    """MiB per 1,000 rows of each complete start against the one-item start of its round."""
    return [(r[key] - base[n][key]) / 1024 / (items - 1) * 1000
            for n, r in runs if r["complete"] and n in base and base[n][key]]


def summary(label, items, runs, skipped, loads, base):
    done = [r for _, r in runs if r["complete"]]
    print(f"{label}: {items} library items, {len(runs)} starts ({skipped} more with the session opened"
          f" after the last row; {len(runs) - len(done)} not complete within the wait), load average"
          f" {min(loads):.1f}–{max(loads):.1f}")
    for _, r in runs:
        if not r["complete"]:
            print(f"  not complete: {r['rows made']} of {items} rows when the wait ran out")
    print(f"  first rows drawn: {spread(r['first shown'] for _, r in runs)}")
    print(f"  last row in the list: {spread(r['last row'] for r in done)}")
    print(f"  frame drawn after the last row: {spread(r['drawn'] for r in done)}")
    print(f"  worst press delay while filling ({sum(r['presses'] for _, r in runs)} presses):"
          f" {spread(r['worst press'] for _, r in runs)}")
    print(f"  worst press delay while redrawing after a library change ({sum(r['redraw presses'] for r in done)}"
          f" presses): {spread(r['worst redraw press'] for r in done)}; longest change to its drawn"
          f" frame: {spread(r['redraw span'] for r in done)}")
    unfinished = [r["redraw unfinished"] for r in done if r["redraw unfinished"]]
    if unfinished:
        print(f"  not drawn again within {unfinished[0]:.0f} s after a library change: {len(unfinished)} starts")
    rest = [d for r in done for d in r["rest"]]
    print(f"  press delay at rest ({len(rest)} presses): median {statistics.median(rest) if rest else 0:.0f} ms,"
          f" max {max(rest, default=0):.0f} ms")
    print(f"  worst timer probe lateness while filling: {spread(r['probe'] for _, r in runs)}")
    print(f"  worst timer probe lateness while redrawing after a library change (over 16 ms, else 0):"
          f" {spread(r['redraw probe'] for r in done)}")
    print(f"  a subtitles call at rest: first part {spread(r['call first'] for r in done)}, whole answer"
          f" {spread(r['call whole'] for r in done)}, parts {spread((r['call parts'] for r in done), '')}")
    print(f"  longest time between frames while filling: {spread(r['frame gap'] for r in done)};"
          f" frames: {spread((r['frames'] for r in done), '')}")
    print(f"  web process processor time from the watch to the drawn frame:"
          f" {spread(r['cpu'] for r in done)}; of its main thread: {spread(r['main cpu'] for r in done)}")
    print(f"  web process PSS: {spread((r['pss'] / 1024 for r in done), ' MiB')}; RSS:"
          f" {spread((r['rss'] / 1024 for r in done), ' MiB')}")
    if base:
        print(f"  per 1,000 rows against one item: PSS {spread(per_thousand(runs, base, items, 'pss'), ' MiB')};"
              f" RSS {spread(per_thousand(runs, base, items, 'rss'), ' MiB')}")


def main():
    starts = int(sys.argv[1]) if len(sys.argv) > 1 else 10
    sizes = sys.argv[2].split(",") if len(sys.argv) > 2 else ["1000"]
    apps = [a.split("=", 1) for a in sys.argv[3:]] or [["this build", os.environ["TESSURO_AUTOMATION_APP"]]]
    per_thousand_s = float(os.environ.get("TIMEOUT", "30"))
    redraws = int(os.environ.get("REDRAWS", "4"))
    sizes = [s if s == "bound" else int(s) for s in sizes]
    print(f"sizes: {', '.join(str(s) for s in sizes)}", flush=True)
    runs = {(label, s): [] for label, _ in apps for s in sizes}
    # The items each size wrote (the bound's with the temporary home's paths).
    counts = {}
    base = {label: {} for label, _ in apps}
    skipped = {key: 0 for key in runs}
    loads = {key: [] for key in runs}
    display = harness.Display()
    try:
        for n in range(starts):
            for label, app in apps:
                os.environ["TESSURO_AUTOMATION_APP"] = app
                one = one_start(display, 1, 60, 0)
                if one["lastShown"]:
                    base[label][n] = figures(one)
            for size in sizes:
                for label, app in apps:
                    os.environ["TESSURO_AUTOMATION_APP"] = app
                    fill = one_start(display, size, per_thousand_s, redraws)
                    items = counts[size] = fill["items"]
                    key = (label, size)
                    loads[key].append(os.getloadavg()[0])
                    if fill["watchRows"] >= items:
                        skipped[key] += 1
                        print(f"start {n + 1}, {label}, {items}: the session opened after the last row", flush=True)
                        continue
                    run = figures(fill)
                    runs[key].append((n, run))
                    end = (f"last row {run['last row']:.0f} ms, drawn {run['drawn']:.0f} ms" if run["complete"]
                           else f"{run['rows made']} rows when the wait ran out")
                    print(f"start {n + 1}, {label}, {items}: first rows drawn {run['first shown'] or 0:.0f} ms, {end},"
                          f" worst press {run['worst press'] or 0:.0f} ms of {run['presses']},"
                          f" redraw press {run['worst redraw press'] or 0:.0f} ms of {run['redraw presses']},"
                          f" probe {run['probe']:.0f} ms, redraw probe {run['redraw probe'] or 0:.0f} ms"
                          f" (span {run['redraw span'] or 0:.0f} ms), PSS {(run['pss'] or 0) / 1024:.0f} MiB,"
                          f" polls unanswered for 30 s {fill['stalls']},"
                          f" load {loads[key][-1]:.1f}", flush=True)
    finally:
        display.stop()
    for label, _ in apps:
        if base[label]:
            print(f"{label}: one item: web process PSS"
                  f" {spread((r['pss'] / 1024 for r in base[label].values()), ' MiB')}")
        for size in sizes:
            if runs[(label, size)]:
                summary(label, counts[size], runs[(label, size)], skipped[(label, size)], loads[(label, size)],
                        base[label])


if __name__ == "__main__":
    main()
