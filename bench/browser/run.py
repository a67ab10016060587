# SPDX-License-Identifier: MIT
"""The browser figure: headless Chromium loads a small extension of ours that times native
messaging, as a user's extension meets it, for four hosts side by side: nesk-bridge, the
bench's static C relay (the floor of a relay that connects per request), an echo host that
answers without HTTP (the floor of any host: what the browser itself costs) and a host in
Python's standard library (a reference: what peers ship). The hosts are alternated sample by
sample against the bench's fast local server on 127.0.0.1:6543; the table gives medians and the
ratios of nesk-bridge to the C relay.

Usage: python3 bench/browser/run.py [--quick] [--bridge PATH] [--floor PATH] [--build-dir DIR]
--floor puts another host binary where the C relay stands: a change measured side by side with
the build before it.
Environment: NESK_BENCH_BROWSER_KEEP=1 keeps the work directory and prints where it is.
"""

import argparse
import base64
import hashlib
import http.server
import json
import os
import platform
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[1]
CHROMIUM = "/usr/lib/chromium/chromium"
HOSTS = {  # manifest name -> what the table calls it
    "bench.nesk.bridge": "nesk-bridge",
    "bench.c.relay": "C relay",
    "bench.echo": "echo host",
    "bench.python.host": "Python host",
}
OURS, FLOOR, ECHO, PYTHON = HOSTS
PING_VERSION = "bench"  # the bench server's /ping body says so

SIZES = {  # samples per host; warm-up samples are dropped
    "full": {"oneShots": 300, "warmOneShots": 10, "portPings": 300, "warmPortPings": 10,
             "portGroup": 10, "inFlight": 1000, "inFlightRounds": 15},
    "quick": {"oneShots": 60, "warmOneShots": 5, "portPings": 60, "warmPortPings": 5,
              "portGroup": 10, "inFlight": 1000, "inFlightRounds": 4},
}


def extension_id(manifest):
    """First 32 hex digits of SHA-256 of the DER public key, 0-f written as a-p."""
    digest = hashlib.sha256(base64.b64decode(manifest["key"])).hexdigest()[:32]
    return "".join(chr(ord("a") + int(digit, 16)) for digit in digest)


class Runner:
    """Where the extension posts its progress and its times."""

    def __init__(self):
        self.result = None
        self.done = threading.Event()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_OPTIONS(self):
                self._reply(204)

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
                try:
                    value = json.loads(body.decode("utf-8"))
                except (UnicodeDecodeError, ValueError):
                    value = {"error": f"unreadable report: {body[:200]!r}"}
                if self.path == "/progress":
                    print(f"bench/browser: {value.get('done')} done", file=sys.stderr, flush=True)
                elif self.path == "/result" and not outer.done.is_set():
                    # A restarted service worker runs again: the first result counts.
                    outer.result = value
                    outer.done.set()
                self._reply(200, b"ok")

            def _reply(self, status, data=b""):
                self.send_response(status)
                self.send_header("Access-Control-Allow-Origin", "*")
                self.send_header("Access-Control-Allow-Headers", "*")
                self.send_header("Cross-Origin-Resource-Policy", "cross-origin")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def start_local_server(program):
    """The bench's fast server on 127.0.0.1:6543; returns once it listens."""
    read_end, write_end = os.pipe()
    server = subprocess.Popen([str(program), "--port", "6543", "--ready-fd", str(write_end),
                               "--wait", "120"], pass_fds=[write_end], stdin=subprocess.DEVNULL)
    os.close(write_end)
    with os.fdopen(read_end) as ready:
        if ready.read() != "ready\n":
            stop(server)
            raise SystemExit("bench/browser: the bench server did not start")
    return server


