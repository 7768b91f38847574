"""What the page tests share: starting the app with a chosen environment, reading rows and
texts back from the real window, real pointer and key input, and screenshots."""

import os
import time

from harness import BRIDGE, ShellCase, wait_for

# Each row as the user sees it: the title and its hover tip, the detail, the icon glyph (by its
# name) and tone, whether a progress bar shows, and the buttons by text or name.
ROWS = """
return [...document.querySelectorAll('#queue .row')].map(row => {
  const icon = row.querySelector('.row-icon .px');
  return {
    title: row.querySelector('.row-title').textContent,
    tip: row.querySelector('.row-title').getAttribute('title'),
    detail: row.querySelector('.row-detail').textContent,
    icon: icon.dataset.glyphName + (icon.dataset.tone ? ' ' + icon.dataset.tone : ''),
    bar: [...row.querySelectorAll('.stage')].map(s =>
      s.firstElementChild.style.width + (s.classList.contains('pulsing') ? ' pulsing' : '')),
    buttons: [...row.querySelectorAll('.row-actions button')].map(b =>
      b.classList.contains('glyph') ? b.getAttribute('aria-label') : b.textContent),
  };
});"""

# The glyphs the rows use.
HOURGLASS, WAVE, BUBBLE, CHECK, ALERT = "hourglass", "wave", "bubble", "check", "alert"

# Every message of the page from an observer on the list, so that states too short to poll
# (a queued job the worker takes at once) are seen as well.
WATCH_DETAILS = """
window.seenDetails = [];
const record = () => {
  for (const d of document.querySelectorAll('#queue .row-detail')) {
    const text = d.textContent;
    if (window.seenDetails[window.seenDetails.length - 1] !== text) window.seenDetails.push(text);
  }
};
new MutationObserver(record).observe(document.getElementById('queue'), {childList: true, subtree: true});
return true;"""


def clean_environment(env):
    """The app's environment without any key or service address of the machine running the tests."""
    return {k: v for k, v in env.items()
            if not (k.endswith("_API_KEY") or (k.startswith("TESSURO_") and k.endswith("_BASE_URL"))
                    or k == "TESSURO_FFMPEG_DIR")}


class PageCase(ShellCase):
    def setUp(self):
        super().setUp()
        self.env = clean_environment(self.env)

    def launch(self, drawn=True, **env):
        """Starts the app with extra environment variables and waits until the page has drawn
        its window (the services' state with it), or only until it has loaded."""
        driver = self.new_driver(dict(self.env, **env))
        self.driver = driver
        if drawn:
            self.wait_drawn()
        else:
            wait_for(lambda: self.js("return document.readyState === 'complete'"), 20,
                     what="the page to load")
        return driver

    def wait_drawn(self, timeout=60):
        wait_for(lambda: self.js("return document.readyState === 'complete' &&"
                                 " document.body.dataset.drawn === 'true'"),
                 timeout, what="the page to draw its window")

    def js(self, script, *args):
        return self.driver.execute(script, *args)

    def command(self, name, args=None):
        """Sends a command through the page's own bridge; gives its answer."""
        result = self.driver.execute_async(
            BRIDGE + "return await bridge.invokeCommand(arguments[0], arguments[1] ?? undefined);",
            name, args)
        self.assertTrue(result["ok"], result)
        return result["value"]

    def rows(self):
        return self.js(ROWS)

    def text(self, element_id):
        return self.js("return document.getElementById(arguments[0]).textContent", element_id)

    def shown(self, element_id):
        return self.js("const e = document.getElementById(arguments[0]);"
                       " return !e.hidden && getComputedStyle(e).display !== 'none'", element_id)

    def element(self, script, *args):
        return self.js(script, *args)

    def pointer(self, element, button=0, clicks=1):
        """Real pointer input at the centre of `element` (a WebDriver element reference)."""
        steps = [{"type": "pointerMove", "origin": element, "x": 0, "y": 0}]
        for _ in range(clicks):
            steps += [{"type": "pointerDown", "button": button}, {"type": "pointerUp", "button": button}]
        self.driver.request("POST", self.driver.s("/actions"), {"actions": [
            {"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"}, "actions": steps}]})
        self.driver.request("DELETE", self.driver.s("/actions"))

    def press(self, key):
        self.driver.request("POST", self.driver.s("/actions"), {"actions": [
            {"type": "key", "id": "keyboard",
             "actions": [{"type": "keyDown", "value": key}, {"type": "keyUp", "value": key}]}]})

    def resize(self, width, height):
        window = self.xdo.wait_window()
        self.xdo("windowsize", "--sync", window, width, height)
        wait_for(lambda: self.js("return [innerWidth, innerHeight]") == [width, height], 10,
                 what=f"a {width}x{height} view")
        time.sleep(0.2)

    def screenshots(self, name):
        """The look at the default size and at the minimum size, for a person to look at."""
        for width, height in ((760, 560), (520, 420)):
            self.resize(width, height)
            self.driver.screenshot(f"page-{name}-{width}x{height}.png")
        self.resize(760, 560)

    def video(self, name, content=b""):
        path = os.path.join(self.tmp, name)
        with open(path, "wb") as f:
            f.write(content)
        return path
