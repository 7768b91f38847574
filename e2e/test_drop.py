"""A real file drag from another GTK window onto ours, driven with xdotool."""

import os
import time
import urllib.parse

from harness import BRIDGE, HERE, PYTHON, ShellCase, main, wait_for


class DropTests(ShellCase):
    def setUp(self):
        super().setUp()
        self.driver = self.start_driver()
        self.files = [os.path.join(self.tmp, "clip one.mp4"), os.path.join(self.tmp, "映画.mkv")]
        for path in self.files:
            open(path, "w").close()
        os.mkdir(os.path.join(self.tmp, "folder"))
        self.files.append(os.path.join(self.tmp, "folder"))
        result = self.driver.execute_async(BRIDGE + """
            window.drops = [];
            await bridge.onDragDrop(e => window.drops.push(e.payload));
            return true;""")
        self.assertTrue(result["ok"], result)
        self.spawn([PYTHON, os.path.join(HERE, "drag_source.py"), "900", "100", *self.files])
        self.source = self.xdo.wait_window("^e2e drag source$")
        time.sleep(0.3)

    def drops(self):
        return self.driver.execute("return window.drops")

    def drag(self, path, release_at_end=True):
        self.xdo("mousemove", "--sync", 1000, 175)
        self.xdo("mousedown", 1)
        for x, y in path:
            self.xdo("mousemove", x, y)
            time.sleep(0.05)
        time.sleep(0.2)
        self.xdo("mouseup", 1)

    def test_dropped_files_reach_the_page_with_absolute_paths(self):
        steps = [(990 - i * 30, 175 + i * 6) for i in range(22)] + [(380, 300), (381, 301)]
        self.drag(steps)
        drops = wait_for(lambda: (d := self.drops()) and d[-1]["type"] == "drop" and d, 10,
                         what="the drop")
        self.assertEqual(drops[0], {"type": "enter"})
        self.assertTrue(all(d == {"type": "over"} for d in drops[1:-1]), drops)
        self.assertEqual(drops[-1], {"type": "drop", "paths": self.files})
        time.sleep(0.5)
        self.assertEqual(self.drops()[-1]["type"], "drop", "a leave followed the drop")
        self.assertEqual(self.driver.url(), "tessuro://localhost/index.html")
        self.driver.screenshot("after-drop.png")

    def test_a_drag_that_leaves_without_dropping_ends_with_leave(self):
        inward = [(990 - i * 30, 175) for i in range(22)] + [(300, 200)]
        outward = [(300 + i * 40, 200) for i in range(1, 20)] + [(1000, 175)]
        self.drag(inward + outward)
        drops = wait_for(lambda: (d := self.drops()) and d[-1]["type"] == "leave" and d, 10,
                         what="the leave")
        self.assertEqual(drops[0], {"type": "enter"})
        self.assertNotIn("drop", [d["type"] for d in drops])


