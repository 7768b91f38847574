"""The window and the page's own origin with its policy."""

import http.server
import subprocess
import threading
import time

from harness import BRIDGE, ShellCase, main


class CountingServer:
    """A loopback HTTP server that only counts the requests it gets."""

    def __init__(self):
        self.hits = 0
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                outer.hits += 1
                self.send_response(200)
                self.send_header("Access-Control-Allow-Origin", "*")
                self.end_headers()
                self.wfile.write(b"reached")

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        self.server.shutdown()


class WindowTests(ShellCase):
    def test_window_title_and_size(self):
        driver = self.start_driver()
        window = self.xdo.wait_window()
        self.assertEqual(self.xdo("getwindowname", window), "Tessuro")
        _, _, width, height = self.xdo.geometry(window)
        self.assertEqual((width, height), (760, 560))
        hints = subprocess.run(["xprop", "-id", str(window), "WM_NORMAL_HINTS"], env=self.env,
                               capture_output=True, text=True, timeout=10).stdout
        self.assertIn("minimum size: 520 by 420", hints)
        self.assertEqual(driver.url(), "tessuro://localhost/index.html")
        driver.screenshot("window.png")

    def test_page_runs_under_its_policy(self):
        server = CountingServer()
        self.addCleanup(server.stop)
        driver = self.start_driver()

        # An inline script is refused; a script from the origin runs.
        result = driver.execute_async(BRIDGE + """
            const s = document.createElement('script');
            s.textContent = 'window.inlineRan = true';
            document.body.append(s);
            await new Promise(r => setTimeout(r, 300));
            return {inline: window.inlineRan === true, module: typeof bridge.invokeCommand};""")
        self.assertEqual(result, {"ok": True, "value": {"inline": False, "module": "function"}})

        # A fetch to another origin is refused before it leaves.
        result = driver.execute_async(f"""
            try {{ await fetch({server.url!r}); return 'fetched'; }}
            catch (e) {{ return 'refused: ' + e.name; }}""")
        self.assertEqual(result["value"], "refused: TypeError")

        # A navigation to another origin does not happen, nor does a new window.
        driver.execute(f"window.open({server.url!r}); location.href = {server.url!r};")
        time.sleep(1.5)
        self.assertEqual(driver.url(), "tessuro://localhost/index.html")
        self.assertEqual(server.hits, 0)

        # Style sheets and module scripts arrive with their types, so they apply under nosniff.
        result = driver.execute_async("""
            const link = document.createElement('link');
            link.rel = 'stylesheet'; link.href = '/styles.css';
            const loaded = await new Promise(r => {
              link.onload = () => r(true); link.onerror = () => r(false);
              document.head.append(link); });
            return {loaded, rules: loaded ? link.sheet.cssRules.length : 0};""")
        self.assertTrue(result["value"]["loaded"], result)
        self.assertGreater(result["value"]["rules"], 0)

        # Only exact table paths are served: escapes are never decoded into another path.
        for path, expected in [("/bridge.js", "loaded"), ("/%2Fbridge.js", "failed"),
                               ("/bridge.js%00", "failed"), ("/x%2F..%2Fbridge.js", "failed"),
                               ("/%5cbridge.js", "failed"), ("/nope.js", "failed")]:
            result = driver.execute_async(f"""
                try {{ await import({path!r}); return 'loaded'; }} catch (e) {{ return 'failed'; }}""")
            self.assertEqual(result["value"], expected, path)

if __name__ == "__main__":
    main()
