"""Commands, answers and events through bridge.js and the real script message handler."""

import time

from harness import BRIDGE, ShellCase, main


class BridgeTests(ShellCase):
    def setUp(self):
        super().setUp()
        self.driver = self.start_driver()

    def probe(self, args):
        return self.driver.execute_async(
            BRIDGE + "return await bridge.invokeCommand('automation_probe', arguments[0]);", args)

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

    def test_event_sent_from_an_engine_thread_reaches_listeners(self):
        result = self.driver.execute_async(BRIDGE + """
            const got = [];
            await bridge.listenEvent('job-removed', e => got.push(e));
            await bridge.invokeCommand('automation_probe', {action: 'emit_from_thread', id: 7});
            for (let i = 0; i < 100 && got.length === 0; i++) await new Promise(r => setTimeout(r, 20));
            return got;""")
        self.assertEqual(result, {"ok": True, "value": [{"payload": 7}]})

    def test_a_commands_own_events_arrive_before_its_answer(self):
        result = self.driver.execute_async(BRIDGE + """
            const order = [];
            await bridge.listenEvent('job-changed', e => order.push(['event', e.payload.id]));
            const id = await bridge.invokeCommand('automation_probe',
                                                  {action: 'enqueue', path: '/nowhere/clip.mp4'});
            order.push(['answer', id]);
            return order;""")
        self.assertTrue(result["ok"], result)
        self.assertEqual(result["value"][:2], [["event", 1], ["answer", 1]])

    def test_stopped_listener_gets_nothing_more(self):
        result = self.driver.execute_async(BRIDGE + """
            const got = [];
            const stop = await bridge.listenEvent('job-removed', e => got.push(e.payload));
            await bridge.invokeCommand('automation_probe', {action: 'emit_from_thread', id: 1});
            for (let i = 0; i < 100 && got.length === 0; i++) await new Promise(r => setTimeout(r, 20));
            stop();
            await bridge.invokeCommand('automation_probe', {action: 'emit_from_thread', id: 2});
            await new Promise(r => setTimeout(r, 300));
            return got;""")
        self.assertEqual(result, {"ok": True, "value": [1]})

    def test_a_request_nested_deeper_than_the_bound_is_refused_and_the_window_lives_on(self):
        # Sent as the page's raw text: 100,000 levels, as no JSON writer of the page would make.
        result = self.driver.execute_async("""
            const deep = '['.repeat(100000) + ']'.repeat(100000);
            const text = '{"op":"invoke","name":"add","args":{"paths":' + deep + '}}';
            return await window.webkit.messageHandlers.tessuro.postMessage(text);""")
        self.assertEqual(result, {"ok": True, "value": '{"ok":false,"error":"The arguments of '
                                  '\\"add\\" are nested too deeply (at most 256 levels)"}'})
        options = self.driver.execute_async(BRIDGE + """
            const deep = JSON.parse('['.repeat(5000) + ']'.repeat(5000));
            return await bridge.openDialog({filters: deep});""")
        self.assertEqual(options["text"],
                         "The options of openDialog are nested too deeply (at most 256 levels)")
        self.assertEqual(self.probe({"action": "echo"})["ok"], True)

    def test_a_frame_inside_the_page_gets_no_answers(self):
        self.driver.execute("""
            const frame = document.createElement('iframe');
            frame.id = 'stranger';
            frame.sandbox = 'allow-scripts';
            frame.srcdoc = '<p>stranger</p>';
            document.body.append(frame);""")
        time.sleep(1)
        frame = self.driver.request("POST", self.driver.s("/element"),
                                    {"using": "css selector", "value": "#stranger"})
        self.driver.request("POST", self.driver.s("/frame"), {"id": frame})
        self.assertEqual(self.driver.execute("return origin"), "null")
        result = self.driver.execute_async("""
            const ask = async (w) => {
              const handler = w.webkit?.messageHandlers?.tessuro;
              if (!handler) return 'no bridge';
              const request = JSON.stringify({op: 'invoke', name: 'jobs'});
              const answer = handler.postMessage(request).then(t => 'answered ' + t,
                                                              e => 'rejected ' + e);
              const silence = new Promise(r => setTimeout(() => r('no answer'), 3000));
              return await Promise.race([answer, silence]);
            };
            return [await ask(window)];""")
        self.assertTrue(result["ok"], result)
        self.assertEqual(result["value"], ["no bridge"])
        self.driver.request("POST", self.driver.s("/frame/parent"), {})
        self.assertEqual(self.probe({"action": "echo"})["ok"], True)


if __name__ == "__main__":
    main()
