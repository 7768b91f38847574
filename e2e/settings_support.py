"""Helpers for the settings-dialog and whole-application tests: WebDriver element commands,
the settings and key files (the service stand-ins and spoken clips are in stand_ins)."""

import os
import re
import time

from harness import ShellCase, WebDriverError, wait_for

ELEMENT = "element-6066-11e4-a52e-4f735466cecf"


class Found(str):
    """An element reference that knows how it was found. The dialog draws its pane anew after
    each save's re-read, which comes from the command thread at no set time: an element found
    before that drawing is gone by the click, and the one drawn in its place is found again."""

    def __new__(cls, reference, refind):
        found = super().__new__(cls, reference)
        found.refind = refind
        return found


class Page:
    """The page as a person reaches it: elements found by CSS selector or text, clicked and
    typed into through WebDriver's own input (real events in the webview, not script calls)."""

    def __init__(self, driver):
        self.driver = driver

    def find(self, selector, timeout=10.0):
        def found():
            try:
                value = self.driver.request("POST", self.driver.s("/element"),
                                            {"using": "css selector", "value": selector})
            except Exception:  # noqa: BLE001 - not there yet
                return None
            return value[ELEMENT]
        return Found(wait_for(found, timeout, what=f"an element {selector}"),
                     lambda: self.find(selector, timeout))

    def lookup(self, script, *args):
        """What `script` returns; an element it returns that was drawn anew before its reference
        could be made counts as not found yet."""
        try:
            return self.driver.execute(script, *args)
        except WebDriverError as error:
            if "stale element" not in str(error):
                raise
            return None

    def element(self, script, *args, timeout=10.0):
        """The element that `script` returns (null while there is none)."""
        found = wait_for(lambda: self.lookup(script, *args), timeout,
                         what="the element of a script")
        return Found(found[ELEMENT], lambda: self.element(script, *args, timeout=timeout))

    def on_element(self, element, action, timeout=20.0):
        """`action(element)`; a stale reference (the action did nothing) is found again and
        the action repeated. Any other failure, or a reference that cannot be found again,
        is raised as it came."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                return action(element)
            except WebDriverError as error:
                refind = getattr(element, "refind", None)
                if "stale element" not in str(error) or refind is None \
                        or time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
                element = refind()

    def by_text(self, text, tag="*", within="", timeout=10.0):
        """The first visible element of `tag` whose own text is exactly `text`."""
        script = """
            const [text, tag, within] = arguments;
            const root = within ? document.querySelector(within) : document;
            if (!root) return null;
            for (const e of root.querySelectorAll(tag)) {
              if (e.textContent.trim() === text && e.getClientRects().length) return e;
            }
            return null;"""
        found = wait_for(lambda: self.lookup(script, text, tag, within), timeout,
                         what=f"{tag} with the text {text!r}")
        return Found(found[ELEMENT], lambda: self.by_text(text, tag, within, timeout))

    def click(self, element):
        def click(element):
            # Scrolled to the middle first, as a person would: WebDriver's own scrolling leaves
            # an element that is only hidden under the dialog's sticky header where it is.
            self.driver.execute("arguments[0].scrollIntoView({block: 'center'})",
                                {ELEMENT: element})
            self.driver.request("POST", self.driver.s(f"/element/{element}/click"), {})
        self.on_element(element, click)

    def type(self, element, text):
        self.on_element(element, lambda element: self.driver.request(
            "POST", self.driver.s(f"/element/{element}/value"), {"text": text}))

    def clear(self, element):
        self.on_element(element, lambda element: self.driver.request(
            "POST", self.driver.s(f"/element/{element}/clear"), {}))

    def key(self, name):
        """One key press (WebDriver key code, such as "\\ue00c" for Escape) to the focused
        element."""
        actions = {"actions": [{"type": "key", "id": "keyboard", "actions": [
            {"type": "keyDown", "value": name}, {"type": "keyUp", "value": name}]}]}
        self.driver.request("POST", self.driver.s("/actions"), actions)

    def js(self, script, *args, timeout=20.0):
        """What `script` returns. An element argument found through this page that was drawn
        anew meanwhile (a stale reference: the script did not run) is found again and the
        script run again."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                return self.driver.execute(script, *args)
            except WebDriverError as error:
                refindable = [i for i, a in enumerate(args) if isinstance(a, dict)
                              and hasattr(a.get(ELEMENT), "refind")]
                if "stale element" not in str(error) or not refindable \
                        or time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
                args = tuple({ELEMENT: a[ELEMENT].refind()} if i in refindable else a
                             for i, a in enumerate(args))

    def text(self, selector):
        return self.js("const e = document.querySelector(arguments[0]);"
                       "return e ? e.innerText : null;", selector)

    def visible(self, selector):
        return self.js("const e = document.querySelector(arguments[0]);"
                       "return !!e && e.getClientRects().length > 0;", selector)

    def dialog_open(self):
        return self.js("return document.getElementById('settings').open")

    def wait_text(self, selector, predicate, timeout=10.0, what=None):
        return wait_for(lambda: (t := self.text(selector)) is not None and predicate(t) and t,
                        timeout, what=what or f"the text of {selector}")

    def wait_ready(self, timeout=60.0):
        """The start sequence has drawn the whole window, the services' state with it."""
        return wait_for(lambda: self.js("return document.body.dataset.drawn === 'true'"),
                        timeout, what="the start sequence")

    def control(self, field, tag="input, select, output", within="#settings"):
        """The control of the field named `field` (its label text) inside `within`."""
        script = """
            const [name, tag, within] = arguments;
            for (const f of document.querySelectorAll(within + ' .field')) {
              const label = f.querySelector('.field-label');
              if (!label || label.textContent !== name || !f.getClientRects().length) continue;
              const control = f.querySelector(tag);
              if (control) return control;
            }
            return null;"""
        found = wait_for(lambda: self.lookup(script, field, tag, within), 10,
                         what=f"the field {field!r}")
        return Found(found[ELEMENT], lambda: self.control(field, tag, within))

    def choose(self, field, label):
        """Picks the option `label` in the select box of the field `field`. The webview draws
        an open select box as a native pop-up menu that WebDriver cannot reach, so the choice
        is made as that menu makes it: the box's value set, then its input and change events."""
        script = """
            const [s, label] = arguments;
            const o = [...s.options].find(o => o.textContent === label);
            if (!o) return [...s.options].map(o => o.textContent);
            s.focus();
            s.value = o.value;
            s.dispatchEvent(new Event('input', {bubbles: true}));
            s.dispatchEvent(new Event('change', {bubbles: true}));
            return true;"""
        found = self.on_element(self.control(field, "select"),
                                lambda select: self.driver.execute(script, {ELEMENT: select}, label))
        if found is not True:
            raise AssertionError(f"{field!r} offers no {label!r}: {found}")

    def choices(self, field):
        return self.on_element(self.control(field, "select"), lambda select: self.driver.execute(
            "return [...arguments[0].options].map(o => [o.value, o.textContent])",
            {ELEMENT: select}))

    def labels(self, within="#pane-services"):
        """The names of the fields and legends now drawn, in order."""
        return self.js("return [...document.querySelectorAll(arguments[0] + ' legend, ' +"
                       " arguments[0] + ' .field-label')].map(e => e.textContent)", within)


