"""How the queue's rows come for a large drop in the real program under Xvfb (bench/README.md,
"Page", "The queue at scale"): when every job row of a drop of N videos is drawn, how long a
press waits meanwhile, what a progress event of one job among them costs, and the same for
the `jobs` answer of a page loaded again with those jobs queued.

usage: scripts/with-test-session /usr/bin/python3 bench/queue_figures.py [SIZES [LABEL=PROGRAM ...]]

SIZES is a comma-separated list of drop sizes (default 1000,3000,10000); each size runs
tessuro-automation (or each PROGRAM in turn, so the builds meet the same load) through
WebKitWebDriver on a fresh data root with 20 library items, the ElevenLabs key set and its
address a loopback stand-in that never answers (the first job stays at work). The folder
dropped holds N videos: the first a ten-minute clip (64x48, 1 fps, AAC) extracted by an ffmpeg
that reads at the clip's own pace (so its job reports progress all along), the others empty
files, which stay "Up next" behind it.

A watch runs at the start of each document of the window (TESSURO_E2E_PAGE_WATCH): a
MutationObserver counting the list's rows, a capture listener for presses, a frame callback
and a 4 ms timer probe. Real presses go to the window through XTest every 140-240 ms on the
header's empty middle (fill_figures.Presser). Phases, each with its worst press delay (press
sent to the page's mousedown listener, both on the wall clock), the timer probe's worst
lateness and the web process's processor time:

- drop: the `add` command of the folder sent through the page's bridge, as a drop sends it;
  when its answer came, the first job row, every row in the list and the frame after it.
  The wait is TIMEOUT seconds (default 20) per 1,000 videos, at least a minute; a drop that
  runs out of it gives the rows made by then, and the later phases are skipped;
- running: 10 s of the first job's own progress events with every row drawn (how many came),
  then 200 job-changed deliveries of that job with a growing fraction handed to the bridge's
  delivery function (`__tessuroDeliver`, the one the shell calls), each timed with the layout
  it causes;
- reload: the page loaded again (its `jobs` answer holds the N jobs); from its navigation
  start to every row in the list and the frame after it.
"""

import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import harness  # noqa: E402
from fill_figures import Presser, cpu_ms, web_process, window_origin  # noqa: E402
from fill_figures import write_library as write_items  # noqa: E402
from shell_figures import app_environment  # noqa: E402
from stand_ins import speech_to_text  # noqa: E402

LIBRARY = 20

# At the start of each document: rows counted from the list's first node on, presses, frames,
# and the timer probe. `window.queueWatch.phase` starts a new phase's counts.
WATCH = """
(() => {
  const w = window.queueWatch = {presses: [], frames: 0, want: Infinity, firstRow: null, lastRow: null,
                                 lastShown: null, probeWorst: 0, rows: 0};
  const at = () => ({ms: performance.now(), epoch: Date.now()});
  window.addEventListener('mousedown', () => { w.presses.push(Date.now()); }, true);
  const frame = () => { w.frames += 1; requestAnimationFrame(frame); };
  requestAnimationFrame(frame);
  const probe = (due) => {
    const now = performance.now();
    w.probeWorst = Math.max(w.probeWorst, now - due);
    setTimeout(() => probe(now + 4), 4);
  };
  setTimeout(() => probe(performance.now() + 4), 4);
  w.note = () => {
    const rows = w.rows = w.nodes ? w.nodes.length : 0;
    if (rows > LIBRARY && !w.firstRow) w.firstRow = at();
    if (rows >= w.want && !w.lastRow) {
      w.lastRow = at();
      requestAnimationFrame(() => setTimeout(() => { w.lastShown = at(); }, 0));
    }
  };
  w.phase = (want) => {
    Object.assign(w, {want, firstRow: null, lastRow: null, lastShown: null, probeWorst: 0});
    w.note();
  };
  document.addEventListener('DOMContentLoaded', () => {
    const queue = document.getElementById('queue');
    w.nodes = queue.getElementsByClassName('row');
    new MutationObserver(w.note).observe(queue, {childList: true, subtree: true});
  });
})();""".replace("LIBRARY", str(LIBRARY))

SPOT = """
const spot = document.querySelector('header.bar > .grow').getBoundingClientRect();
return {x: spot.left + spot.width / 2, y: spot.top + spot.height / 2};"""

