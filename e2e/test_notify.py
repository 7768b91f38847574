"""Desktop notifications through a stand-in server on the session bus."""

import json
import os

from harness import HERE, PYTHON, ShellCase, main, wait_for

BODY = "Tom & Jerry <1>.mp4"


class NotifyTests(ShellCase):
    def notify_with(self, caps, bodies=(BODY,)):
        """What the server that lists `caps` was sent for a notification with each body."""
        record = os.path.join(self.tmp, "notifications.jsonl")
        server = self.spawn([PYTHON, os.path.join(HERE, "fake_notifications.py"), record, *caps])
        self.assertEqual(server.stdout.readline().strip(), "ready")
        driver = self.start_driver()
        for body in bodies:
            result = driver.execute_async("""
                const bridge = await import('/bridge.js');
                return await bridge.invokeCommand('automation_probe',
                  {action: 'notify', title: 'Subtitles ready', body: arguments[0]});""", body)
            self.assertEqual(result, {"ok": True, "value": None})

        def shown():
            if not os.path.exists(record):
                return None
            with open(record) as f:
                lines = [json.loads(line) for line in f if line.endswith("\n")]
            return len(lines) >= len(bodies) and lines

        return wait_for(shown, 10, what="the notifications")

    def test_body_is_escaped_for_a_server_that_reads_markup(self):
        [shown] = self.notify_with(["body", "body-markup", "actions"])
        self.assertEqual(shown["summary"], "Subtitles ready")
        self.assertEqual(shown["body"], "Tom &amp; Jerry &lt;1&gt;.mp4")
        self.assertEqual(shown["app"], "com.orbelkan.tessuro")
        self.assertIn("com.orbelkan.tessuro", shown["hints"].get("desktop-entry", ""))

    def test_body_is_sent_as_it_is_to_a_server_that_shows_text(self):
        [shown] = self.notify_with(["body", "actions"])
        self.assertEqual(shown["body"], BODY)

    # Embeddings, overrides and isolates show as their code points, as the page shows them:
    # "holiday\u202egnp.exe.mp4" would read as "holiday4pm.exe.png". The plain marks stay.
    NAMES = ["holiday\u202egnp.exe.mp4", "\u2066\u05e9\u05dc\u05d5\u05dd\u200f\u2069 & b.mp4"]

    def test_direction_controls_show_as_their_code_points_to_a_server_that_reads_markup(self):
        shown = self.notify_with(["body", "body-markup"], self.NAMES)
        self.assertEqual([n["body"] for n in shown],
                         ["holiday[U+202E]gnp.exe.mp4",
                          "[U+2066]\u05e9\u05dc\u05d5\u05dd\u200f[U+2069] &amp; b.mp4"])

    def test_direction_controls_show_as_their_code_points_to_a_server_that_shows_text(self):
        shown = self.notify_with(["body"], self.NAMES)
        self.assertEqual([n["body"] for n in shown],
                         ["holiday[U+202E]gnp.exe.mp4",
                          "[U+2066]\u05e9\u05dc\u05d5\u05dd\u200f[U+2069] & b.mp4"])


if __name__ == "__main__":
    main()
