""""Save a copy" onto a share that makes no unnamed file writes a hidden file beside the target
until the copy is in place: a program killed part-way leaves it, and its next start removes it.
A share that does not answer at that start holds neither the window nor the other removals."""

import os
import signal

from harness import ShellCase, command_answer, ended, main, send_command, wait_for
from memory_share import MemoryShare
from test_stalled_files import UNAVAILABLE, StalledMount

EARLIER = b"1\n00:00:01,000 --> 00:00:02,000\nan earlier copy\n\n"


def is_partial(name):
    return name.startswith(".tessuro-") and name.endswith(".part")


class PartialCopyTests(ShellCase):
    def setUp(self):
        if UNAVAILABLE:
            self.skipTest(UNAVAILABLE)
        super().setUp()
        self.records = os.path.join(self.home, "data", "copies-in-progress")

    def record_names(self):
        try:
            return sorted(os.listdir(self.records))
        except FileNotFoundError:
            return []

    def leave_record(self, name, path):
        """A record an earlier run left: the path of its partial copy and a NUL."""
        os.makedirs(self.records, exist_ok=True)
        with open(os.path.join(self.records, name), "wb") as f:
            f.write(path.encode() + b"\0")

    def test_a_copy_killed_part_way_is_cleared_from_the_share_at_the_next_start(self):
        try:
            share = MemoryShare(os.path.join(self.tmp, "share"), {"film.srt": EARLIER})
        except OSError as e:
            self.skipTest(f"no FUSE mount: {e}")
        self.addCleanup(share.release)
        source = os.path.join(self.tmp, "film.srt")
        with open(source, "wb") as f:
            for n in range(1, 400):
                at = f"00:00:{n % 60:02}"
                f.write(f"{n}\n{at},000 --> {at},500\nline {n}\n\n".encode())
        target = os.path.join(share.path, "film.srt")

        driver = self.start_driver()
        pid = driver.app_pid()
        self.assertIsNotNone(pid)
        # The share stops answering after the copy's first bytes.
        share.hold_writes()
        send_command(driver, "copy", "save_copy", {"from": source, "to": target})
        self.assertTrue(share.wait_held(60), "the copy never wrote past its first bytes")
        parts = [name for name in share.listing() if is_partial(name)]
        self.assertEqual(len(parts), 1, share.listing())
        self.assertTrue(parts[0].startswith(f".tessuro-{pid:x}-"), parts)
        self.assertEqual(len(self.record_names()), 1)
        answer = command_answer(driver, "copy")
        self.assertEqual((answer["ok"], answer["error"]),
                         (False, f"{target} did not answer within 2 seconds"))

        # Killed as by a crash; the write it waits on must fail before it can end.
        os.kill(pid, signal.SIGKILL)
        share.fail_held()
        wait_for(lambda: ended(pid), 30, what="the killed program to end")
        driver.quit()
        share.answer_again()
        self.assertEqual(share.listing(), sorted(["film.srt", parts[0]]))
        self.assertEqual(share.read("film.srt"), EARLIER)

        # The next start removes what the killed copy left, and only that.
        again = self.start_driver()
        wait_for(lambda: share.listing() == ["film.srt"], 30, what="the partial copy to go")
        self.assertEqual(share.unlinked, [parts[0]])
        self.assertEqual(share.read("film.srt"), EARLIER)
        wait_for(lambda: self.record_names() == [], 10, what="its record to go")
        # Saving again works as before.
        send_command(again, "again", "save_copy", {"from": source, "to": target})
        saved = command_answer(again, "again")
        self.assertTrue(saved["ok"], saved)
        with open(source, "rb") as f:
            self.assertEqual(share.read("film.srt"), f.read())
        self.assertEqual(share.listing(), ["film.srt"])
        self.assertEqual(self.record_names(), [])

    def test_a_share_that_does_not_answer_at_start_holds_neither_the_window_nor_other_copies(self):
        try:
            stalled = StalledMount(os.path.join(self.tmp, "stalled"))
        except OSError as e:
            self.skipTest(f"no FUSE mount: {e}")
        self.addCleanup(stalled.release)
        local = os.path.join(self.tmp, "videos")
        os.makedirs(local)
        local_part = os.path.join(local, ".tessuro-2a-3b-9.part")
        with open(local_part, "wb") as f:
            f.write(b"part of a copy")
        # Three folders on the stalled share come first: each is asked and given up in turn,
        # which takes the bound three times over.
        for n in range(3):
            self.leave_record(f"1f-4c-{n}",
                              os.path.join(stalled.path, f"f{n}", f".tessuro-2a-3b-{n}.part"))
        self.leave_record("1f-4c-9", local_part)

        driver = self.start_driver()
        send_command(driver, "jobs", "jobs")
        self.assertTrue(command_answer(driver, "jobs", timeout=30)["ok"])
        wait_for(stalled.lookups.is_set, 30, what="the stalled share to be asked")
        wait_for(lambda: not os.path.exists(local_part), 60, what="the local partial copy to go")
        # The stalled share's records stay for a later start.
        self.assertEqual(self.record_names(), [f"1f-4c-{n}" for n in range(3)])
        send_command(driver, "subtitles", "subtitles")
        self.assertTrue(command_answer(driver, "subtitles", timeout=30)["ok"])

if __name__ == "__main__":
    main()