ADD = harness.BRIDGE + """
const w = window.queueWatch;
w.phase(arguments[1]);
w.added = null;
w.addSent = {ms: performance.now(), epoch: Date.now()};
bridge.invokeCommand('add', {paths: [arguments[0]]}).then(
  (n) => { w.added = {ms: performance.now(), value: n}; },
  (e) => { w.added = {ms: performance.now(), error: String(e)}; });
return w.addSent;"""

PROGRESS = "const w = window.queueWatch; return w && [w.lastShown !== null, w.rows]"

# The first job's own events for a while: how many came, with every row drawn.
EVENTS = harness.BRIDGE + """
let count = 0;
const stop = await bridge.listenEvent('job-changed', () => { count += 1; });
window.queueWatch.probeWorst = 0;
await new Promise((r) => setTimeout(r, arguments[0]));
(await stop)();
return [count, window.queueWatch.probeWorst];"""

# Progress of the working job handed to the page's own delivery, each timed with its layout.
DELIVER = """
const [job, times] = arguments;
const spent = [];
for (let i = 0; i < times; ++i) {
  job.status = {kind: 'working', stage: 'extracting', fraction: (i + 1) / (times + 1)};
  const start = performance.now();
  globalThis.__tessuroDeliver('event', 'job-changed', JSON.stringify(job));
  void document.getElementById('queue').offsetHeight;
  spent.push(performance.now() - start);
}
return spent;"""

WORKING = harness.BRIDGE + """
const jobs = await bridge.invokeCommand('jobs');
return jobs.find((j) => j.status.kind === 'working') ?? jobs[0];"""


def long_clip(path):
    subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=1:duration=600",
                    "-f", "lavfi", "-i", "sine=frequency=440:duration=600", "-c:v", "libx264", "-c:a", "aac",
                    "-shortest", "-y", path], check=True)


def slow_tools(folder):
    os.makedirs(folder, exist_ok=True)
    for tool, extra in (("ffmpeg", " -re"), ("ffprobe", "")):
        with open(os.path.join(folder, tool), "w") as f:
            f.write(f'#!/bin/sh\nexec "{shutil.which(tool)}"{extra} "$@"\n')
        os.chmod(os.path.join(folder, tool), 0o755)
    return folder


def drop_folder(root, count, clip):
    folder = os.path.join(root, "drop")
    os.makedirs(folder)
    os.link(clip, os.path.join(folder, "video 00000.mp4"))
    for n in range(1, count):
        open(os.path.join(folder, f"video {n:05}.mp4"), "wb").close()
    return folder


def wait_rows(driver, timeout):
    deadline = time.monotonic() + timeout
    progress = [False, 0]
    while time.monotonic() < deadline:
        try:
            progress = driver.execute(PROGRESS)
        except (OSError, harness.WebDriverError):
            continue  # a page that does not answer for the request's 30 s is still busy
        if progress and progress[0]:
            return progress
        time.sleep(0.5)
    return progress


def worst(sent, got, spans):
    """Worst delay of the presses sent within each span, and how many; pairs in order."""
    out = []
    for a, b in spans:
        d = [g - s for s, g in zip(sent, got) if a <= s <= b]
        out.append((max(d, default=None), len(d)))
    return out


