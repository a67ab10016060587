#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""A stand-in for the Nesk application's local server, for demos and end-to-end runs.

It answers the bridge's nine routes with plausible JSON and prints every request it gets
(method, path, body) on stdout. Python 3 standard library only.

  tools/standin_server.py                 serve on 127.0.0.1:6543 until Ctrl-C or SIGTERM
  tools/standin_server.py --busy          answer every request with HTTP 503
  tools/standin_server.py --stall         read requests and never answer them (the bridge
                                          gives up after 2 seconds)
  tools/standin_server.py --exit-after 2  exit (status 0) after answering two requests
"""

import argparse
import http.server
import json
import select
import signal
import socket
import sys
import threading

APP = "Nesk (stand-in)"
VERSION = "0.0-standin"

GET_ROUTES = {"/ping", "/ytdlp/check", "/status"}
POST_ROUTES = {"/download", "/batch", "/stream", "/streams/clear", "/grab", "/download/refresh"}


class StandIn:
    """What the stand-in remembers between requests; guarded by one lock."""

    def __init__(self, busy, stall, exit_after):
        self.busy = busy
        self.stall = stall
        self.exit_after = exit_after
        self.lock = threading.Lock()
        self.next_id = 1
        self.downloads = []
        self.streams = []
        self.answered = 0
        self.stop = threading.Event()

    def new_id(self):
        with self.lock:
            value = self.next_id
            self.next_id += 1
            return value

    def answer(self, method, path, body):
        """Returns (status, JSON object) for one request."""
        if self.busy:
            return 503, {"status": "busy", "error": "Nesk is busy (stand-in --busy)"}
        if path in GET_ROUTES and method != "GET" or path in POST_ROUTES and method != "POST":
            return 405, {"error": "method not allowed: %s %s" % (method, path)}
        if method == "POST" and not isinstance(body, dict):
            return 400, {"error": "the body is not a JSON object"}
        if path == "/ping":
            return 200, {"status": "ok", "app": APP, "version": VERSION}
        if path == "/status":
            with self.lock:
                return 200, {"status": "ok", "app": APP, "version": VERSION,
                             "downloads": len(self.downloads), "streams": len(self.streams)}
        if path == "/ytdlp/check":
            return 200, {"installed": True, "version": "stand-in"}
        if path in ("/download", "/grab"):
            if not isinstance(body.get("url"), str) or not body["url"]:
                return 400, {"error": "a download needs a \"url\""}
            download_id = self.new_id()
            with self.lock:
                self.downloads.append(body["url"])
            return 200, {"status": "added" if path == "/download" else "grabbing",
                         "id": download_id}
        if path == "/batch":
            items = next((body[key] for key in ("urls", "items", "downloads", "links")
                          if isinstance(body.get(key), list)), [])
            ids = [self.new_id() for _ in items]
            with self.lock:
                self.downloads.extend(str(item) for item in items)
            return 200, {"status": "added", "count": len(ids), "ids": ids}
        if path == "/stream":
            stream_id = self.new_id()
            with self.lock:
                self.streams.append(body)
            return 200, {"status": "added", "id": stream_id}
        if path == "/streams/clear":
            with self.lock:
                cleared = len(self.streams)
                self.streams.clear()
            return 200, {"status": "cleared", "count": cleared}
        if path == "/download/refresh":
            return 200, {"status": "refreshed"}
        return 404, {"error": "no such route: %s" % path}

    def count_answer(self):
        with self.lock:
            self.answered += 1
            if self.exit_after is not None and self.answered >= self.exit_after:
                self.stop.set()


def make_handler(standin):
    class Handler(http.server.BaseHTTPRequestHandler):
        server_version = "NeskStandIn/" + VERSION
        sys_version = ""

        def do_GET(self):
            self.handle_request()

        def do_POST(self):
            self.handle_request()

        def handle_request(self):
            length = int(self.headers.get("Content-Length") or 0)
            raw = self.rfile.read(length) if length > 0 else b""
            text = raw.decode("utf-8", "replace")
            path = self.path.split("?", 1)[0]
            print("%s %s%s" % (self.command, self.path, " " + text if text else ""), flush=True)
            if standin.stall:
                self.hold_until_client_gives_up()
                standin.count_answer()
                return
            try:
                body = json.loads(text) if text else None
            except ValueError:
                body = None
            status, reply = standin.answer(self.command, path, body)
            data = json.dumps(reply).encode("utf-8")
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(data)
            self.wfile.flush()
            print("  -> %d %s" % (status, data.decode("utf-8")), flush=True)
            standin.count_answer()

        def hold_until_client_gives_up(self):
            while not standin.stop.is_set():
                readable, _, _ = select.select([self.connection], [], [], 0.1)
                if readable and not self.connection.recv(1, socket.MSG_PEEK):
                    print("  -> (stalled; the client gave up)", flush=True)
                    return

        def log_message(self, format, *args):
            pass  # requests are printed above, on stdout

    return Handler


def main():
    parser = argparse.ArgumentParser(description="A stand-in for the Nesk application's server.")
    parser.add_argument("--host", default="127.0.0.1", help="address to listen on")
    parser.add_argument("--port", type=int, default=6543, help="port to listen on (6543)")
    mode = parser.add_mutually_exclusive_group()
    mode.add_argument("--busy", action="store_true", help="answer every request with HTTP 503")
    mode.add_argument("--stall", action="store_true", help="read requests, never answer")
    ends = parser.add_mutually_exclusive_group()
    ends.add_argument("--exit-after", type=int, metavar="N",
                      help="exit after answering N requests (with --stall: after N gave up)")
    ends.add_argument("--once", action="store_const", const=1, dest="exit_after",
                      help="the same as --exit-after 1")
    args = parser.parse_args()
    if args.exit_after is not None and args.exit_after < 1:
        parser.error("--exit-after needs a number of at least 1")

    standin = StandIn(args.busy, args.stall, args.exit_after)
    handler = make_handler(standin)
    try:
        server = http.server.ThreadingHTTPServer((args.host, args.port), handler)
    except OSError as error:
        print("standin_server: cannot listen on %s:%d: %s" % (args.host, args.port,
                                                           error.strerror), file=sys.stderr)
        return 2
    server.daemon_threads = True

    for number in (signal.SIGTERM, signal.SIGINT):
        signal.signal(number, lambda *_: standin.stop.set())
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    mode_text = " (busy: HTTP 503)" if args.busy else " (stalling)" if args.stall else ""
    print("stand-in listening on http://%s:%d%s" % (args.host, server.server_port, mode_text),
          flush=True)
    standin.stop.wait()
    server.shutdown()
    server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
