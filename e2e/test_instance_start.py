"""The release program itself: no white frame, no arguments of its own, a clear start
failure, a clean end, and the installed program started from its desktop entry."""

import os
import shutil
import signal
import subprocess
import time

from harness import APP, OUT, WebDriver, ended, main, wait_for
from test_instance import InstanceCase


class StartTests(InstanceCase):
    def test_no_white_frame_while_the_page_loads(self):
        shot = os.path.join(self.tmp, "frame.png")
        proc = self.spawn([APP], env=self.release_env())
        colours = []
        deadline = time.monotonic() + 40
        # Until the page itself shows (neither black, nor the background alone).
        while time.monotonic() < deadline and not (
                colours and colours[-1] not in ("0,0,0", "13,18,32", "")):
            subprocess.run(["import", "-window", "root", shot], env=self.env, timeout=20,
                           capture_output=True)
            colours.append(subprocess.run(
                ["convert", shot, "-format", "%[fx:int(255*r)],%[fx:int(255*g)],%[fx:int(255*b)]"
                 "|%[pixel:p{700,300}]", "-crop", "1x1+700+300", "info:"],
                capture_output=True, text=True, timeout=20).stdout.split("|")[0])
        self.assertIsNone(proc.poll())
        painted = [c for c in colours if c and c != "0,0,0"]  # black: not mapped yet
        self.assertTrue(painted, colours)
        for colour in painted:
            self.assertLess(sum(map(int, colour.split(","))), 3 * 128, f"a light frame: {colours}")

    def test_release_program_never_lets_webdriver_in(self):
        driver = WebDriver(self.release_env())
        self.addCleanup(driver.quit)
        # No automation session ever opens: the request fails or times out.
        with self.assertRaises(Exception):
            driver.start(APP, timeout=8)

    def test_a_display_that_cannot_be_opened_is_reported(self):
        env = self.release_env(dict(self.env, DISPLAY=":4097"))
        result = subprocess.run([APP], env=env, capture_output=True, text=True, timeout=20)
        self.assertNotEqual(result.returncode, 0)
        self.assertTrue(result.stderr.startswith("Tessuro failed to start: "), result.stderr)

    def test_without_its_frame_guard_the_program_does_not_start(self):
        program = os.path.join(self.tmp, "alone", "tessuro")
        os.makedirs(os.path.dirname(program))
        shutil.copy(APP, program)
        result = subprocess.run([program], env=self.release_env(), capture_output=True, text=True,
                                timeout=30)
        self.assertNotEqual(result.returncode, 0)
        self.assertTrue(result.stderr.startswith(
            "Tessuro failed to start: libtessuro_frame_guard.so is missing from "
            + os.path.join(self.tmp, "alone", "web-extension") + " and "), result.stderr)
        self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
        self.assertEqual(self.xdo.windows(), [])

    def test_the_installed_program_starts_from_its_desktop_entry(self):
        def install(prefix):
            build = os.path.dirname(os.path.dirname(APP))
            subprocess.run(["cmake", "--install", build, "--prefix", prefix], check=True,
                           capture_output=True, timeout=60)
            entry = os.path.join(prefix, "share", "applications", "com.orbelkan.tessuro.desktop")
            with open(entry) as f:
                lines = f.read().splitlines()
            return entry, dict(line.split("=", 1) for line in lines if "=" in line)

        # A literal % in Exec is written %% (gio itself cannot start a program whose path holds
        # one: it looks for the program by the unexpanded text).
        _, fields = install(os.path.join(self.tmp, "100%"))
        self.assertEqual(fields["Exec"], self.tmp + "/100%%/bin/tessuro")
        # Characters the entry's Exec must quote, and $ " ` which the quoting escapes with a
        # backslash that the entry's own string escaping doubles in turn.
        prefix = os.path.join(self.tmp, "pre fix $HOME \"q\" 'a' `x` (b)&c;d#e~f|g<h>i*?")
        entry, fields = install(prefix)
        program = os.path.join(prefix, "bin", "tessuro")
        self.assertEqual((fields["Type"], fields["Name"], fields["TryExec"]),
                         ("Application", "Tessuro", program))
        self.assertEqual(fields["Exec"], '"' + self.tmp + r'/pre fix \\$HOME \\"q\\" '
                         + "'a' " + r'\\`x\\` (b)&c;d#e~f|g<h>i*?/bin/tessuro"')
        # Alone in its prefix: no build tree beside it to find its frame guard in.
        self.assertFalse(os.path.exists(os.path.join(prefix, "bin", "web-extension")))

        # Started as a menu starts it, from the entry; the feed's host is reached only through a
        # loopback stand-in.
        env = self.release_env()
        # (No pipes: the program keeps what gio hands it.)
        subprocess.run(["gio", "launch", entry], env=env, check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=30)
        window = self.xdo.wait_window()
        pid = int(self.xdo("getwindowpid", window))
        self.addCleanup(lambda: os.path.exists(f"/proc/{pid}") and os.kill(pid, signal.SIGKILL))
        self.assertEqual(os.readlink(f"/proc/{pid}/exe"), program)
        # The page itself draws: the start sequence's check for an update ran.
        wait_for(lambda: self.way_out.calls(), 40, what="the update check")
        self.assertEqual(self.way_out.calls(), [("CONNECT", "api.github.com:443")])
        os.makedirs(OUT, exist_ok=True)
        shot = os.path.join(OUT, "installed-window.png")
        time.sleep(1)
        subprocess.run(["import", "-window", str(window), shot], env=self.env, timeout=20,
                       check=True, capture_output=True)
        os.kill(pid, signal.SIGTERM)
        wait_for(lambda: ended(pid), 10,
                 what="the installed program to end")

    @staticmethod
    def in_read_only_folder(folder):
        """The command that starts the release program in a mount namespace of its own, where
        `folder` is read-only; the rest of the machine is as it is."""
        script = ('mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" && shift && '
                  'exec "$@"')
        return ["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh",
                folder, APP]

    def test_a_data_folder_that_cannot_be_written_is_refused_at_start(self):
        if os.geteuid() != 0:
            self.skipTest("mounting needs root")
        data = os.path.join(self.home, "data")
        os.makedirs(data)
        with open(os.path.join(data, "library.json"), "w") as f:
            f.write("[]")
        before = sorted(os.listdir(data))
        result = subprocess.run(self.in_read_only_folder(self.home), env=self.release_env(),
                                capture_output=True, text=True, timeout=30)
        self.assertNotEqual(result.returncode, 0)
        self.assertEqual(result.stderr, "Tessuro failed to start: cannot open "
                         + os.path.join(data, "tessuro.lock") + ": Read-only file system\n")
        self.assertEqual(self.xdo.windows(), [])
        self.assertEqual(sorted(os.listdir(data)), before)

        # The way out the text names: TESSURO_HOME set to a folder that can be written.
        writable = os.path.join(self.tmp, "writable-home")
        proc = self.spawn(self.in_read_only_folder(self.home),
                          env=self.release_env(dict(self.env, TESSURO_HOME=writable)))
        self.xdo.wait_window()
        self.assertIsNone(proc.poll())
        self.assertTrue(os.path.exists(os.path.join(writable, "data", "tessuro.lock")))
        proc.terminate()
        self.assertEqual(proc.wait(10), 0)

    def test_a_termination_request_ends_the_program_cleanly(self):
        proc, _ = self.start_release()
        proc.terminate()
        self.assertEqual(proc.wait(10), 0)


if __name__ == "__main__":
    main()
