# SPDX-License-Identifier: MIT
"""A local server as small ones are written: Python's http.server, one request at a time, with
the standard listen backlog of 5. A burst larger than the backlog overflows the kernel's listen
queue, which is what the burst figure puts a relay through. Answers GET /ping with the same
body as the bench's fast server.

Usage: python3 slow_server.py --port N --ready-fd FD --wait SECONDS
Writes "ready\\n" to FD once it listens.
"""

import argparse
import http.server
import os
import signal
import sys
import time

PING_BODY = b'{"status":"ok","app":"nesk","version":"bench"}'


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path != "/ping":
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(PING_BODY)))
        self.end_headers()
        self.wfile.write(PING_BODY)

    def log_message(self, *args):
        pass


class Server(http.server.HTTPServer):
    request_queue_size = 5  # socketserver's default, spelled out: this is the figure's point


def listen(port, wait_seconds):
    deadline = time.monotonic() + wait_seconds
    while True:
        try:
            return Server(("127.0.0.1", port), Handler)
        except OSError as error:
            if error.errno != 98 or time.monotonic() >= deadline:  # EADDRINUSE
                raise
            time.sleep(0.25)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=6543)
    parser.add_argument("--ready-fd", type=int, default=-1)
    parser.add_argument("--wait", type=float, default=300)
    options = parser.parse_args()
    server = listen(options.port, options.wait)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    if options.ready_fd >= 0:
        os.write(options.ready_fd, b"ready\n")
        os.close(options.ready_fd)
    server.serve_forever()


if __name__ == "__main__":
    main()
