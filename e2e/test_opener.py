"""Opening links and files with the desktop's handlers, and revealing a file."""

import json
import os

from harness import (BRIDGE, HERE, PYTHON, ShellCase, command_answer, command_answered, main,
                     send_command, wait_for)
from page_fixtures import install_desktop_handler


class OpenerTests(ShellCase):
    def setUp(self):
        super().setUp()
        self.record = os.path.join(self.tmp, "opened.jsonl")
        # A handler for folders, text files and https links, known only to this HOME.
        install_desktop_handler(self.env["HOME"], self.record)
        self.folder = os.path.join(self.tmp, "films")
        os.mkdir(self.folder)
        self.srt = os.path.join(self.folder, "clip.srt")
        with open(self.srt, "w") as f:
            f.write("1\n00:00:01,000 --> 00:00:02,000\nhello\n\n")

    def probe(self, driver, action, target):
        return driver.execute_async(
            BRIDGE + "return await bridge.invokeCommand('automation_probe', arguments[0]);",
            {"action": action, "target": target})

    def recorded(self, count=1):
        wait_for(lambda: os.path.exists(self.record) and
                 len(open(self.record).read().splitlines()) >= count, 10, what="the handler")
        with open(self.record) as f:
            return [json.loads(line) for line in f]

    def test_links_and_files_open_with_their_handlers(self):
        driver = self.start_driver()
        self.assertEqual(self.probe(driver, "open_uri", "https://example.com/keys")["ok"], True)
        self.assertEqual(self.recorded(1)[0], {"opened": ["https://example.com/keys"]})
        self.assertEqual(self.probe(driver, "open_path", self.srt)["ok"], True)
        self.assertEqual(self.recorded(2)[1], {"opened": [self.srt]})

    def test_reveal_asks_the_file_manager_to_select_the_file(self):
        server = self.spawn([PYTHON, os.path.join(HERE, "fake_desktop.py"), "file-manager",
                             self.record])
        self.assertEqual(server.stdout.readline().strip(), "ready")
        driver = self.start_driver()
        self.assertEqual(self.probe(driver, "reveal", self.srt), {"ok": True, "value": None})
        self.assertEqual(self.recorded(1), [{"ShowItems": ["file://" + self.srt]}])

    def test_a_slow_file_manager_holds_nothing_and_gets_no_second_window(self):
        server = self.spawn([PYTHON, os.path.join(HERE, "fake_desktop.py"), "slow-file-manager",
                             self.record, "8"])
        self.assertEqual(server.stdout.readline().strip(), "ready")
        driver = self.start_driver()
        send_command(driver, "reveal", "reveal", {"path": self.srt})
        self.assertEqual(self.recorded(1), [{"ShowItems": ["file://" + self.srt]}])
        # The main loop is free while the file manager takes its time.
        send_command(driver, "jobs", "jobs")
        self.assertEqual(command_answer(driver, "jobs")["value"], [])
        self.assertFalse(command_answered(driver, "reveal"))
        reveal = command_answer(driver, "reveal", timeout=60)
        self.assertEqual((reveal["ok"], reveal["value"]), (True, None))
        # Slow is not absent: the folder is not opened beside the file manager's window.
        self.assertEqual(self.recorded(1), [{"ShowItems": ["file://" + self.srt]}])

    def test_reveal_without_a_file_manager_opens_the_folder(self):
        driver = self.start_driver()
        self.assertEqual(self.probe(driver, "reveal", self.srt)["ok"], True)
        self.assertEqual(self.recorded(1), [{"opened": [self.folder]}])

    def test_bad_paths_are_refused_and_open_nothing(self):
        driver = self.start_driver()
        for action, target in [("reveal", os.path.join(self.folder, "gone.srt")),
                               ("reveal", ""), ("reveal", self.srt + "\u0000.txt"),
                               ("open_path", self.srt + "\u0000")]:
            result = self.probe(driver, action, target)
            self.assertFalse(result["ok"], (action, target))
            self.assertEqual(result["type"], "string")
            self.assertTrue(result["text"], (action, target))
        self.assertFalse(os.path.exists(self.record))


if __name__ == "__main__":
    main()
