"""What the bridge refuses: a request nested too deeply, and any request from a frame inside
the page; the window lives on after each."""

import time

from bridge_case import BridgeCase
from harness import BRIDGE, main

# Enough garbage for the collector to run in full: an expando property of a DOM wrapper such
# as `webkit` is gone when the wrapper is dropped, so a guard that only shadows there would
# hold until then.
COLLECT = """
let kept = [];
for (let i = 0; i < 200; i++) { kept = []; for (let j = 0; j < 20000; j++) kept.push({j}); }
return kept.length;"""


class RefusalTests(BridgeCase):
    def test_a_request_nested_deeper_than_the_bound_is_refused_and_the_window_lives_on(self):
        # Sent as raw text, as no JSON writer of the page would make it: 100,000 levels put in
        # the text bridge.js writes, so the request keeps its call id and gets its answer.
        result = self.driver.execute_async(BRIDGE + """
            const deep = '['.repeat(100000) + ']'.repeat(100000);
            const write = JSON.stringify;
            JSON.stringify = (value) => {
              JSON.stringify = write;
              return write(value).replace('"args":{}', '"args":{"paths":' + deep + '}');
            };
            return await bridge.invokeCommand('add', {});""")
        self.assertEqual(result["text"],
                         'The arguments of "add" are nested too deeply (at most 256 levels)')
        options = self.driver.execute_async(BRIDGE + """
            const deep = JSON.parse('['.repeat(5000) + ']'.repeat(5000));
            return await bridge.openDialog({filters: deep});""")
        self.assertEqual(options["text"],
                         "The options of openDialog are nested too deeply (at most 256 levels)")
        self.assertEqual(self.probe({"action": "echo"})["ok"], True)

    def test_a_request_the_shell_cannot_read_is_refused_under_its_id(self):
        # JSON.stringify writes a lone surrogate as an escape the shell's reader refuses.
        outcomes = self.driver.execute_async(BRIDGE + """
            const silence = () => new Promise(r => setTimeout(() => r('no answer'), 10000));
            const outcome = (call) => Promise.race([
                call.then(v => 'answered ' + JSON.stringify(v), e => 'refused ' + e), silence()]);
            return await Promise.all([
              outcome(bridge.invokeCommand('automation_probe', {action: 'echo', value: 'a\\ud800'})),
              outcome(bridge.invokeCommand('save_settings', {settings: {language: '\\udfff'}})),
              outcome(bridge.openDialog({title: '\\udc00x'})),
              outcome(bridge.saveDialog({defaultPath: 'clip\\ud83d.srt'})),
            ]);""", timeout=60)
        self.assertTrue(outcomes["ok"], outcomes)
        self.assertEqual(outcomes["value"],
                         ["refused The page sent a request the shell could not read"] * 4)
        # A whole pair is a character like any other.
        self.assertEqual(self.probe({"action": "echo", "value": "\U0001F600"})["value"]["echo"],
                         "\U0001F600")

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
        self.driver.execute(COLLECT)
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

    def test_a_frame_whose_guard_script_throws_still_loses_the_bridge(self):
        # The automation build's guard can be told to throw instead of taking the handlers.
        self.driver.quit()
        self.env["TESSURO_E2E_FRAME_GUARD_FAULT"] = "1"
        self.driver = self.start_driver()
        # The main frame keeps its bridge: the guard never runs there.
        self.assertEqual(self.probe({"action": "echo"})["ok"], True)
        for sandbox in ("allow-scripts", None):
            self.driver.execute("""
                const frame = document.createElement('iframe');
                if (arguments[0]) frame.sandbox = arguments[0];
                document.body.append(frame);""", sandbox)
        time.sleep(1)
        frames = self.driver.request("POST", self.driver.s("/elements"),
                                     {"using": "css selector", "value": "iframe"})
        self.assertEqual(len(frames), 2)
        for frame in frames:
            self.driver.request("POST", self.driver.s("/frame"), {"id": frame})
            self.driver.execute(COLLECT)
            self.assertEqual(self.driver.execute(
                "return [typeof window.webkit, window.webkit?.messageHandlers === undefined]"),
                ["object", True])
            self.driver.request("POST", self.driver.s("/frame/parent"), {})
        self.assertEqual(self.probe({"action": "echo"})["ok"], True)


if __name__ == "__main__":
    main()