def read_toml_text(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def toml_value(text, section, key):
    """The raw value of `key` in `[section]` of a simple TOML text, or None."""
    current = None
    for line in text.splitlines():
        line = line.strip()
        if re.fullmatch(r"\[[^\[\]]+\]", line):
            current = line[1:-1].strip()
        elif current == section and "=" in line:
            name, value = line.split("=", 1)
            if name.strip() == key:
                return value.strip()
    return None


class SettingsCase(ShellCase):
    """A ShellCase with paths of the settings and key files and a page helper."""

    @property
    def config_path(self):
        return os.path.join(self.home, "config", "config.toml")

    @property
    def credentials_path(self):
        return os.path.join(self.home, "config", "credentials.toml")

    def config_text(self):
        return read_toml_text(self.config_path) if os.path.exists(self.config_path) else ""

    def credentials_text(self):
        return read_toml_text(self.credentials_path) if os.path.exists(self.credentials_path) \
            else ""

    def start_page(self):
        driver = self.start_driver()
        page = Page(driver)
        page.wait_ready()
        return driver, page

    def resize(self, width, height):
        window = self.xdo.wait_window()
        self.xdo("windowsize", "--sync", window, width, height)
        wait_for(lambda: self.driver.execute("return [innerWidth, innerHeight]") ==
                 [width, height], 5, what=f"the window at {width}x{height}")
        return window

    def open_settings(self, page):
        page.click(page.find("#open-settings"))
        wait_for(page.dialog_open, 5, what="the settings dialog")
