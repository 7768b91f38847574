"""Page figures of the real program under Xvfb (bench/README.md, "Page"): script time per
"job-changed" with 1,000 library items, and the web process's memory with and without them.

usage: scripts/with-test-session /usr/bin/python3 bench/page_figures.py [RUNS]

For each case (an empty library; 1,000 library items) it starts tessuro-automation through
WebKitWebDriver RUNS times, waits until the page has drawn its window and 5 s more, and takes
the proportional set (PSS) and resident set of the web process. With 1,000 items it then hands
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
return {times, withLayout, rows: document.querySelectorAll('#queue > li').length};
"""


def one_run(display, items, deliveries):
    with automation_app(display, items) as driver:
        harness.wait_for(lambda: driver.execute(
            "return document.readyState === 'complete' &&"
            " document.getElementById('watch-summary').textContent !== ''"), 60, what="the page")
        rows = driver.execute("return document.querySelectorAll('#queue > li').length")
        time.sleep(5)
        app = driver.app_pid()
        web = [p for p in harness.descendants(app) if harness.command_name(p).startswith("WebKitWebProces")]
        rss, pss = memory_kib(web[0]) if web else (0, 0)
        result = {"rows": rows, "web_rss": rss, "web_pss": pss}
        if deliveries:
            result.update(driver.execute(DELIVER, deliveries, timeout=300))
        return result


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    display = harness.Display()
    try:
        for items in (0, 1000):
            results = [one_run(display, items, 40 if items else 0) for _ in range(runs)]
            pss = statistics.median(r["web_pss"] for r in results) / 1024
            rss = statistics.median(r["web_rss"] for r in results) / 1024
            print(f"library items: {items} (rows drawn: {results[-1]['rows']})")
            print(f"  web process: PSS {pss:.0f} MiB, RSS {rss:.0f} MiB (median of {runs})")
            if items:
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
