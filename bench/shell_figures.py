"""Start-up and memory figures of the real program under Xvfb (bench/README.md, "Desktop shell").

usage: scripts/with-test-session /usr/bin/python3 bench/shell_figures.py [RUNS]
       scripts/with-test-session /usr/bin/python3 bench/shell_figures.py answers [ANSWERS]

For each case (an empty library; 1,000 library items) it starts tessuro-automation through
WebKitWebDriver RUNS times and reports, as medians:
- start to page: from the process's start (kernel start time) to the page's load event end and
  to its first contentful paint (the webview's Paint Timing entry; a page with nothing
  contentful has none);
- memory after 5 s idle: resident set and proportional set (shared pages split between the
  processes that map them) summed over the UI process and its web and network processes.

With "answers" it reports instead the UI process's resident set over ANSWERS (default 1,000)
answers to the page's `subtitles` call with 1,000 library items (about 300 KB each), each asked
right after the last answer: after 20 answers to warm up, then every 100 answers.
"""

import contextlib
import json
import os
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import harness  # noqa: E402
from stand_ins import through, way_out  # noqa: E402

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
os.environ.setdefault("TESSURO_AUTOMATION_APP",
                      os.path.join(ROOT, "build/default/desktop-shell/tessuro-automation"))
TICKS = os.sysconf("SC_CLK_TCK")


def process_start_epoch(pid):
    with open(f"/proc/{pid}/stat") as f:
        start_ticks = int(f.read().rsplit(")", 1)[1].split()[19])
    boot_epoch = time.time() - time.clock_gettime(time.CLOCK_BOOTTIME)
    return boot_epoch + start_ticks / TICKS


def memory_kib(pid):
    rss = pss = 0
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith("Rss:"):
                rss = int(line.split()[1])
            elif line.startswith("Pss:"):
                pss = int(line.split()[1])
    return rss, pss


def write_library(home, count):
    data = os.path.join(home, "data")
    subs = os.path.join(home, "videos")
    os.makedirs(data, exist_ok=True)
    os.makedirs(subs, exist_ok=True)
    items = []
    now = int(time.time())
    for i in range(count):
        srt = os.path.join(subs, f"episode {i:04d}.srt")
        with open(srt, "w") as f:
            f.write("1\n00:00:01,000 --> 00:00:02,000\nhello\n\n")
        items.append({"id": f"{0x18c0000000 + i:x}", "video_path": srt[:-4] + ".mkv",
                      "srt_path": srt, "created_at": now - i * 3600, "duration_secs": 1420.5,
                      "transcriber": "elevenlabs:scribe_v1", "translator": "xai:grok-4"})
    with open(os.path.join(data, "library.json"), "w") as f:
        json.dump(items, f, indent=2)


def app_environment(display, home):
    """The app's environment for one run: the data root `home` and the private display."""
    return dict(os.environ, DISPLAY=display.name, TESSURO_HOME=home, TESSURO_SECRET_STORE="file",
                LANG="C.UTF-8", GDK_BACKEND="x11", NO_AT_BRIDGE="1")


@contextlib.contextmanager
def automation_app(display, items, library=None):
    """tessuro-automation started through WebKitWebDriver on a fresh data root with `items`
    library items (none when 0), written by `library` (default write_library); the driver, which
    ends the app when the block ends."""
    home = tempfile.mkdtemp(prefix="tessuro-bench-")
    if items:
        (library or write_library)(home, items)
    driver = harness.WebDriver(app_environment(display, home))
    try:
        driver.start(os.environ["TESSURO_AUTOMATION_APP"])
        yield driver
    finally:
        driver.quit()


def one_run(display, items):
    with automation_app(display, items) as driver:
        app = driver.app_pid()
        started = process_start_epoch(app)
        harness.wait_for(lambda: driver.execute("return document.readyState") == "complete", 20)
        timing = driver.execute("""
            const nav = performance.getEntriesByType('navigation')[0];
            const fcp = performance.getEntriesByName('first-contentful-paint')[0];
            return {origin: performance.timeOrigin, load: nav ? nav.loadEventEnd : null,
                    fcp: fcp ? fcp.startTime : null};""")
        time.sleep(5)
        processes = [app] + harness.descendants(app)
        mem = {harness.command_name(p): memory_kib(p) for p in processes}
        to_ms = lambda t: None if t is None else (timing["origin"] + t) - started * 1000  # noqa
        return {"load_ms": to_ms(timing["load"]), "fcp_ms": to_ms(timing["fcp"]), "memory": mem,
                "nav_ms": to_ms(0)}


