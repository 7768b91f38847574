"""Engine events reaching the page through the real commands."""

import os
import subprocess

from harness import BRIDGE, HERE, PYTHON, ShellCase, main, wait_for

LISTEN = BRIDGE + """
    if (!globalThis.got) {
      globalThis.got = [];
      globalThis.keys = [];
      for (const name of ['job-changed', 'job-removed', 'finished', 'library-changed'])
        await bridge.listenEvent(name, e => {
          // Member order as the page sees it: WebDriver's own answer would not keep it.
          const p = e.payload;
          globalThis.keys.push(p && typeof p === 'object'
                               ? [Object.keys(p), p.status ? Object.keys(p.status) : null] : null);
          globalThis.got.push([name, p]);
        });
    }
    return true;"""


class EventTests(ShellCase):
    def setUp(self):
        super().setUp()
        # A transcriber that needs no key, served from loopback; no translation.
        stt = self.spawn([PYTHON, os.path.join(HERE, "fake_transcriber.py")])
        port = int(stt.stdout.readline())
        self.write_config('[transcribe]\nprovider = "custom"\nmodel = "whisper-1"\n'
                          f'base_url = "http://127.0.0.1:{port}/v1"\n\n'
                          '[translate]\nprovider = "none"\n')

    def video(self, name):
        path = os.path.join(self.tmp, name)
        subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                        "sine=frequency=440:sample_rate=8000:duration=2", "-c:a", "flac", path],
                       check=True, timeout=60)
        return path

    def add(self, driver, path):
        result = driver.execute_async(
            BRIDGE + "return await bridge.invokeCommand('add', {paths: [arguments[0]]});", path)
        self.assertEqual(result, {"ok": True, "value": 1})

    def events(self, driver):
        return driver.execute("return globalThis.got")

    def wait_finished(self, driver, count):
        return wait_for(lambda: (lambda got: sum(1 for n, _ in got if n == "library-changed")
                                 >= count and got)(self.events(driver)),
                        60, what=f"{count} finished job(s)")

    def test_each_event_kind_reaches_the_page(self):
        video = self.video("talk.mkv")
        driver = self.start_driver()
        self.assertEqual(driver.execute_async(LISTEN), {"ok": True, "value": True})
        self.add(driver, video)
        got = self.wait_finished(driver, 1)
        names = [name for name, _ in got]
        keys = driver.execute("return globalThis.keys")

        first = got[0]
        self.assertEqual(first, ["job-changed", {"id": 1, "videoPath": os.path.realpath(video),
                                                 "status": {"kind": "queued"},
                                                 "fromWatch": False}])
        working = [p for n, p in got if n == "job-changed" and p["status"]["kind"] == "working"]
        self.assertTrue(working, got)
        self.assertEqual(keys[0], [["id", "videoPath", "status", "fromWatch"], ["kind"]])
        first_working = next(i for i, (n, p) in enumerate(got)
                             if n == "job-changed" and p["status"]["kind"] == "working")
        self.assertEqual(keys[first_working][1], ["kind", "stage", "fraction"])
        self.assertEqual(names[-3:], ["job-removed", "finished", "library-changed"])
        removed, finished, library = (p for _, p in got[-3:])
        self.assertEqual(removed, 1)
        self.assertIsInstance(removed, int)
        self.assertEqual(keys[len(got) - 2][0],
                         ["id", "videoPath", "srtPath", "createdAt", "durationSecs"])
        self.assertEqual(finished["videoPath"], os.path.realpath(video))
        self.assertEqual(finished["srtPath"], os.path.realpath(video)[:-4] + ".srt")
        self.assertAlmostEqual(finished["durationSecs"], 2.0, delta=0.1)
        self.assertIsNone(library)
        # The page's list after the events matches what the commands answer.
        listed = driver.execute_async(BRIDGE + "return await bridge.invokeCommand('subtitles');")
        self.assertEqual(listed, {"ok": True, "value": [finished]})

        # A job that fails, then is cancelled from its row.
        self.add(driver, os.path.join(self.tmp, "missing.mkv"))
        wait_for(lambda: any(n == "job-changed" and p["id"] == 2 and p["status"]["kind"] == "failed"
                             for n, p in self.events(driver)), 30, what="the job to fail")
        self.assertEqual(driver.execute_async(
            BRIDGE + "return await bridge.invokeCommand('cancel', {id: 2});"),
            {"ok": True, "value": None})
        self.assertEqual(self.events(driver)[-1], ["job-removed", 2])


if __name__ == "__main__":
    main()
