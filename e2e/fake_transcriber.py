"""A stand-in OpenAI-compatible speech-to-text server on 127.0.0.1: every POST to
.../audio/transcriptions gets one timed segment. Prints its port on the first line.

usage: fake_transcriber.py
"""

import http.server
import json
import sys

REPLY = json.dumps({"segments": [{"start": 0.0, "end": 1.5, "text": "hello there"}]}).encode()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            while True:
                size = int(self.rfile.readline().split(b";")[0], 16)
                self.rfile.read(size + 2)
                if size == 0:
                    return
        self.rfile.read(int(self.headers.get("Content-Length", "0")))

    def do_POST(self):
        self.read_body()
        ok = self.path.endswith("/audio/transcriptions")
        body = REPLY if ok else b'{"error":{"message":"not here"}}'
        self.send_response(200 if ok else 404)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