def answers_rss(display, answers):
    with automation_app(display, 1000) as driver:
        app = driver.app_pid()
        harness.wait_for(lambda: driver.execute("return document.readyState") == "complete", 20)
        ask = harness.BRIDGE + """
            let items = 0;
            for (let i = 0; i < arguments[0]; ++i) {
              items = (await bridge.invokeCommand('subtitles')).length;
            }
            return items;"""
        size = driver.execute_async(harness.BRIDGE + """
            const items = await bridge.invokeCommand('subtitles');
            return JSON.stringify(items).length;""")["value"]
        assert driver.execute_async(ask, 19, timeout=300) == {"ok": True, "value": 1000}
        samples = [(20, memory_kib(app)[0])]
        done = 20
        while done < answers + 20:
            step = min(100, answers + 20 - done)
            reply = driver.execute_async(ask, step, timeout=300)
            assert reply == {"ok": True, "value": 1000}, reply
            done += step
            samples.append((done, memory_kib(app)[0]))
        return size, samples


def answers_main(answers):
    display = harness.Display()
    try:
        size, samples = answers_rss(display, answers)
        print(f"answers of {size / 1000:.0f} KB (1,000 library items), each right after the last")
        for done, rss in samples:
            print(f"  after {done:5d} answers: UI process RSS {rss / 1024:.1f} MiB")
        growth = (samples[-1][1] - samples[0][1]) / 1024
        print(f"  growth over the last {samples[-1][0] - samples[0][0]} answers: {growth:+.1f} MiB")
    finally:
        display.stop()


def pixel(env, shot, x, y):
    import subprocess
    subprocess.run(["import", "-window", "root", shot], env=env, capture_output=True, timeout=20)
    return subprocess.run(["convert", shot, "-format", f"%[pixel:p{{{x},{y}}}]", "info:"],
                          capture_output=True, text=True, timeout=20).stdout.strip()


def release_first_paint(display):
    """The release program, no WebDriver: screen samples until the page shows (each sample
    takes about 0.1 s, so times are upper bounds within that)."""
    import subprocess
    home = tempfile.mkdtemp(prefix="tessuro-bench-")
    shot = os.path.join(home, "shot.png")
    # Its feed address is built in: its update check goes to a loopback stand-in, which refuses
    # it, so no run reaches outside the machine.
    exit_ = way_out()
    env = through(app_environment(display, home), exit_)
    app = os.path.join(ROOT, "build/default/desktop-shell/tessuro")
    started = time.monotonic()
    proc = subprocess.Popen([app], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    window = page = None
    try:
        while time.monotonic() - started < 30 and page is None:
            colour = pixel(env, shot, 700, 300)
            now = time.monotonic() - started
            if colour not in ("", "gray(0)", "black") and window is None:
                window = now
            if colour not in ("", "gray(0)", "black", "srgb(13,18,32)"):
                page = now
    finally:
        proc.terminate()
        proc.wait(10)
        exit_.close()
    return window, page, exit_.calls()


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    display = harness.Display()
    try:
        samples = [release_first_paint(display) for _ in range(runs)]
        asked = sorted({call for _, _, calls in samples for call in calls})
        print(f"release program's update check, at its loopback stand-in: {asked}")
        print("release program, no WebDriver (screen sampled every ~0.1 s):")
        shown = statistics.median(w for w, _, _ in samples)
        painted = statistics.median(p for _, p, _ in samples)
        print(f"  start to window shown: {shown * 1000:.0f} ms;"
              f" to page painted: {painted * 1000:.0f} ms"
              f" (median of {runs})")
        for items in (0, 1000):
            results = [one_run(display, items) for _ in range(runs)]
            load = statistics.median(r["load_ms"] for r in results)
            fcps = [r["fcp_ms"] for r in results if r["fcp_ms"] is not None]
            rss = statistics.median(sum(v[0] for v in r["memory"].values()) for r in results)
            pss = statistics.median(sum(v[1] for v in r["memory"].values()) for r in results)
            print(f"library items: {items}")
            nav = statistics.median(r["nav_ms"] for r in results)
            print(f"  start to navigation start: {nav:.0f} ms; to load event end: {load:.0f} ms"
                  f" (median of {runs})")
            print("  start to first contentful paint: " +
                  (f"{statistics.median(fcps):.0f} ms" if fcps else "none (nothing contentful)"))
            print(f"  memory, all processes: RSS {rss / 1024:.0f} MiB, PSS {pss / 1024:.0f} MiB")
            for name, (r, p) in results[-1]["memory"].items():
                print(f"    {name}: RSS {r / 1024:.0f} MiB, PSS {p / 1024:.0f} MiB")
    finally:
        display.stop()


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "answers":
        answers_main(int(sys.argv[2]) if len(sys.argv) > 2 else 1000)
    else:
        main()
