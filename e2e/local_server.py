"""A stand-in for the Nesk application's local server, for the end-to-end runs.

It answers every route with JSON that names the request it saw, and can be taken "down" (the
port refuses connections) and brought back up without ever letting go of the port, so that no
other program on the machine can take 127.0.0.1:6543 halfway through a run.
"""

import errno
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
        self._answer(None)

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length)
        try:
            body = json.loads(raw.decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            body = {"undecodable": raw.decode("utf-8", "replace")}
        self._answer(body)

    def _answer(self, body):
        standin = self.server.standin
        standin.record(self.command, self.path, body)
        # A message may ask to be answered late, so that replies complete out of order.
        if isinstance(body, dict) and isinstance(body.get("delay"), (int, float)):
            time.sleep(min(max(body["delay"], 0), LONGEST_DELAY))
        answer = standin.answer(self.command, self.path, body)
        data = json.dumps(answer, ensure_ascii=False).encode("utf-8")
        self.send_response(200)
        self.send_header("Content-Type", "application/json; charset=utf-8")
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(data)
        self.close_connection = True

    def log_message(self, *args):
        pass


class LocalServerStandIn:
    """Holds 127.0.0.1:6543 from acquire() to close(); up() and down() switch what a client sees."""

    def __init__(self, nonce):
        self.nonce = nonce
        self.standin = self  # what the handler finds as server.standin
        self._socket = None
        self._listening = threading.Event()
        self._closed = False
        self._lock = threading.Lock()
        self._requests = []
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

    def record(self, method, path, body):
        with self._lock:
            self._requests.append((method, path, body))

    def take_requests(self):
        with self._lock:
            taken, self._requests = self._requests, []
            return taken

    def answer(self, method, path, body):
        answer = {"standin": self.nonce, "method": method, "path": path}
        if path == "/ping":
            answer["status"] = "ok"
        if body is not None:
            answer["received"] = body
        return answer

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
