# SPDX-License-Identifier: MIT
"""The local server's port for the end-to-end runs: 127.0.0.1:6543, in front of the stand-in
for the Nesk application (tools/standin_server.py, on a port of its own).

The front relays each request to the stand-in and records what went each way. It adds two things
the checks need: a request may ask to be answered late ("delay", in seconds, in a POST body), so
that replies complete out of order; and the port can be taken "down" (connections refused) and
brought back up without ever letting go of it, so that no other program on the machine can take
127.0.0.1:6543 halfway through a run.
"""

import errno
import http.client
import http.server
import json
import socket
import threading
import time

ADDRESS = ("127.0.0.1", 6543)
LONGEST_DELAY = 1.0  # seconds; the bridge gives up on a server idle for 2


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        self._relay(None)

    def do_POST(self):
        self._relay(self.rfile.read(int(self.headers.get("Content-Length") or 0)))

    def _relay(self, raw):
        front = self.server
        body = _json_or_text(raw) if raw is not None else None
        if isinstance(body, dict) and isinstance(body.get("delay"), (int, float)):
            time.sleep(min(max(body["delay"], 0), LONGEST_DELAY))
        headers = {}
        if raw is not None:
            headers["Content-Type"] = self.headers.get("Content-Type", "application/json")
        try:
            backend = http.client.HTTPConnection(*front.backend, timeout=5)
            backend.request(self.command, self.path, body=raw, headers=headers)
            response = backend.getresponse()
            status, data = response.status, response.read()
            backend.close()
        except OSError as error:
            status = 502
            data = json.dumps({"error": f"the stand-in did not answer: {error}"}).encode()
        front.record(self.command, self.path, body, status, _json_or_text(data))
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(data)
        self.close_connection = True

    def log_message(self, *args):
        pass


def _json_or_text(raw):
    try:
        return json.loads(raw.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        return raw.decode("utf-8", "replace")


class LocalServerFront:
    """Holds 127.0.0.1:6543 from acquire() to close(); up() and down() switch what a client sees."""

    def __init__(self, backend):
        self.backend = backend  # (host, port) of the stand-in
        self._socket = None
        self._listening = threading.Event()
        self._closed = False
        self._lock = threading.Lock()
        self._exchanges = []
        self._thread = None

    def acquire(self, wait_seconds, on_busy=None):
        """Binds the port, waiting while another program holds it. False when the wait runs out."""
        deadline = time.monotonic() + wait_seconds
        told = False
        while True:
            candidate = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            # Needed to bind past connections of earlier servers still in TIME_WAIT; cleared once
            # bound, so that nobody else can bind the port while it does not listen.
            candidate.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                candidate.bind(ADDRESS)
                candidate.listen(64)
            except OSError as error:
                candidate.close()
                if error.errno != errno.EADDRINUSE or time.monotonic() >= deadline:
                    return False
                if on_busy and not told:
                    on_busy()
                    told = True
                time.sleep(0.5)
                continue
            candidate.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 0)
            self._socket = candidate
            self._listening.set()
            self._thread = threading.Thread(target=self._serve, daemon=True)
            self._thread.start()
            return True

    def down(self):
        """Connections are refused from now on; the port stays ours."""
        with self._lock:
            if self._listening.is_set():
                self._listening.clear()
                # On a listening socket this stops listening but keeps the bound port.
                self._socket.shutdown(socket.SHUT_RD)

    def up(self):
        with self._lock:
            if not self._listening.is_set():
                # Past our own earlier connections, which linger in TIME_WAIT.
                self._socket.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                try:
                    self._socket.listen(64)
                finally:
                    self._socket.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 0)
                self._listening.set()

    def close(self):
        self._closed = True
        self.down()
        self._listening.set()  # wakes the accept loop so that it sees _closed
        if self._thread:
            self._thread.join(timeout=5)
        if self._socket:
            self._socket.close()

    def record(self, method, path, body, status, answer):
        with self._lock:
            self._exchanges.append(
                {"method": method, "path": path, "body": body, "status": status,
                 "answer": answer})

    def take_exchanges(self):
        """What was relayed since the last call: method, path, body, status and answer."""
        with self._lock:
            taken, self._exchanges = self._exchanges, []
            return taken

    def _serve(self):
        while not self._closed:
            self._listening.wait()
            if self._closed:
                return
            try:
                connection, peer = self._socket.accept()
            except OSError:
                continue  # down() woke the accept; wait to be listening again
            # Its TIME_WAIT, after we close, then does not keep up() from listening again.
            connection.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            threading.Thread(
                target=self._handle, args=(connection, peer), daemon=True
            ).start()

    def _handle(self, connection, peer):
        try:
            _Handler(connection, peer, self)
        except OSError:
            pass
        finally:
            connection.close()
