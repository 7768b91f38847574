"""Desktop notifications through a stand-in server on the session bus."""

import json
import os

from harness import HERE, PYTHON, ShellCase, main, wait_for

BODY = "Tom & Jerry <1>.mp4"


class NotifyTests(ShellCase):
    def notify_with(self, caps):
        record = os.path.join(self.tmp, "notifications.jsonl")
        server = self.spawn([PYTHON, os.path.join(HERE, "fake_notifications.py"), record, *caps])
        self.assertEqual(server.stdout.readline().strip(), "ready")
        driver = self.start_driver()
        result = driver.execute_async("""
            const bridge = await import('/bridge.js');
            return await bridge.invokeCommand('automation_probe',
              {action: 'notify', title: 'Subtitles ready', body: arguments[0]});""", BODY)
        self.assertEqual(result, {"ok": True, "value": None})
        wait_for(lambda: os.path.exists(record) and os.path.getsize(record) > 0, 10,
                 what="the notification")
        with open(record) as f:
            return [json.loads(line) for line in f]

    def test_body_is_escaped_for_a_server_that_reads_markup(self):
        [shown] = self.notify_with(["body", "body-markup", "actions"])
        self.assertEqual(shown["summary"], "Subtitles ready")
        self.assertEqual(shown["body"], "Tom &amp; Jerry &lt;1&gt;.mp4")
        self.assertEqual(shown["app"], "com.orbelkan.tessuro")
        self.assertIn("com.orbelkan.tessuro", shown["hints"].get("desktop-entry", ""))

    def test_body_is_sent_as_it_is_to_a_server_that_shows_text(self):
        [shown] = self.notify_with(["body", "actions"])
        self.assertEqual(shown["body"], BODY)


if __name__ == "__main__":
    main()
