#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""A native-messaging host written with Python's standard library alone, as download-manager
peers commonly ship one: it reads a frame, relays the message to the local server with
urllib.request (a connection per request), and writes the server's object back. A reference
row in the bench, not a floor: it does less than the host (no fallback, no owner check)."""

import json
import struct
import sys
import urllib.error
import urllib.request

ROUTES = {
    "ping": ("/ping", "GET"), "download": ("/download", "POST"), "sendURL": ("/download", "POST"),
    "batch": ("/batch", "POST"), "stream": ("/stream", "POST"),
    "clearStreams": ("/streams/clear", "POST"), "grab": ("/grab", "POST"),
    "refreshLink": ("/download/refresh", "POST"), "checkYtdlp": ("/ytdlp/check", "GET"),
    "checkYTDLP": ("/ytdlp/check", "GET"), "status": ("/status", "GET"),
}


def answer(message):
    route = ROUTES.get(message.get("action")) if isinstance(message, dict) else None
    if route is None:
        return {"error": "unknown action"}
    path, method = route
    data, headers = None, {}
    if method == "POST":
        data = json.dumps({k: v for k, v in message.items() if k != "action"}).encode()
        headers["Content-Type"] = "application/json"
    request = urllib.request.Request("http://127.0.0.1:6543" + path, data, headers, method=method)
    try:
        with urllib.request.urlopen(request, timeout=2) as response:
            body = response.read()
    except urllib.error.HTTPError as error:
        body = error.read()
    except OSError:
        return {"error": "Nesk app is not running"}
    if not body:
        return {"status": "success"}
    try:
        value = json.loads(body)
    except ValueError:
        return {"error": "invalid json response"}
    return value if isinstance(value, dict) else {"error": "invalid response from local server"}


def main():
    stdin, stdout = sys.stdin.buffer, sys.stdout.buffer
    while True:
        head = stdin.read(4)
        if len(head) < 4:
            return
        (size,) = struct.unpack("=I", head)
        try:
            reply = answer(json.loads(stdin.read(size)))
        except ValueError:
            reply = {"error": "invalid message"}
        text = json.dumps(reply, separators=(",", ":")).encode()
        stdout.write(struct.pack("=I", len(text)) + text)
        stdout.flush()


if __name__ == "__main__":
    main()
