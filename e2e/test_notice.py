"""The notice in the real window, with real drops of videos on a mount that stopped answering:
a tall failure keeps its Dismiss within reach at both window sizes, and a keyboard user clears
failures one after another while waits for files come and go."""

import os

import test_stalled_files as stalled
from harness import main, wait_for
from page_case import PageCase

ENTER = "\ue007"
TAB = "\ue004"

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

# The focused element: in the notice, the text of the failure whose Dismiss it is.
FOCUSED = """
const e = document.activeElement;
if (!e || e === document.body) return {where: 'body'};
const entry = e.closest('#notice .notice-entry');
if (entry) return {where: 'notice', dismiss: e.classList.contains('notice-close'),
                   text: entry.querySelector('.notice-text').textContent};
return {where: e.id || e.getAttribute('aria-label') || e.textContent.trim()};"""

# From now on, each "Waiting for…" the notice shows, and, after each change of the notice, where
# the focus was when not on the element that had it: a wait shown only between two polls is
# seen as well.
WATCH_FOCUS = """
const list = document.getElementById('notice-list');
window.__focused = document.activeElement;
window.__waitsSeen = [];
window.__focusLeft = [];
new MutationObserver(() => {
  for (const e of list.querySelectorAll('.notice-entry.held .notice-text')) {
    if (!window.__waitsSeen.includes(e.textContent)) window.__waitsSeen.push(e.textContent);
  }
  const now = document.activeElement;
  if (now !== window.__focused) window.__focusLeft.push(now ? now.outerHTML.slice(0, 60) : 'nowhere');
}).observe(list, {childList: true});
return true;"""

WAITS = "return document.querySelectorAll('#notice .notice-entry.held').length"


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

    def failures(self):
        return [e["text"] for e in self.notice() if e["dismiss"]]

    def focused(self):
        return self.js(FOCUSED)

    def stalled_drop(self, name):
        path = os.path.join(self.share, name)
        self.drop(path)
        wait_for(lambda: stalled.no_answer(path) in self.failures(), 60, what=f"{name} told")
        return stalled.no_answer(path)

    def tab_into_the_notice(self):
        """Tab from wherever the focus is until it is on a Dismiss; the page keeps the element
        it came from in window.__cameFrom."""
        self.xdo("windowfocus", "--sync", self.xdo.wait_window())
        for _ in range(20):
            self.js("window.__cameFrom = document.activeElement")
            self.press(TAB)
            if self.focused().get("dismiss"):
                return
        self.fail(f"Tab never reached a Dismiss: {self.focused()}")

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

    def test_return_on_dismiss_clears_failures_one_after_another(self):
        self.launch()
        texts = [self.stalled_drop(name) for name in ("a.mp4", "b.mp4", "c.mp4")]
        self.assertEqual(self.failures(), texts[::-1])
        self.tab_into_the_notice()
        self.assertEqual(self.focused()["text"], texts[2])
        # Each Return clears the failure of the focused Dismiss; the focus goes to the next one.
        for left in (texts[1::-1], texts[:1]):
            self.press(ENTER)
            wait_for(lambda: self.failures() == left, 5, what=f"{len(left)} failures left")
            self.assertEqual(self.focused(), {"where": "notice", "dismiss": True, "text": left[0]})
        # The last goes, and the focus back where it came from.
        self.press(ENTER)
        wait_for(lambda: not self.shown("notice"), 5, what="the notice to go")
        self.assertNotEqual(self.focused(), {"where": "body"})
        self.assertTrue(self.js("return document.activeElement === window.__cameFrom"),
                        self.focused())

    def test_waits_and_failures_that_come_leave_the_focus_on_dismiss(self):
        self.launch()
        a, b = self.stalled_drop("a.mp4"), self.stalled_drop("b.mp4")
        self.tab_into_the_notice()
        self.press(TAB)
        self.assertEqual(self.focused()["text"], a)
        self.js(WATCH_FOCUS)
        c = stalled.no_answer(os.path.join(self.share, "c.mp4"))
        # The same video dropped again waits and is told again, on top; then another one.
        for name, told in (("a.mp4", [a, b]), ("c.mp4", [c, a, b])):
            path = os.path.join(self.share, name)
            self.drop(path)
            wait_for(lambda: self.failures() == told and not self.js(WAITS), 60,
                     what=f"{name} given up")
            self.assertIn(f"Waiting for {path}…", self.js("return window.__waitsSeen"))
        # Whatever came, the focus stayed.
        self.assertEqual(self.js("return window.__focusLeft"), [])
        self.assertTrue(self.js("return document.activeElement === window.__focused"),
                        self.focused())
        # Cleared: the focus goes to the Dismiss below, then, with none below, the one above.
        for left in ([c, b], [c]):
            self.press(ENTER)
            wait_for(lambda: self.failures() == left, 5, what=f"{len(left)} failures left")
            self.assertEqual(self.focused(), {"where": "notice", "dismiss": True, "text": left[-1]})
        self.press(ENTER)
        wait_for(lambda: not self.shown("notice"), 5, what="the notice to go")
        self.assertTrue(self.js("return document.activeElement === window.__cameFrom"),
                        self.focused())


if __name__ == "__main__":
    main()
