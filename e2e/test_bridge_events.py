"""Events through bridge.js: from an engine thread, before their command's answer, and none
after a listener stops."""

from bridge_case import BridgeCase
from harness import BRIDGE, main


class EventTests(BridgeCase):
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


if __name__ == "__main__":
    main()