def one_start(display, count, clip, timeout):
    root = tempfile.mkdtemp(prefix="tessuro-queue-")
    stt = speech_to_text(hold=threading.Event())
    presser = None
    try:
        write_items(root, LIBRARY)
        folder = drop_folder(root, count, clip)
        env = app_environment(display, root)
        env.update(ELEVENLABS_API_KEY="k", TESSURO_ELEVENLABS_BASE_URL=stt.url,
                   TESSURO_FFMPEG_DIR=slow_tools(os.path.join(root, "tools")), TESSURO_E2E_PAGE_WATCH=WATCH)
        config = os.path.join(root, "config")
        os.makedirs(config, exist_ok=True)
        with open(os.path.join(config, "config.toml"), "w") as f:
            f.write('[translate]\nprovider = "none"\n')
        driver = harness.WebDriver(env)
        try:
            driver.start(os.environ["TESSURO_AUTOMATION_APP"])
            harness.wait_for(lambda: driver.execute("return document.body.dataset.drawn === 'true'"), 60,
                             what="the page to draw its window")
            web = web_process(driver)
            spot = driver.execute(SPOT)
            left, top = window_origin(display)
            presser = Presser(display.name)
            x, y = left + spot["x"], top + spot["y"]
            presser.run([(x - 12, y), (x + 12, y)])
            time.sleep(0.5)
            fig = {"count": count}
            # Drop.
            ui = driver.app_pid()
            ui0 = cpu_ms(ui)
            cpu0 = cpu_ms(web)
            wall0 = time.time() * 1000
            sent = driver.execute_async(ADD, folder, count + LIBRARY)["value"]
            progress = wait_rows(driver, timeout)
            time.sleep(0.4)
            cpu1 = cpu_ms(web)
            ui1 = cpu_ms(ui)
            drop = driver.execute("const w = window.queueWatch; return {first: w.firstRow, last: w.lastRow,"
                                  " shown: w.lastShown, added: w.added, probe: w.probeWorst, rows: w.rows}")
            fig["drop"] = {
                "complete": bool(progress and progress[0]),
                "rows": drop["rows"] - LIBRARY,
                "answer": drop["added"]["ms"] - sent["ms"] if drop["added"] else None,
                "first": drop["first"]["ms"] - sent["ms"] if drop["first"] else None,
                "last": drop["last"]["ms"] - sent["ms"] if drop["last"] else None,
                "shown": drop["shown"]["ms"] - sent["ms"] if drop["shown"] else None,
                "probe": drop["probe"],
                "cpu": [a - b for a, b in zip(cpu1, cpu0)],
                "ui cpu": [a - b for a, b in zip(ui1, ui0)],
                "span": [wall0, (drop["shown"] or {"epoch": time.time() * 1000})["epoch"]],
            }
            if fig["drop"]["complete"]:
                # Running: the first job's own events, then deliveries timed one by one.
                cpu0 = cpu_ms(web)
                wall0 = time.time() * 1000
                driver.request("POST", driver.s("/timeouts"), {"script": 120000})
                counted = driver.execute_async(EVENTS, 10000, timeout=130)["value"]
                wall1 = time.time() * 1000
                cpu1 = cpu_ms(web)
                job = driver.execute_async(WORKING, timeout=130)["value"]
                spent = driver.execute(DELIVER, job, 200, timeout=130)
                fig["running"] = {"events": counted[0], "probe": counted[1], "span": [wall0, wall1],
                                  "cpu": [a - b for a, b in zip(cpu1, cpu0)],
                                  "per event": [statistics.mean(spent[1:]), max(spent[1:])]}
                # Reload: the `jobs` answer. The presses of the first document are read first;
                # the second counts its own, from a presser started once its watch is in place.
                fig["presses"] = {"drop": (presser.sent[:], driver.execute("return window.queueWatch.presses"))}
                presser.finish()
                presser = None
                cpu0 = cpu_ms(web)
                wall0 = time.time() * 1000
                driver.execute("window.queueWatch.old = true; setTimeout(() => location.reload(), 0)")

                def loaded():
                    try:
                        return driver.execute("const w = window.queueWatch; return !!w && !!w.nodes && !w.old")
                    except (OSError, harness.WebDriverError):
                        return False
                harness.wait_for(loaded, timeout, interval=0.01, what="the page loaded again")
                presser = Presser(display.name)
                presser.run([(x - 12, y), (x + 12, y)])
                driver.execute("window.queueWatch.want = arguments[0]; window.queueWatch.note()", count + LIBRARY)
                progress = wait_rows(driver, timeout)
                time.sleep(0.4)
                cpu1 = cpu_ms(web)
                again = driver.execute("const w = window.queueWatch; return {last: w.lastRow, shown: w.lastShown,"
                                       " probe: w.probeWorst, rows: w.rows, presses: w.presses}")
                presser.finish()
                fig["presses"]["reload"] = (presser.sent, again["presses"])
                presser = None
                fig["reload"] = {
                    "complete": bool(progress and progress[0]),
                    "rows": again["rows"] - LIBRARY,
                    "last": again["last"]["ms"] if again["last"] else None,
                    "shown": again["shown"]["ms"] if again["shown"] else None,
                    "probe": again["probe"],
                    "cpu": [a - b for a, b in zip(cpu1, cpu0)],
                    "span": [wall0, (again["shown"] or {"epoch": time.time() * 1000})["epoch"]],
                }
            else:
                fig["presses"] = {"drop": (presser.sent[:], driver.execute("return window.queueWatch.presses"))}
            return fig
        finally:
            if presser:
                presser.finish()
            driver.quit()
    finally:
        stt.close()
        shutil.rmtree(root, ignore_errors=True)


