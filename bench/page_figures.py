"""Page figures of the real program under Xvfb (bench/README.md, "Page"): first paint and
script time per "job-changed" with 1,000 library items, and the web process's memory with
none, one and 1,000 items.

usage: scripts/with-test-session /usr/bin/python3 bench/page_figures.py [RUNS [STARTS]]

STARTS 0 leaves the first paint out.

First paint: for each case it starts the app STARTS times (default 10) and reads, from the
page's navigation start, its first contentful paint (the webview's Paint Timing entry: the
header's brand text is contentful, so this is the first frame) and the moment every library row
is in the list.

Memory: for each case (an empty library, whose window shows its scene; one library item, the
list frame; 1,000 library items) it starts tessuro-automation through WebKitWebDriver RUNS
times, waits until the page has drawn its window and 5 s more, and takes the proportional set
(PSS), the resident set and the private pages of the web process. With 1,000 items it then hands
the page 40 "job-changed" deliveries of one working job whose fraction grows, through the
bridge's own delivery function (the one the shell calls), and times each: the script alone
(JSON reading, the page's handler, its DOM changes) and the script followed by the layout it
causes. The first delivery makes the job's row; the figures are the 39 that follow.
"""

import json
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import harness  # noqa: E402
from shell_figures import automation_app, memory_kib  # noqa: E402

DELIVER = """
const [count] = arguments;
const times = [], withLayout = [];
for (let i = 0; i < count; i++) {
  const job = {id: 900001, videoPath: '/videos/bench take.mkv', fromWatch: false,
               status: {kind: 'working', stage: 'extracting', fraction: i / count}};
  const json = JSON.stringify(job);
  const start = performance.now();
  globalThis.__tessuroDeliver('event', 'job-changed', json);
  const scripted = performance.now();
  void document.body.offsetHeight;
  const laid = performance.now();
  times.push(scripted - start);
  withLayout.push(laid - start);
}
globalThis.__tessuroDeliver('event', 'job-removed', '900001');
return {times, withLayout, rows: document.querySelectorAll('#queue .row').length};
"""


# Notes, from a task of its own, when the list holds `count` rows; read back by ROWS_AT.
WATCH_ROWS = """
const [count] = arguments;
const seen = () => {
  if (document.querySelectorAll('#queue .row').length >= count) { window.rowsAt = performance.now(); return true; }
  return false;
};
if (!seen()) new MutationObserver((_, o) => { if (seen()) o.disconnect(); })
  .observe(document.getElementById('queue'), {childList: true});
return true;"""

PAINTED = """
const fcp = performance.getEntriesByName('first-contentful-paint')[0];
const nav = performance.getEntriesByType('navigation')[0];
return {fcp: fcp ? fcp.startTime : null, load: nav ? nav.loadEventEnd : null,
        rows: window.rowsAt ?? null};"""


def paint_run(display, items):
    with automation_app(display, items) as driver:
        # The session opens once the page has started loading; the library's rows come later.
        driver.execute(WATCH_ROWS, items)
        harness.wait_for(lambda: driver.execute(
            "return document.readyState === 'complete' &&"
            " performance.getEntriesByName('first-contentful-paint').length > 0 &&"
            " document.querySelectorAll('#queue .row').length >= arguments[0]", items), 60,
            what="the first paint and every row")
        return driver.execute(PAINTED)


def spread(values):
    return (f"median {statistics.median(values):.0f} ms, {min(values):.0f}–{max(values):.0f} ms,"
            f" {sum(v > 1000 for v in values)} of {len(values)} above 1 s"
            f" [{' '.join(f'{v:.0f}' for v in values)}]")


def mib(values_kib):
    return " ".join(f"{v / 1024:.0f}" for v in values_kib)


def private_kib(pid):
    """Pages of `pid` that no other process maps: unlike PSS, not moved by other WebKit
    processes on the machine."""
    total = 0
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith(("Private_Clean:", "Private_Dirty:")):
                total += int(line.split()[1])
    return total


def one_run(display, items, deliveries):
    with automation_app(display, items) as driver:
        harness.wait_for(lambda: driver.execute(
            "return document.readyState === 'complete' && document.body.dataset.drawn === 'true'"),
            60, what="the page to draw its window")
        rows = driver.execute("return document.querySelectorAll('#queue .row').length")
        time.sleep(5)
        app = driver.app_pid()
        web = [p for p in harness.descendants(app) if harness.command_name(p).startswith("WebKitWebProces")]
        rss, pss = memory_kib(web[0]) if web else (0, 0)
        result = {"rows": rows, "web_rss": rss, "web_pss": pss, "web_private": private_kib(web[0]) if web else 0}
        if deliveries:
            result.update(driver.execute(DELIVER, deliveries, timeout=300))
        return result


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    starts = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    display = harness.Display()
    try:
        for items in (0, 1000) if starts else ():
            painted = [paint_run(display, items) for _ in range(starts)]
            print(f"first paint, library items: {items} ({starts} starts, from navigation start)")
            print(f"  first contentful paint: {spread([p['fcp'] for p in painted])}")
            print(f"  load event end: {spread([p['load'] for p in painted])}")
            if items:
                print(f"  every row in the list: {spread([p['rows'] for p in painted if p['rows'] is not None])}")
        # One item: the list frame without the empty window's scene (a decoded picture of its
        # own), the baseline that 1,000 rows are measured against.
        base = {}
        for items in (0, 1, 1000):
            results = [one_run(display, items, 40 if items == 1000 else 0) for _ in range(runs)]
            pss = statistics.median(r["web_pss"] for r in results) / 1024
            rss = statistics.median(r["web_rss"] for r in results) / 1024
            private = statistics.median(r["web_private"] for r in results) / 1024
            base[items] = (private, pss, rss)
            print(f"library items: {items} (rows drawn: {results[-1]['rows']})")
            print(f"  web process: PSS {pss:.0f} MiB, RSS {rss:.0f} MiB, private {private:.0f} MiB"
                  f" (median of {runs}; PSS {mib(r['web_pss'] for r in results)},"
                  f" private {mib(r['web_private'] for r in results)})")
            if items == 1000:
                grown = [now - one for now, one in zip(base[1000], base[1])]
                print("  1,000 items against 1: private {:+.0f}, PSS {:+.0f}, RSS {:+.0f} MiB".format(*grown))
                times = [t for r in results for t in r["times"][1:]]
                laid = [t for r in results for t in r["withLayout"][1:]]
                # performance.now() ticks in whole milliseconds here: the mean carries the rest.
                print(f"  per job-changed, script: mean {statistics.mean(times):.2f} ms,"
                      f" median {statistics.median(times):.0f} ms, max {max(times):.0f} ms"
                      f" ({len(times)} deliveries)")
                print(f"  per job-changed, script + layout: mean {statistics.mean(laid):.2f} ms,"
                      f" median {statistics.median(laid):.0f} ms, max {max(laid):.0f} ms")
    finally:
        display.stop()


if __name__ == "__main__":
    main()
