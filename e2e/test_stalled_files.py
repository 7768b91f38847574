"""A folder on a mount that stopped answering: the window and the list go on while each action
on a file there waits for it, and the action is given up with the file named.

The mount is a FUSE folder whose server completes the handshake and leaves every lookup
unanswered, in a mount namespace of this test's own, which the app started by WebDriver shares.
"""

import ctypes
import errno
import os
import select
import struct
import threading
import time

from harness import BRIDGE, HERE, PYTHON, ShellCase, main, wait_for
from page_fixtures import seed_library
from row_case import ROW, RowCase

CLONE_NEWNS = 0x00020000
MS_REC = 16384
MS_PRIVATE = 1 << 18
MS_NOSUID = 2
MS_NODEV = 4
MNT_DETACH = 2
FUSE_INIT = 26
FUSE_FORGET = 2
FUSE_LOOKUP = 1
FUSE_INTERRUPT = 36
FUSE_BATCH_FORGET = 42

libc = ctypes.CDLL(None, use_errno=True)


def private_mounts():
    """Empty when this process now has mounts of its own; else why not. Before any thread."""
    if os.geteuid() != 0:
        return "mounting needs root"
    if libc.unshare(CLONE_NEWNS) != 0:
        return "unshare: " + os.strerror(ctypes.get_errno())
    if libc.mount(None, b"/", None, MS_REC | MS_PRIVATE, None) != 0:
        return "private mounts: " + os.strerror(ctypes.get_errno())
    return ""


UNAVAILABLE = private_mounts()


class StalledMount:
    def __init__(self, where):
        self.path = where
        os.makedirs(where, exist_ok=True)
        self.fd = os.open("/dev/fuse", os.O_RDWR | os.O_CLOEXEC)
        options = f"fd={self.fd},rootmode=40000,user_id=0,group_id=0".encode()
        if libc.mount(b"stalled", where.encode(), b"fuse", MS_NOSUID | MS_NODEV, options) != 0:
            os.close(self.fd)
            raise OSError(ctypes.get_errno(), "mount")
        self.lookups = threading.Event()
        self.stop = threading.Event()
        self.answering = False
        self.held = []
        self.held_lock = threading.Lock()
        self.server = threading.Thread(target=self.serve, daemon=True)
        self.server.start()

    def reply(self, unique, error, body=b""):
        os.write(self.fd, struct.pack("<IiQ", 16 + len(body), error, unique) + body)

    def serve(self):
        while not self.stop.is_set():
            ready, _, _ = select.select([self.fd], [], [], 0.1)
            if not ready:
                continue
            try:
                request = os.read(self.fd, 1 << 20)
            except OSError as e:
                if e.errno in (errno.EINTR, errno.EAGAIN, errno.ENOENT):
                    continue
                return
            _, opcode, unique = struct.unpack_from("<IIQ", request)
            if opcode == FUSE_INIT:
                max_readahead = struct.unpack_from("<III", request, 40)[2]
                self.reply(unique, 0, struct.pack("<IIIIHHII", 7, 31, max_readahead, 0, 4, 3, 4096, 1)
                           + bytes(32))
            elif opcode == FUSE_LOOKUP:
                with self.held_lock:
                    if self.answering:
                        self.reply(unique, -errno.ENOENT)
                    else:
                        self.held.append(unique)
                        self.lookups.set()  # not answered, as by a server that went away
            elif opcode not in (FUSE_FORGET, FUSE_BATCH_FORGET, FUSE_INTERRUPT):
                self.reply(unique, -errno.ENOSYS)

    def answer_again(self):
        """The server comes back: every lookup held, and every later one, finds no such file."""
        with self.held_lock:
            self.answering = True
            for unique in self.held:
                try:
                    self.reply(unique, -errno.ENOENT)
                except OSError:
                    pass  # a call the kernel gave up meanwhile
            self.held = []

    def release(self):
        # Closing the connection fails every call still waiting on the folder.
        self.stop.set()
        self.server.join(5)
        os.close(self.fd)
        libc.umount2(self.path.encode(), MNT_DETACH)


# Sends a command and returns at once; the answer lands in window.__stalled[tag] with the time
# it came, so the order of two answers can be told.
SEND = BRIDGE + """
window.__stalled = window.__stalled || {};
const [tag, name, commandArgs] = args;
bridge.invokeCommand(name, commandArgs).then(
  (value) => { window.__stalled[tag] = {ok: true, value, at: performance.now()}; },
  (error) => { window.__stalled[tag] = {ok: false, error: String(error), at: performance.now()}; });
return null;
"""


