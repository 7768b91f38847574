"""Quitting while a drop waits on a share that stopped answering. The thread waiting there is
stuck in the kernel and keeps the old process alive with every descriptor it holds; what a new
start needs (the data folder's lock, the bus name, the window) is given back before it ends,
and a drop it still held (waiting on its file, or behind a settings save that a stalled
folder holds) is queued at the next start."""

import os
import signal
import subprocess

import test_stalled_files as stalled
from harness import APP, ShellCase, ended, main, wait_for
from page_case import PageCase
from test_instance import shoot

ALREADY = "^Tessuro is already running$"
SETTINGS = {"settings": {"transcribeProvider": "elevenlabs", "transcribeModel": "", "language": "en",
                         "translateProvider": "none", "translateModel": "",
                         "targetLanguage": "English", "fallbackProvider": "", "customUrl": "",
                         "keepOriginal": False}}


def libc_umount(path):
    # Lookups from now on reach the folder beneath.
    stalled.libc.umount2(path.encode(), stalled.MNT_DETACH)


def stuck_threads(pid):
    """The threads of `pid` still waiting in the kernel (state D) after its end."""
    stuck = []
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return stuck
    for task in tasks:
        try:
            with open(f"/proc/{pid}/task/{task}/stat") as f:
                if f.read().rsplit(")", 1)[1].split()[0] == "D":
                    stuck.append(int(task))
        except OSError:
            pass
    return stuck


def colours(env, window):
    """How many colours the window shows: one while its page has not drawn yet (or while the
    display is too busy to say)."""
    try:
        shot = subprocess.run(["import", "-window", str(window), "png:-"], env=env,
                              capture_output=True, timeout=30, check=True).stdout
        return int(subprocess.run(["identify", "-format", "%k", "-"], input=shot,
                                  capture_output=True, timeout=30, check=True).stdout)
    except (subprocess.TimeoutExpired, subprocess.CalledProcessError, ValueError):
        return 0


def bus_name_owned(env):
    said = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
                           "--object-path", "/org/freedesktop/DBus", "--method",
                           "org.freedesktop.DBus.NameHasOwner", "com.orbelkan.tessuro"],
                          env=env, capture_output=True, text=True, timeout=20, check=True)
    return said.stdout.strip() == "(true,)"