def press_figures(fig):
    """Worst press delay and press count of each phase; each document's presses pair in order
    with those sent to it (the last sent may still be on their way: left out)."""
    sent, got = fig["presses"]["drop"]
    spans = [fig["drop"]["span"]] + ([fig["running"]["span"]] if "running" in fig else [])
    found = worst(sent[:len(got)], got, spans)
    out = {"drop": found[0]}
    if "running" in fig:
        out["running"] = found[1]
    if "reload" in fig:
        sent, got = fig["presses"]["reload"]
        out["reload"] = worst(sent[:len(got)], got, [fig["reload"]["span"]])[0]
    return out


def ms(v):
    return "—" if v is None else f"{v:,.0f} ms"


def report(label, fig):
    p = press_figures(fig)
    d = fig["drop"]
    n = fig["count"]
    print(f"{label}, {n:,} videos:")
    end = (f"every row {ms(d['last'])}, drawn {ms(d['shown'])}" if d["complete"]
           else f"{d['rows']:,} of {n:,} rows when the wait ran out")
    print(f"  drop: answer {ms(d['answer'])}, first job row {ms(d['first'])}, {end}; worst press {ms(p['drop'][0])}"
          f" ({p['drop'][1]} presses); probe {ms(d['probe'])}; web process {d['cpu'][0] / 1000:.1f} s"
          f" (main thread {d['cpu'][1] / 1000:.1f} s); the program's own process {d['ui cpu'][0] / 1000:.1f} s"
          f" (main thread {d['ui cpu'][1] / 1000:.1f} s)", flush=True)
    if "running" in fig:
        r = fig["running"]
        print(f"  running: {r['events']} progress events in 10 s, worst press {ms(p['running'][0])}"
              f" ({p['running'][1]} presses), probe {ms(r['probe'])}, web process {r['cpu'][0] / 1000:.2f} s"
              f" (main {r['cpu'][1] / 1000:.2f} s); per delivered event with its layout: mean"
              f" {r['per event'][0]:.2f} ms, max {r['per event'][1]:.0f} ms", flush=True)
    if "reload" in fig:
        r = fig["reload"]
        end = (f"every row {ms(r['last'])}, drawn {ms(r['shown'])}" if r["complete"]
               else f"{r['rows']:,} of {n:,} rows when the wait ran out")
        worst_press = p["reload"]
        print(f"  reload: {end} (from navigation start); worst press {ms(worst_press[0])} ({worst_press[1]}"
              f" presses); probe {ms(r['probe'])}; web process {r['cpu'][0] / 1000:.1f} s"
              f" (main {r['cpu'][1] / 1000:.1f} s)", flush=True)


def main():
    sizes = [int(s) for s in (sys.argv[1] if len(sys.argv) > 1 else "1000,3000,10000").split(",")]
    apps = [a.split("=", 1) for a in sys.argv[2:]] or [["this build", os.environ["TESSURO_AUTOMATION_APP"]]]
    per_thousand = float(os.environ.get("TIMEOUT", "20"))
    work = tempfile.mkdtemp(prefix="tessuro-queue-clip-")
    display = harness.Display()
    try:
        clip = os.path.join(work, "clip.mp4")
        long_clip(clip)
        for count in sizes:
            for label, app in apps:
                os.environ["TESSURO_AUTOMATION_APP"] = app
                load = os.getloadavg()[0]
                fig = one_start(display, count, clip, max(60, per_thousand * count / 1000))
                report(f"{label} (load {load:.1f}–{os.getloadavg()[0]:.1f})", fig)
                print("  raw: " + json.dumps({k: v for k, v in fig.items() if k != "presses"}), flush=True)
    finally:
        display.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