class StalledFileTests(ShellCase):
    def setUp(self):
        if UNAVAILABLE:
            self.skipTest(UNAVAILABLE)
        super().setUp()
        try:
            self.mount = StalledMount(os.path.join(self.tmp, "mount"))
        except OSError as e:
            self.skipTest(f"no FUSE mount: {e}")
        self.addCleanup(self.mount.release)
        self.local = os.path.join(self.tmp, "local.srt")
        with open(self.local, "w") as f:
            f.write("1\n00:00:01,000 --> 00:00:02,000\nhello\n\n")

    def send(self, driver, tag, name, args):
        driver.execute_async(SEND, tag, name, args)

    def answer(self, driver, tag, timeout=60):
        wait_for(lambda: driver.execute(f"return (window.__stalled || {{}})['{tag}'] ?? null"),
                 timeout, what=f"the answer to {tag}")
        return driver.execute(f"return window.__stalled['{tag}']")

    def test_the_window_and_the_list_answer_while_an_action_waits_on_a_file(self):
        driver = self.start_driver()
        stalled = os.path.join(self.mount.path, "film.srt")
        copy = os.path.join(self.tmp, "copy.srt")
        # (command, arguments, the file that does not answer, what is asked meanwhile)
        cases = [
            ("save_copy", {"from": stalled, "to": copy}, stalled, "jobs"),
            ("save_copy", {"from": self.local, "to": os.path.join(self.mount.path, "copy.srt")},
             os.path.join(self.mount.path, "copy.srt"), "jobs"),
            ("open_file", {"path": stalled}, stalled, "jobs"),
            ("add", {"paths": [os.path.join(self.mount.path, "film.mp4")]},
             os.path.join(self.mount.path, "film.mp4"), "jobs"),
            ("reveal", {"path": stalled}, stalled, "subtitles"),
        ]
        for n, (name, args, silent, meanwhile) in enumerate(cases):
            with self.subTest(name=name, silent=silent):
                self.send(driver, f"action{n}", name, args)
                self.send(driver, f"meanwhile{n}", meanwhile, {})
                asked = self.answer(driver, f"meanwhile{n}")
                self.assertTrue(asked["ok"], asked)
                action = self.answer(driver, f"action{n}")
                self.assertEqual((action["ok"], action["error"]),
                                 (False, f"{silent} did not answer within 2 seconds"))
                # Asked after the action, answered while it waited.
                self.assertLess(asked["at"], action["at"])
        self.assertTrue(self.mount.lookups.is_set())
        self.assertFalse(os.path.exists(copy))
        # What answers is done as before.
        self.send(driver, "after", "save_copy", {"from": self.local, "to": copy})
        after = self.answer(driver, "after")
        self.assertEqual((after["ok"], after["value"]), (True, None))
        with open(copy) as f, open(self.local) as g:
            self.assertEqual(f.read(), g.read())


# The notice's entries as the person sees them: the text, and whether it has its own Dismiss.
NOTICE = """
const notice = document.getElementById('notice');
if (notice.hidden) return [];
return [...notice.querySelectorAll('.notice-entry')].map(e => ({
  text: e.querySelector('.notice-text').textContent,
  dismiss: !!e.querySelector('.notice-close'),
}));"""


def no_answer(path):
    return f"{path} did not answer within 2 seconds"


