"""The notice in the real window, with real drops of videos on a mount that stopped answering:
a tall failure keeps its Dismiss within reach at both window sizes."""

import os

import test_stalled_files as stalled
from harness import main, wait_for
from page_case import PageCase

# Where the Dismiss of the notice's first failure is, seen from the notice's visible part.
REACH = """
const notice = document.getElementById('notice');
const entry = notice.querySelector('.notice-entry:not(.held)');
const dismiss = entry.querySelector('.notice-close');
const box = notice.getBoundingClientRect();
const d = dismiss.getBoundingClientRect();
const hit = document.elementFromPoint(d.left + d.width / 2, d.top + d.height / 2);
return {
  inside: d.top >= box.top && d.bottom <= box.bottom && d.left >= box.left && d.right <= box.right
    && d.bottom <= innerHeight && d.right <= innerWidth,
  hit: dismiss.contains(hit),
  clipped: notice.scrollHeight > notice.clientHeight,
};"""


class NoticeTests(PageCase):
    # A real drag from another window onto ours.
    drop = stalled.StalledDropTests.drop

    def setUp(self):
        if stalled.UNAVAILABLE:
            self.skipTest(stalled.UNAVAILABLE)
        super().setUp()
        self.share = os.path.join(self.tmp, "share")
        try:
            self.mount = stalled.StalledMount(self.share)
        except OSError as e:
            self.skipTest(f"no FUSE mount: {e}")
        self.addCleanup(self.mount.release)

    def notice(self):
        return self.js(stalled.NOTICE)

    def test_a_tall_failure_keeps_its_dismiss_within_reach(self):
        self.launch()
        paths = [os.path.join(self.share, f"clip-{n:02}.mp4") for n in range(1, 21)]
        self.drop(*paths)
        told = "\n".join(stalled.no_answer(path) for path in paths)
        wait_for(lambda: self.notice() == [{"text": told, "dismiss": True}], 120,
                 what="one failure naming the 20 paths")
        for width, height in ((760, 560), (520, 420)):
            with self.subTest(size=f"{width}x{height}"):
                self.resize(width, height)
                self.js("document.getElementById('notice').scrollTop = 0")
                self.driver.screenshot(f"page-notice-tall-{width}x{height}.png")
                reach = self.js(REACH)
                # Taller than the notice, which scrolls: yet Dismiss is in its visible part,
                # and a press there lands on it.
                self.assertEqual(reach, {"inside": True, "hit": True, "clipped": True})
                # Read down to the last path, Dismiss stays in view.
                self.js("const n = document.getElementById('notice'); n.scrollTop = n.scrollHeight")
                self.driver.screenshot(f"page-notice-tall-read-{width}x{height}.png")
                self.assertEqual(self.js(REACH), {"inside": True, "hit": True, "clipped": True})
                self.js("document.getElementById('notice').scrollTop = 0")
        self.pointer(self.element("return document.querySelector('#notice .notice-close')"))
        wait_for(lambda: not self.shown("notice"), 5, what="Dismiss to hide it")


if __name__ == "__main__":
    main()
