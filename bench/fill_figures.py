"""How a large library fills the list in the real program under Xvfb (bench/README.md, "Page",
"Filling the list"): the time from navigation to the last row, and how long a press waits for
the page while the rows are made.

usage: scripts/with-test-session /usr/bin/python3 bench/fill_figures.py [STARTS [ITEMS [LABEL=PROGRAM ...]]]

Each start (default 10) runs tessuro-automation (or each PROGRAM in turn, start by start, so
the builds meet the same load) through WebKitWebDriver on a fresh library of ITEMS items
(default 1,000). As soon as the session opens the page is given a MutationObserver on the list,
a capture listener for presses, a frame callback and a timer probe; then real presses are sent
to the window through the X server's test extension (XTest), one every 140-240 ms, alternating
between two spots of the header's empty middle 24 px apart (so no two make a double click),
until 400 ms after the last row was drawn. Figures (times from the page's navigation start):

- last row in the list: when the list first holds ITEMS rows (the observer's callback);
- frame drawn after the last row: a task after the next frame's callback, so that frame's
  layout and paint are done;
- press delay: from the press sent (the sender's wall clock, just before the X request) to the
  page's mousedown listener running (Date.now() in the page, the same clock, whole ms): the X
  server, GTK's and WebKit's delivery and whatever the page's main thread was doing. "While
  filling" are the presses sent before the last row; those sent after the frame that drew it
  are the same path on a page at rest;
- timer probe: a setTimeout chain every 4 ms; each firing's lateness is a stretch in which the
  page's main thread ran no task, so its worst bounds what any input waited in the page;
- longest time between frames from the first row to the frame after the last, and how many
  frames came in that time;
- processor time of the web process, and of its main thread, from the watch's start to 400 ms
  after the drawn frame (each frame that follows a change costs the web process's painting and
  compositing threads far more than the page's own work on a machine without a GPU, so on a
  loaded machine the frames of a fill compete with its rows).
A start whose session opened after the last row was made gives no fill figures; they are
counted.
"""

import ctypes
import os
import random
import statistics
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import harness  # noqa: E402
from shell_figures import TICKS, automation_app  # noqa: E402

WATCH = """
const [count] = arguments;
const queue = document.getElementById('queue');
const at = () => ({ms: performance.now(), epoch: Date.now()});
window.fill = {firstRow: null, lastRow: null, lastShown: null, presses: [], probe: [], frames: [], watchRows: queue.children.length, watchAt: performance.now()};
const note = () => {
  const rows = queue.children.length;
  if (rows && !fill.firstRow) fill.firstRow = at();
  if (rows >= count && !fill.lastRow) {
    fill.lastRow = at();
    requestAnimationFrame(() => setTimeout(() => { fill.lastShown = at(); }, 0));
  }
  return fill.lastRow !== null;
};
if (!note()) new MutationObserver((_, o) => { if (note()) o.disconnect(); }).observe(queue, {childList: true});
window.addEventListener('mousedown', () => { fill.presses.push(Date.now()); }, true);
const frame = (ts) => {
  fill.frames.push(ts);
  if (!fill.lastRow || performance.now() < fill.lastRow.ms + 300) requestAnimationFrame(frame);
};
requestAnimationFrame(frame);
const PERIOD = 4;
const probe = (due) => {
  const now = performance.now();
  fill.probe.push([due, now - due]);
  if (fill.lastRow && now > fill.lastRow.ms + 300) return;
  setTimeout(() => probe(now + PERIOD), PERIOD);
};
setTimeout(() => probe(performance.now() + PERIOD), PERIOD);
const spot = document.querySelector('header.bar > .grow').getBoundingClientRect();
return {watchRows: fill.watchRows, x: spot.left + spot.width / 2, y: spot.top + spot.height / 2};"""

WAIT_FILLED = """
const deadline = performance.now() + 60000;
while (!window.fill.lastShown && performance.now() < deadline) await new Promise((r) => setTimeout(r, 50));
await new Promise((r) => setTimeout(r, 400));
const fcp = performance.getEntriesByName('first-contentful-paint')[0];
return {...window.fill, fcp: fcp ? fcp.startTime : null};"""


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


def one_start(display, items):
    with automation_app(display, items) as driver:
        spot = driver.execute(WATCH, items)
        web = web_process(driver)
        cpu_before = cpu_ms(web)
        left, top = window_origin(display)
        presser = Presser(display.name)
        x, y = left + spot["x"], top + spot["y"]
        presser.run([(x - 12, y), (x + 12, y)])
        try:
            fill = driver.execute_async(WAIT_FILLED, items, timeout=90)["value"]
        finally:
            presser.finish()
        fill["sent"] = presser.sent
        cpu_after = cpu_ms(web)
        fill["cpu"] = [a - b for a, b in zip(cpu_after, cpu_before)] if cpu_before and cpu_after else None
        return fill


