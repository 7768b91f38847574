"""Quitting while ffmpeg extracts a job's audio: the program ends promptly and no ffmpeg is
left behind; the job's work folder stays for a later resume."""

import os
import subprocess
import time

from harness import ShellCase, command_name, descendants, main, wait_for


class QuitTests(ShellCase):
    def test_quitting_during_an_extraction_leaves_no_ffmpeg(self):
        # A transcriber that needs no key, so the job goes straight to extracting; its server is
        # never reached because the program quits first.
        self.write_config('[transcribe]\nprovider = "custom"\nmodel = "whisper-1"\n'
                          'base_url = "http://127.0.0.1:9/v1"\n\n[translate]\nprovider = "none"\n')
        video = os.path.join(self.tmp, "long talk.mkv")
        subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                        "sine=frequency=440:sample_rate=8000:duration=7200", "-c:a", "flac", video],
                       check=True, timeout=60)

        driver = self.start_driver()
        app = driver.app_pid()
        self.assertIsNotNone(app)
        result = driver.execute_async("""
            const bridge = await import('/bridge.js');
            return await bridge.invokeCommand('automation_probe',
                                              {action: 'enqueue', path: arguments[0]});""", video)
        self.assertEqual(result, {"ok": True, "value": 1})

        def ffmpeg_children():
            return [p for p in descendants(app) if command_name(p) == "ffmpeg"]

        running = wait_for(ffmpeg_children, 30, what="ffmpeg to start extracting")
        time.sleep(0.5)
        self.assertTrue(ffmpeg_children(), "the extraction ended before the test could quit")

        started = time.monotonic()
        driver.close_window()
        wait_for(lambda: not os.path.exists(f"/proc/{app}") or
                 open(f"/proc/{app}/stat").read().rsplit(")", 1)[1].split()[0] == "Z",
                 10, what="the program to end")
        elapsed = time.monotonic() - started
        self.assertLess(elapsed, 5.0)
        for pid in running:
            self.assertFalse(os.path.exists(f"/proc/{pid}") and command_name(pid) == "ffmpeg",
                             f"ffmpeg {pid} outlived the program")
        jobs = os.path.join(self.home, "cache", "jobs")
        self.assertTrue(os.path.isdir(jobs) and os.listdir(jobs), "no work folder to resume from")


if __name__ == "__main__":
    main()
