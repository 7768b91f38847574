"""Commands and answers through bridge.js and the real script message handler."""

from bridge_case import BridgeCase
from harness import BRIDGE, main


class AnswerTests(BridgeCase):
    def test_command_round_trip_keeps_the_answer_as_written(self):
        result = self.driver.execute_async(BRIDGE + """
            const v = await bridge.invokeCommand('automation_probe',
                                                 {action: 'echo', value: {list: [1, 'two', null]}});
            return {keys: Object.keys(v), echo: v.echo};""")
        self.assertEqual(result, {"ok": True, "value": {"keys": ["zeta", "alpha", "mid", "echo"],
                                                        "echo": {"list": [1, "two", None]}}})

    def test_error_reply_rejects_with_plain_text(self):
        text = 'subtitles already exist at /v/a "b".srt'
        result = self.probe({"action": "fail", "text": text})
        self.assertFalse(result["ok"])
        self.assertEqual(result["type"], "string")
        self.assertFalse(result["isError"])
        self.assertEqual(result["text"], text)

        unknown = self.driver.execute_async(BRIDGE + "return await bridge.invokeCommand('nope');")
        self.assertEqual(unknown["text"], 'Unknown command "nope"')

    def test_a_command_that_throws_still_answers_and_the_window_lives_on(self):
        result = self.probe({"action": "fail", "text": 5})  # the probe reads a text: it throws
        self.assertFalse(result["ok"])
        self.assertEqual(result["type"], "string")
        self.assertEqual(self.probe({"action": "echo"})["ok"], True)

    def test_answer_from_another_thread(self):
        self.assertEqual(self.probe({"action": "answer_from_thread"}),
                         {"ok": True, "value": "from a thread"})


if __name__ == "__main__":
    main()