def delays(fill):
    """(delays of the presses sent before the last row, of those sent after the frame that drew
    it), in ms. The listener is in place before the first press is sent, and the page sees the
    presses in order; those still on their way when the figures are read are left out."""
    pairs = list(zip(fill["sent"], fill["presses"]))
    during = [got - sent for sent, got in pairs if sent < fill["lastRow"]["epoch"]]
    rest = [got - sent for sent, got in pairs if sent > fill["lastShown"]["epoch"]]
    return during, rest


def frame_gaps(fill):
    """Times between frames, from the last frame before the first row (or the watch's start) to
    the frame after the last row."""
    first, shown = fill["firstRow"]["ms"], fill["lastShown"]["ms"]
    before = [t for t in fill["frames"] if t < first][-1:] or [fill["watchAt"]]
    times = before + [t for t in fill["frames"] if first <= t <= shown]
    return [b - a for a, b in zip(times, times[1:])]


def filled(fill, items):
    """False for a start whose session opened once every row was made."""
    return fill["watchRows"] < items and fill["lastRow"] is not None and fill["lastShown"] is not None


def figures(fill):
    during, rest = delays(fill)
    if min(during + rest, default=0) < -2:
        raise RuntimeError("a press was seen before it was sent: presses were lost, the pairs are off")
    return {
        "first row": fill["firstRow"]["ms"],
        "last row": fill["lastRow"]["ms"],
        "drawn": fill["lastShown"]["ms"],
        "worst press": max(during, default=None),
        "presses": len(during),
        "rest": rest,
        "probe": max((late for due, late in fill["probe"] if due <= fill["lastRow"]["ms"]), default=0),
        "frame gap": max(frame_gaps(fill), default=0),
        "frames": len(frame_gaps(fill)),
        "cpu": fill["cpu"][0] if fill["cpu"] else None,
        "main cpu": fill["cpu"][1] if fill["cpu"] else None,
    }


def spread(values):
    values = [v for v in values if v is not None]
    if not values:
        return "none"
    return (f"median {statistics.median(values):.0f} ms, {min(values):.0f}–{max(values):.0f} ms"
            f" [{' '.join(f'{v:.0f}' for v in values)}]")


def summary(label, items, runs, skipped, loads):
    print(f"{label}: {items} library items, {len(runs)} starts ({skipped} more with the session opened"
          f" after the last row), load average {min(loads):.1f}–{max(loads):.1f}")
    print(f"  first row: {spread(r['first row'] for r in runs)}")
    print(f"  last row in the list: {spread(r['last row'] for r in runs)}")
    print(f"  frame drawn after the last row: {spread(r['drawn'] for r in runs)}")
    print(f"  worst press delay while filling ({sum(r['presses'] for r in runs)} presses):"
          f" {spread(r['worst press'] for r in runs)}")
    rest = [d for r in runs for d in r["rest"]]
    print(f"  press delay at rest ({len(rest)} presses): median {statistics.median(rest) if rest else 0:.0f} ms,"
          f" max {max(rest, default=0):.0f} ms")
    print(f"  worst timer probe lateness while filling: {spread(r['probe'] for r in runs)}")
    print(f"  longest time between frames while filling: {spread(r['frame gap'] for r in runs)};"
          f" frames: {spread(r['frames'] for r in runs).replace(' ms', '')}")
    print(f"  web process processor time from the watch to 400 ms after the drawn frame:"
          f" {spread(r['cpu'] for r in runs)}; of its main thread: {spread(r['main cpu'] for r in runs)}")


def main():
    starts = int(sys.argv[1]) if len(sys.argv) > 1 else 10
    items = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
    apps = [a.split("=", 1) for a in sys.argv[3:]] or [["this build", os.environ["TESSURO_AUTOMATION_APP"]]]
    runs = {label: [] for label, _ in apps}
    skipped = {label: 0 for label, _ in apps}
    loads = {label: [] for label, _ in apps}
    display = harness.Display()
    try:
        for n in range(starts):
            for label, app in apps:
                os.environ["TESSURO_AUTOMATION_APP"] = app
                fill = one_start(display, items)
                loads[label].append(os.getloadavg()[0])
                if not filled(fill, items):
                    skipped[label] += 1
                    print(f"start {n + 1}, {label}: the session opened after the last row", flush=True)
                    continue
                run = figures(fill)
                runs[label].append(run)
                print(f"start {n + 1}, {label}: first row {run['first row']:.0f} ms, last row {run['last row']:.0f} ms,"
                      f" drawn {run['drawn']:.0f} ms, worst press {run['worst press'] or 0:.0f} ms of {run['presses']},"
                      f" probe {run['probe']:.0f} ms, frame gap {run['frame gap']:.0f} ms,"
                      f" cpu {run['cpu'] or 0:.0f} ms (main thread {run['main cpu'] or 0:.0f} ms), load {loads[label][-1]:.1f}",
                      flush=True)
    finally:
        display.stop()
    for label, _ in apps:
        if runs[label]:
            summary(label, items, runs[label], skipped[label], loads[label])


if __name__ == "__main__":
    main()