class LingeringQuitTests(ShellCase):
    def setUp(self):
        if stalled.UNAVAILABLE:
            self.skipTest(stalled.UNAVAILABLE)
        super().setUp()

    def release_mounts(self):
        # Every stuck call fails: the lingering processes end, and can be reaped.
        while self.mounts:
            self.mounts.pop().release()

    def start_release(self):
        proc = self.spawn([APP], env=self.release_env())
        # Before that start's own clean-up, which waits for it to end.
        self.addCleanup(self.release_mounts)
        window = wait_for(lambda: [w for w in self.xdo.windows() if w not in self.gone] or
                          self.xdo.windows(ALREADY) or proc.poll() is not None, 60,
                          what="a new Tessuro window")
        self.assertEqual(self.xdo.windows(ALREADY), [], "the new start was refused")
        self.assertIsNone(proc.poll(), f"the new start ended: {proc.communicate(timeout=10)}"
                          if proc.poll() is not None else "")
        # A drop reaches only a page that has drawn.
        wait_for(lambda: colours(self.env, window[0]) > 16, 120, interval=0.5,
                 what="the new window's page to draw")
        return proc, window[0]

    def test_a_new_start_works_while_the_quit_one_lingers_on_a_stalled_share(self):
        self.gone, self.mounts, self.quit_ones = [], [], []
        ways = ["SIGTERM", "the window's close"]
        # A share for each quit: a lookup stuck in a folder holds every later one there.
        for n in range(len(ways)):
            try:
                self.mounts.append(stalled.StalledMount(os.path.join(self.tmp, f"share{n}")))
            except OSError as e:
                self.skipTest(f"no FUSE mount: {e}")
        shares = list(self.mounts)
        proc, window = self.start_release()
        local = os.path.join(self.tmp, "local.mp4")
        open(local, "w").close()
        for n, way in enumerate(ways):
            with self.subTest(way=way):
                stalled.StalledDropTests.drop(self, os.path.join(shares[n].path, "held.mp4"), local)
                self.assertTrue(shares[n].lookups.wait(30), "the drop never reached the share")
                if way == "SIGTERM":
                    proc.send_signal(signal.SIGTERM)
                else:
                    self.xdo.close_request(window)
                wait_for(lambda: ended(proc.pid), 20, what="the program to end")
                # The fault's own condition: a thread is still stuck on the share (once it has
                # seen the end, which on busy cores may come after the main thread's).
                wait_for(lambda: stuck_threads(proc.pid), 20, what="a thread stuck on the share")
                self.gone.append(window)

                old = proc
                proc, window = self.start_release()
                self.assertEqual(self.xdo.windows(ALREADY), [], "the new start was refused")
                self.assertIsNone(proc.poll(), "the new start ended")
                # What the old process held is given back: its window, its bus name.
                wait_for(lambda: self.gone[-1] not in self.xdo.windows(), 10,
                         what="the lingering program's window to go")
                self.assertEqual([w for w in self.xdo.windows() if w not in self.gone], [window])
                self.assertTrue(bus_name_owned(self.env))
                # Still there: the new start did not wait for it.
                self.assertTrue(stuck_threads(old.pid), "the old process ended meanwhile")
                shoot(self.env, f"quit-stalled-new-start-{n}.png")
                self.quit_ones.append(old)
        # The shares answer no more: the lingering processes end (on busy cores, slowly).
        self.release_mounts()
        for old in self.quit_ones:
            old.wait(120)


class HeldDropTests(PageCase):
    def setUp(self):
        if stalled.UNAVAILABLE:
            self.skipTest(stalled.UNAVAILABLE)
        super().setUp()

    def titles(self):
        return sorted(row["title"] for row in self.rows())

    def mount(self, where):
        try:
            mount = stalled.StalledMount(where)
        except OSError as e:
            self.skipTest(f"no FUSE mount: {e}")
        self.addCleanup(lambda: mount.stop.is_set() or mount.release())
        return mount

    def test_a_drop_held_at_the_quit_is_queued_at_the_next_start(self):
        self.launch()
        pid = self.driver.app_pid()
        share = self.mount(os.path.join(self.tmp, "share"))
        # The settings folder stops answering: a save waits there, and the drop sent after it
        # waits for the save, however long the quit takes to come.
        config = self.mount(os.path.join(self.home, "config"))
        self.driver.execute_async(stalled.SEND, "save", "save_settings", SETTINGS)
        self.assertTrue(config.lookups.wait(30), "the save never reached the settings folder")
        local = self.video("local.mp4")
        self.driver.execute_async(stalled.SEND, "drop", "add",
                                  {"paths": [os.path.join(share.path, "held.mp4"), local]})
        # Answered after the drop was handed on: the drop is held in the program.
        self.driver.execute_async(stalled.SEND, "jobs", "jobs", {})
        wait_for(lambda: self.driver.execute("return window.__stalled.jobs ?? null"), 30,
                 what="the answer to jobs")
        self.assertIsNone(self.driver.execute("return window.__stalled.drop ?? null"))
        os.kill(pid, signal.SIGTERM)
        wait_for(lambda: ended(pid), 20, what="the program to end")
        # Both folders answer again: the share has no such file; the lingering process ends.
        share.answer_again()
        libc_umount(config.path)
        config.release()
        wait_for(lambda: not os.path.exists(f"/proc/{pid}/task") or not stuck_threads(pid), 20,
                 what="the old process's threads to end")

        self.launch()
        wait_for(lambda: self.titles() == ["held.mp4", "local.mp4"], 30,
                 what=f"the held drop in the queue; rows: {self.titles()}")
        self.screenshots("held-drop-queued")


if __name__ == "__main__":
    main()