class RawNameDropTests(ShellCase):
    def drop_uris(self, *uris):
        self.spawn([PYTHON, os.path.join(HERE, "drag_source.py"), "900", "100", *uris])
        self.xdo.wait_window("^e2e drag source$")
        time.sleep(0.3)
        self.xdo("mousemove", "--sync", 1000, 175)
        self.xdo("mousedown", 1)
        for i in range(22):
            self.xdo("mousemove", 990 - i * 30, 175 + i * 6)
            time.sleep(0.05)
        self.xdo("mousemove", 380, 300)
        time.sleep(0.2)
        self.xdo("mouseup", 1)

    def raw_file(self, name):
        raw = os.fsencode(self.tmp) + b"/" + name
        with open(raw, "wb") as f:
            f.write(b"not a video")
        return "file://" + urllib.parse.quote(raw)

    def start_listening(self):
        """Starts the app with a transcription key and no translation, the page recording drops."""
        self.write_config('[translate]\nprovider = "none"\n')
        self.env.update(ELEVENLABS_API_KEY="el-test-key")
        driver = self.start_driver()
        result = driver.execute_async(BRIDGE + """
            window.drops = [];
            await bridge.onDragDrop(e => window.drops.push(e.payload));
            return true;""")
        self.assertTrue(result["ok"], result)
        return driver

    def failed_jobs(self, driver, count):
        def failed():
            jobs = driver.execute_async(BRIDGE + "return await bridge.invokeCommand('jobs');")
            jobs = jobs["value"] if jobs["ok"] else []
            done = [j for j in jobs if j["status"]["kind"] == "failed"]
            return len(done) >= count and done

        return wait_for(failed, 30, interval=0.5, what=f"{count} dropped videos' jobs to fail")

    def test_a_dropped_file_whose_name_is_not_utf8_fails_with_the_engines_text(self):
        self.write_config('[translate]\nprovider = "none"\n')
        self.env.update(ELEVENLABS_API_KEY="el-test-key")
        driver = self.start_driver()
        self.drop_uris(self.raw_file(b"caf\xe9.mp4"))  # Latin-1, not UTF-8
        [job] = self.failed_jobs(driver, 1)
        shown = os.path.join(os.path.realpath(self.tmp), "caf\ufffd.mp4")
        self.assertEqual(job["status"]["message"],
                         f"{shown} can't be opened: its name is not valid UTF-8")

    def test_names_that_differ_only_in_bytes_not_utf8_are_two_videos(self):
        driver = self.start_listening()
        # And a file of another machine, which is not the local file of the same path.
        elsewhere = os.path.join(self.tmp, "elsewhere.mp4")
        open(elsewhere, "w").close()
        self.drop_uris(self.raw_file(b"caf\xe9.mp4"), self.raw_file(b"caf\xe8.mp4"),
                       "file://otherhost" + urllib.parse.quote(elsewhere))
        drop = wait_for(lambda: [d for d in driver.execute("return window.drops")
                                 if d["type"] == "drop"], 10, what="the drop")[0]
        folder = os.path.realpath(self.tmp)
        self.assertEqual(drop["paths"], [os.path.join(self.tmp, "caf\ufffd.mp4"),
                                         os.path.join(self.tmp, "caf\ufffd (2).mp4")])
        jobs = self.failed_jobs(driver, 2)
        time.sleep(1)
        self.assertEqual(len(self.failed_jobs(driver, 2)), 2, jobs)
        self.assertEqual([j["status"]["message"] for j in jobs],
                         [f"{folder}/caf\ufffd.mp4 can't be opened: its name is not valid UTF-8"]
                         * 2)

    def test_a_name_not_utf8_and_a_real_name_that_reads_the_same_are_two_videos(self):
        driver = self.start_listening()
        # One folder for each order within the drop.
        os.mkdir(os.path.join(self.tmp, "a"))
        os.mkdir(os.path.join(self.tmp, "b"))
        self.drop_uris(self.raw_file(b"a/clip\xe9.mp4"), self.raw_file("a/clip\ufffd.mp4".encode()),
                       self.raw_file("b/clip\ufffd.mp4".encode()), self.raw_file(b"b/clip\xe9.mp4"))
        drop = wait_for(lambda: [d for d in driver.execute("return window.drops")
                                 if d["type"] == "drop"], 10, what="the drop")[0]
        a, b = os.path.join(self.tmp, "a"), os.path.join(self.tmp, "b")
        self.assertEqual(drop["paths"], [f"{a}/clip\ufffd (2).mp4", f"{a}/clip\ufffd.mp4",
                                         f"{b}/clip\ufffd.mp4", f"{b}/clip\ufffd (2).mp4"])
        # Four videos: the engine refuses the two names that are not UTF-8 for their name, and
        # opens the two real ones, which are not videos.
        jobs = self.failed_jobs(driver, 4)
        time.sleep(1)
        self.assertEqual(len(self.failed_jobs(driver, 4)), 4, jobs)
        utf8 = "can't be opened: its name is not valid UTF-8"
        self.assertEqual(sorted((j["videoPath"], utf8 in j["status"]["message"]) for j in jobs),
                         [(f"{os.path.realpath(folder)}/clip\ufffd.mp4", refused)
                          for folder in (a, b) for refused in (False, True)],
                         [j["status"]["message"] for j in jobs])


if __name__ == "__main__":
    main()
