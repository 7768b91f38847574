"""The real window with a driver started for each test, and the page's probe command."""

from harness import BRIDGE, ShellCase


class BridgeCase(ShellCase):
    def setUp(self):
        super().setUp()
        self.driver = self.start_driver()

    def probe(self, args):
        return self.driver.execute_async(
            BRIDGE + "return await bridge.invokeCommand('automation_probe', arguments[0]);", args)