class StalledDropTests(RowCase):
    """Real drops and row-menu presses where some files are on a mount that stopped answering."""

    def setUp(self):
        if UNAVAILABLE:
            self.skipTest(UNAVAILABLE)
        super().setUp()
        self.videos = seed_library(self.home, [("film.mp4", "95", 1700000000)])
        self.share = os.path.join(self.tmp, "share")
        try:
            self.mount = StalledMount(self.share)
        except OSError as e:
            self.skipTest(f"no FUSE mount: {e}")
        self.addCleanup(self.mount.release)

    def drop(self, *paths, before_drag=None):
        """A real drag of `paths` from another window onto ours; `before_drag` is called once the
        other window is up."""
        source = self.spawn([PYTHON, os.path.join(HERE, "drag_source.py"), "900", "100", *paths])
        said = []
        threading.Thread(target=lambda: said.extend(line.strip() for line in source.stdout),
                         daemon=True).start()
        window = self.xdo.wait_window("^e2e drag source$")
        if before_drag:
            before_drag()
        time.sleep(0.3)
        self.xdo("mousemove", "--sync", 1000, 175)
        self.xdo("mousedown", 1)
        for i in range(22):
            self.xdo("mousemove", 990 - i * 30, 175 + i * 6)
            time.sleep(0.03)
        self.xdo("mousemove", 380, 300)
        time.sleep(0.2)
        self.xdo("mouseup", 1)
        wait_for(lambda: "drag-end" in said, 30, what="the drag's end")
        source.kill()
        source.wait(10)
        wait_for(lambda: window not in self.xdo.windows("^e2e drag source$"), 10,
                 what="the drag source to go")

    def notice(self):
        return self.js(NOTICE)

    def titles(self):
        return [row["title"] for row in self.rows()]

    def menu(self, title, entry):
        # The notice above the list comes as an action starts to wait, and moves the rows down:
        # a press that met the row as it moved opened nothing, and is made again.
        find = ("return [...document.querySelectorAll('.menu button')]"
                ".find(b => b.textContent === arguments[0]) ?? null")
        for attempt in range(3):
            self.pointer(self.element(ROW, title), button=2)
            try:
                item = wait_for(lambda: self.js(find, entry), 4, what="the row menu")
                break
            except AssertionError:
                if attempt == 2:
                    raise
        self.pointer(item)

    def test_a_drop_queues_every_video_that_answers_and_names_the_one_that_did_not(self):
        self.launch()
        stalled = os.path.join(self.share, "stalled.mp4")
        for n, order in enumerate(["first", "middle"]):
            with self.subTest(order=order):
                a, b = self.video(f"a{n}.mp4"), self.video(f"b{n}.mp4")
                dropped = [stalled, a, b] if order == "first" else [a, stalled, b]
                self.drop(*dropped)
                told = [{"text": no_answer(stalled) + "\n2 other videos were queued", "dismiss": True}]
                wait_for(lambda: self.notice() == told, 30, what="the video that did not answer")
                queued = sum(([f"a{m}.mp4", f"b{m}.mp4"] for m in range(n + 1)), [])
                wait_for(lambda: [t for t in self.titles() if t != "film.mp4"] == queued, 10,
                         what="both local videos queued")
                if order == "middle":
                    self.screenshots("drop-not-answered")
                self.pointer(self.element("return document.querySelector('#notice .notice-close')"))
                wait_for(lambda: not self.shown("notice"), 5, what="Dismiss to hide it")

    def test_a_drop_with_many_stalled_videos_queues_the_others_while_it_waits(self):
        self.launch()
        stalled = [os.path.join(self.share, f"far{n}.mp4") for n in range(8)]
        near = [self.video("near0.mp4"), self.video("near1.mp4")]
        self.drop(*stalled[:4], near[0], *stalled[4:], near[1])
        # The first look at the window with both rows: the stalled videos are still waited for,
        # together, and the window says so.
        seen = {}

        def rows_in():
            if [t for t in self.titles() if t != "film.mp4"] != ["near0.mp4", "near1.mp4"]:
                return False
            seen["notice"] = self.notice()
            return True
        wait_for(rows_in, 30, what="the local videos' rows")
        self.assertTrue(any(e["text"].startswith("Waiting for ") and not e["dismiss"]
                            for e in seen["notice"]), seen["notice"])
        self.screenshots("drop-many-stalled")
        told = [{"text": "\n".join(no_answer(p) for p in stalled) + "\n2 other videos were queued",
                 "dismiss": True}]
        wait_for(lambda: self.notice() == told, 30, what="the videos that did not answer")
        time.sleep(3)
        self.assertEqual([t for t in self.titles() if t != "film.mp4"], ["near0.mp4", "near1.mp4"])

    def test_copies_to_a_stalled_folder_hold_no_drop_of_a_local_video(self):
        self.launch()
        srt = os.path.join(self.videos, "film.srt")
        # Given up one after another on their line, 2 s each.
        copies = 10

        def copy():
            for n in range(copies):
                self.driver.execute_async(
                    SEND, f"copy{n}", "save_copy",
                    {"from": srt, "to": os.path.join(self.share, f"copy {n}.srt")})
            wait_for(self.mount.lookups.is_set, 10, what="a copy to wait on the stalled folder")
        self.drop(self.video("local.mp4"), before_drag=copy)
        wait_for(lambda: "local.mp4" in self.titles(), 30, what="the local video's row")
        # Queued while the copies still wait, one after another.
        answered = self.js("return Object.keys(window.__stalled || {}).length")
        self.assertLess(answered, copies)
        for n in range(copies):
            told = wait_for(lambda: self.js(f"return (window.__stalled || {{}})['copy{n}'] ?? null"),
                            30, what=f"copy {n} given up")
            self.assertEqual(told["error"],
                             no_answer(os.path.join(self.share, f"copy {n}.srt")))

    def test_failures_close_together_are_all_told_until_each_is_dismissed(self):
        self.launch()
        srt = os.path.join(self.videos, "film.srt")
        # The subtitle's folder stops answering after the list was drawn.
        try:
            videos_mount = StalledMount(str(self.videos))
        except OSError as e:
            self.skipTest(f"no FUSE mount: {e}")
        self.addCleanup(videos_mount.release)
        stalled = os.path.join(self.share, "stalled.mp4")
        local = self.video("local.mp4")
        self.menu("film.mp4", "Show in folder")
        self.menu("film.mp4", "Open subtitles")
        self.drop(stalled)
        self.drop(local)
        wait_for(lambda: "local.mp4" in self.titles(), 30, what="the local video's row")
        told = [{"text": no_answer(stalled), "dismiss": True},
                {"text": no_answer(srt), "dismiss": True},
                {"text": no_answer(srt), "dismiss": True}]
        # The local drop's success hides none of them; the newest is on top.
        wait_for(lambda: sorted(e["text"] for e in self.notice()) == sorted(e["text"] for e in told)
                 and len(self.notice()) == 3, 30, what="the three failures")
        time.sleep(1)
        self.assertEqual(len(self.notice()), 3)
        self.screenshots("notice-failures")
        for left in (2, 1, 0):
            self.pointer(self.element("return document.querySelector('#notice .notice-close')"))
            wait_for(lambda: len(self.notice()) == left, 5, what=f"{left} failures left")
        self.assertFalse(self.shown("notice"))

    def test_two_drops_apart_keep_the_first_ones_failure(self):
        self.launch()
        stalled = os.path.join(self.share, "stalled.mp4")
        self.drop(stalled)
        wait_for(lambda: self.notice() == [{"text": no_answer(stalled), "dismiss": True}], 30,
                 what="the stalled drop's failure")
        time.sleep(2)
        self.drop(self.video("later.mp4"))
        wait_for(lambda: "later.mp4" in self.titles(), 30, what="the later drop's row")
        time.sleep(1)
        self.assertEqual(self.notice(), [{"text": no_answer(stalled), "dismiss": True}])

    def test_presses_on_a_stalled_subtitle_hold_no_drop_of_a_local_video(self):
        self.launch()
        srt = os.path.join(self.videos, "film.srt")
        try:
            videos_mount = StalledMount(str(self.videos))
        except OSError as e:
            self.skipTest(f"no FUSE mount: {e}")
        self.addCleanup(videos_mount.release)
        for _ in range(5):
            self.menu("film.mp4", "Open subtitles")
        waiting = {"text": f"Waiting for {srt}…", "dismiss": False}
        # The presses wait one after another on the stalled mount: the window says on what.
        wait_for(lambda: waiting in self.notice(), 30, what="the wait to be shown")
        self.screenshots("notice-waiting")
        self.drop(self.video("local.mp4"))
        wait_for(lambda: "local.mp4" in self.titles(), 30, what="the local video's row")
        # Queued while the presses still wait: they hold it no longer than its own files do.
        wait_for(lambda: waiting in self.notice(), 1.5, what="the presses still waiting")
        wait_for(lambda: self.notice() == [{"text": no_answer(srt), "dismiss": True}], 60,
                 what="the presses to be given up, told once")

    def test_a_drop_that_waits_on_its_file_shows_what_it_waits_for(self):
        self.launch()
        stalled = os.path.join(self.share, "stalled.mp4")
        self.drop(stalled)
        wait_for(lambda: {"text": f"Waiting for {stalled}…", "dismiss": False} in self.notice(), 30,
                 what="the held drop")
        self.screenshots("drop-held")
        wait_for(lambda: self.notice() == [{"text": no_answer(stalled), "dismiss": True}], 30,
                 what="the drop given up")