def stop(process, grace=5):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=grace)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def prepare(work, programs, runner, size):
    """The extension, the host manifests and the browser's environment and command line."""
    home = work / "home"
    profile = home / ".config" / "chromium"
    bin_dir = work / "bin"
    for folder in (profile / "NativeMessagingHosts", bin_dir, work / "data"):
        folder.mkdir(parents=True)
    # A browser's manifest names a program and no arguments: the relay echoes under this name.
    (bin_dir / "nesk-bench-echo").symlink_to(programs["relay"])
    (bin_dir / "xdg-open").symlink_to("/bin/true")

    extension = work / "extension"
    shutil.copytree(HERE / "extension", extension)
    config = {"runner": runner.url, "hosts": list(HOSTS), "message": {"action": "ping"},
              "expectVersion": PING_VERSION, **SIZES[size]}
    (extension / "config.js").write_text("const NESK_BENCH = " + json.dumps(config) + ";\n")
    manifest = json.loads((HERE / "extension" / "manifest.json").read_text())
    origin = f"chrome-extension://{extension_id(manifest)}/"
    paths = {OURS: programs["bridge"], FLOOR: programs["floor"], ECHO: bin_dir / "nesk-bench-echo",
             PYTHON: programs["python"]}
    for name, path in paths.items():
        host = {"name": name, "description": HOSTS[name], "path": str(path), "type": "stdio",
                "allowed_origins": [origin]}
        (profile / "NativeMessagingHosts" / f"{name}.json").write_text(json.dumps(host))

    env = {name: value for name, value in os.environ.items()
           if not name.startswith(("DBUS_", "XDG_", "DISPLAY", "WAYLAND_"))}
    env.update({
        "HOME": str(home),
        "XDG_CONFIG_HOME": str(home / ".config"),
        "XDG_CACHE_HOME": str(home / ".cache"),
        "XDG_DATA_HOME": str(work / "data"),
        "XDG_RUNTIME_DIR": str(work),
        "PATH": f"{bin_dir}:{os.environ.get('PATH', '/usr/bin:/bin')}",
        "DBUS_SESSION_BUS_ADDRESS": f"unix:path={work / 'no-bus'}",
        "NESK_LOG_PRIVATE": "0",
    })
    argv = [CHROMIUM, "--headless=new", "--disable-gpu", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--disable-features=DisableLoadExtensionCommandLineSwitch",
            f"--user-data-dir={profile}", f"--load-extension={extension}",
            f"--disable-extensions-except={extension}", "--enable-logging=stderr", "--v=0"]
    if os.geteuid() == 0:
        argv.append("--no-sandbox")
    return argv + ["about:blank"], env


def median_ratio(ours, floor):
    return statistics.median(a / b for a, b in zip(ours, floor))


def milliseconds(value):
    return f"{value:.{3 if value < 10 else 2 if value < 100 else 1}f} ms"


def figures(result):
    """Table rows (figure, per-host cells, ratio, goal, met) and notes."""
    rows, notes = [], []

    def row(name, times, ratio, goal):
        cells = [milliseconds(statistics.median(times[host])) for host in HOSTS]
        met = "-" if goal is None else ("yes" if ratio <= goal else "NO")
        rows.append([name, *cells, f"{ratio:.3f}", "-" if goal is None else f"<= {goal}", met])

    one_shot = result["oneShot"]
    row("browser one-shot (sendNativeMessage)", one_shot,
        median_ratio(one_shot[OURS], one_shot[FLOOR]), 1.02)
    port = result["port"]
    row(f"browser open port, one at a time, p50 of {result['portGroup']}-ping means", port,
        statistics.median(port[OURS]) / statistics.median(port[FLOOR]), 1.0)
    in_flight = result["inFlight"]
    row("browser open port, 1000 in flight", in_flight,
        median_ratio(in_flight[OURS], in_flight[FLOOR]), None)

    for name, times in (("one-shot", one_shot), ("port one at a time", port),
                        ("1000 in flight", in_flight)):
        share = statistics.median(times[ECHO]) / statistics.median(times[FLOOR])
        python = median_ratio(times[PYTHON], times[FLOOR])
        notes.append(f"{name}: the echo host takes {share:.2f} of the C relay's time (the "
                     f"browser's share), the Python host (standard library, a reference) "
                     f"{python:.2f}; {len(times[OURS])} samples per host")
    return rows, notes


