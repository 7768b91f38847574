"""What setup does at start: the ffmpeg folder beside the program, pruning of old work folders,
and the watched folders of the settings file."""

import os
import shutil
import time

from harness import AUTOMATION_APP, WebDriver, main, wait_for
from page_case import PageCase


class StartupTests(PageCase):
    def test_the_ffmpeg_folder_beside_the_program_is_used(self):
        program = os.path.join(self.tmp, "app", "tessuro-automation")
        os.makedirs(os.path.dirname(program))
        shutil.copy(AUTOMATION_APP, program)
        shutil.copytree(os.path.join(os.path.dirname(AUTOMATION_APP), "web-extension"),
                        os.path.join(self.tmp, "app", "web-extension"))
        tools = os.path.join(self.tmp, "app", "ffmpeg")
        os.makedirs(tools)
        called = os.path.join(self.tmp, "called")
        for tool in ("ffmpeg", "ffprobe"):
            path = os.path.join(tools, tool)
            with open(path, "w") as f:
                f.write(f'#!/bin/sh\necho {tool} >> "{called}"\nexec "{shutil.which(tool)}" "$@"\n')
            os.chmod(path, 0o755)

        self.write_config('[translate]\nprovider = "none"\n')
        self.env.update(ELEVENLABS_API_KEY="el-test-key")
        driver = WebDriver(self.env)
        self.addCleanup(driver.quit)
        driver.start(program)
        self.driver = driver
        self.wait_drawn()
        clip = self.video("clip.mp4", b"not a video")
        self.assertEqual(self.command("add", {"paths": [clip]}), 1)
        wait_for(lambda: os.path.exists(called), 30, what="a tool from the folder beside it")
        with open(called) as f:
            self.assertIn("ffprobe", f.read().split())

    def test_old_work_folders_are_pruned_at_start(self):
        jobs = os.path.join(self.home, "cache", "jobs")
        old_time = time.time() - 15 * 86400
        entries = {"stale": "dir", "fresh": "dir", "stale-file": "file"}
        for name, kind in entries.items():
            path = os.path.join(jobs, name)
            if kind == "dir":
                os.makedirs(os.path.join(path))
                with open(os.path.join(path, "manifest.json"), "w") as f:
                    f.write("{}")
            else:
                with open(path, "w") as f:
                    f.write("x")
            if name.startswith("stale"):
                os.utime(path, (old_time, old_time))
        self.launch()
        # Folders older than 14 days go; a recent one and plain files stay.
        self.assertEqual(sorted(os.listdir(jobs)), ["fresh", "stale-file"])

    def test_watched_folders_of_the_settings_file_are_watched_from_the_start(self):
        incoming = os.path.join(self.tmp, "incoming")
        os.makedirs(incoming)
        clip = os.path.join(incoming, "waiting.mp4")
        with open(clip, "wb") as f:
            f.write(b"not a video")
        self.write_config(f'[translate]\nprovider = "none"\n\n'
                          f'[[watch]]\npath = "{incoming}"\nbackfill = true\n')
        self.launch()
        jobs = wait_for(lambda: self.command("jobs"), 40, interval=0.5,
                        what="the watched folder's video to be queued")
        self.assertEqual([(j["videoPath"], j["fromWatch"]) for j in jobs],
                         [(os.path.realpath(clip), True)])


if __name__ == "__main__":
    main()