class StalledRowTests(RowCase):
    def setUp(self):
        if UNAVAILABLE:
            self.skipTest(UNAVAILABLE)
        super().setUp()

    def test_an_action_on_a_subtitle_that_does_not_answer_is_told_in_the_window(self):
        videos = seed_library(self.home, [("film.mp4", "95", 1700000000)])
        srt = os.path.join(videos, "film.srt")
        # The folder stops answering after the item was made: the list shows it as it stands.
        try:
            mount = StalledMount(str(videos))
        except OSError as e:
            self.skipTest(f"no FUSE mount: {e}")
        self.addCleanup(mount.release)
        self.launch(ELEVENLABS_API_KEY="k", XAI_API_KEY="k")
        for entry in ["Open subtitles", "Show in folder"]:
            with self.subTest(entry=entry):
                self.assertFalse(self.shown("notice"))
                self.pointer(self.element(ROW, "film.mp4"), button=2)
                item = wait_for(lambda: self.js(
                    "return [...document.querySelectorAll('.menu button')]"
                    ".find(b => b.textContent === arguments[0]) ?? null", entry), 5,
                    what="the row menu")
                self.pointer(item)
                wait_for(lambda: self.js(NOTICE) == [{"text": no_answer(srt), "dismiss": True}], 30,
                         what="the file that did not answer")
                if entry == "Open subtitles":
                    self.screenshots("stalled-file")
                self.pointer(self.element("return document.querySelector('#notice .notice-close')"))
                wait_for(lambda: not self.shown("notice"), 5, what="Dismiss to hide it")
        self.assertEqual(self.recorded(), [])


if __name__ == "__main__":
    main()