def print_table(rows):
    header = ["figure", *HOSTS.values(), "ratio", "goal", "met?"]
    widths = [max(len(str(line[i])) for line in [header, *rows]) for i in range(len(header))]

    def line(cells):
        print("| " + " | ".join(str(c).ljust(w) for c, w in zip(cells, widths)) + " |")

    line(header)
    line(["-" * w for w in widths])
    for cells in rows:
        line(cells)


def machine(chromium_version):
    cpu = "unknown"
    with open("/proc/cpuinfo") as info:
        for entry in info:
            if entry.startswith("model name"):
                cpu = entry.split(":", 1)[1].strip()
                break
    return (f"nproc {len(os.sched_getaffinity(0))} (of {os.cpu_count()} online), {cpu}, "
            f"Linux {platform.release()}, {chromium_version}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--build-dir", default=str(ROOT / "build" / "bench"))
    parser.add_argument("--bridge")
    parser.add_argument("--floor")
    options = parser.parse_args()
    build = Path(options.build_dir).resolve()
    programs = {
        "bridge": Path(options.bridge).resolve() if options.bridge else build / "nesk-bridge",
        "relay": build / "bench" / "nesk-bench-floor-relay",
        "server": build / "bench" / "nesk-bench-server",
        "python": build / "bench" / "nesk-bench-python-host.py",
    }
    programs["floor"] = Path(options.floor).resolve() if options.floor else programs["relay"]
    for path in [*programs.values(), Path(CHROMIUM)]:
        if not os.access(path, os.X_OK):
            raise SystemExit(f"bench/browser: {path} is missing (bench/browser/run.sh builds it)")
    size = "quick" if options.quick else "full"
    version = subprocess.run([CHROMIUM, "--version"], capture_output=True, text=True,
                             timeout=60).stdout.strip()
    print(f"nesk-bench browser{' --quick' if options.quick else ''}: {machine(version)}")
    print(f"bridge: {programs['bridge']}")
    if options.floor:
        print(f"in the C relay's column: {programs['floor']} (another host)")
    print(flush=True)

    work = Path(tempfile.mkdtemp(prefix="nesk-bench-browser-"))
    keep = os.environ.get("NESK_BENCH_BROWSER_KEEP") == "1"
    server = start_local_server(programs["server"])
    runner = Runner()
    browser = None
    start = time.monotonic()
    try:
        argv, env = prepare(work, programs, runner, size)
        with open(work / "browser.log", "w") as log:
            browser = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=log,
                                       stderr=subprocess.STDOUT, start_new_session=True)
        timeout = 900 if size == "full" else 300
        if not runner.done.wait(timeout):
            tail = (work / "browser.log").read_text(errors="replace").splitlines()[-30:]
            print("\n".join(tail), file=sys.stderr)
            raise SystemExit(f"bench/browser: no result from the extension in {timeout} s")
        if "error" in runner.result:
            raise SystemExit(f"bench/browser: the extension failed: {runner.result['error']}")
        rows, notes = figures(runner.result)
        print_table(rows)
        print()
        for note in notes:
            print(f"- {note}")
        print("- ratio: nesk-bridge / the C relay (static, at most 6 exchanges in flight), "
              "medians of per-sample ratios (p50 over p50 for the port); times as the "
              "extension's performance.now() reads them (to "
              f"{'5 us' if runner.result.get('isolated') else '100 us: not cross-origin isolated'})")
        print(f"- whole run: {time.monotonic() - start:.0f} s")
    finally:
        if browser is not None:
            stop(browser, grace=10)
            try:
                os.killpg(browser.pid, signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass
        stop(server)
        runner.close()
        if keep:
            print(f"work directory kept: {work}", file=sys.stderr)
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.dont_write_bytecode = True
    main()
