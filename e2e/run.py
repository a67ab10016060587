# SPDX-License-Identifier: MIT
"""Runs nesk-bridge end to end in real browsers, headless: Chromium and Firefox ESR each load a
small extension of ours that talks to the built host through native messaging, against the
stand-in for the Nesk application (tools/standin_server.py) behind 127.0.0.1:6543, or none. The
host manifests are written by the binary's own `install`. Prints one line per check, then
"N passed, N failed"; the exit status is 1 when anything failed.

Usage: python3 e2e/run.py [--system-manifests [--packaged-extension]] [chromium] [firefox]
       (both browsers when none is named)
       python3 e2e/run.py --print-extension-ids
Chromium runs twice: once registered with `install --browser chromium`, then, for a ping only,
with a profile outside Chromium's default place registered with `install --manifest-dir
<profile>/NativeMessagingHosts --family chromium`, the way in for browsers the catalog lacks.
--system-manifests: run no `install`; the browsers must find the host through the manifests an
installed package put in their system-wide folders, naming NESK_BRIDGE (there, default
/usr/bin/nesk-bridge) and allowing the extension ids that --print-extension-ids prints.
--packaged-extension: besides, the reference extension as its own packages installed it, found
by each browser in its system folder on a fresh profile, takes a page's download.
Environment: NESK_BRIDGE (the host binary; default build/run/nesk-bridge), NESK_E2E_TIMEOUT (seconds
per browser, default 60), NESK_E2E_PORT_WAIT (seconds to wait for port 6543, default 120),
NESK_E2E_KEEP=1 (keep the work directory and print where it is).
"""

import base64
import hashlib
import http.server
import json
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import zipfile
from pathlib import Path

sys.dont_write_bytecode = True  # no __pycache__ left in the source tree
sys.path.insert(0, str(Path(__file__).resolve().parent))
from local_server import LocalServerFront  # noqa: E402
import reference  # noqa: E402

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
EXTENSION = HERE / "extension"
STANDIN = ROOT / "tools" / "standin_server.py"
CHROMIUM = "/usr/lib/chromium/chromium"
FIREFOX = "firefox-esr"
FIREFOX_ID = "e2e-checks@nesk.app"
# Where the browsers run here (Debian's Chromium, Firefox ESR) read system-wide host manifests.
SYSTEM_MANIFEST_FOLDERS = {
    "chromium": Path("/etc/chromium/native-messaging-hosts"),
    "firefox": Path("/usr/lib/mozilla/native-messaging-hosts"),
}

DEFAULT_SETTINGS = {
    "NESK_SANITIZE": "",
    "NESK_HOST_NAME": "app.nesk.bridge",
    "NESK_APP_GROUP_IDENTIFIER": "group.app.nesk",
    "NESK_PENDING_DOWNLOADS_CHANGED_NOTIFICATION": "app.nesk.pendingDownloadsChanged",
    "NESK_CHROMIUM_EXTENSION_IDS": "",
    "NESK_FIREFOX_EXTENSION_IDS": "",
}

DOWNLOAD_URL = "https://example.com/x"
EXPECTED_LINK = "nesk://add?url=https://example.com/x"

# Five requests on one port, each on its own route; the delays make the server answer them in
# the reverse of the order they were sent, and one id is not ASCII.
PORT_MESSAGES = [
    {"action": "batch", "id": "p1", "urls": ["https://example.com/a", "https://example.com/b"],
     "delay": 0.6},
    {"action": "stream", "id": "p2", "url": "https://example.com/live.m3u8", "delay": 0.4},
    {"action": "grab", "id": "p3", "url": "https://example.com/page", "delay": 0.2},
    {"action": "status", "id": "p4"},
    {"action": "refreshLink", "id": "p5-Grüße-€", "delay": 0},
]
PORT_ROUTES = {
    "batch": ("POST", "/batch"),
    "stream": ("POST", "/stream"),
    "grab": ("POST", "/grab"),
    "status": ("GET", "/status"),
    "refreshLink": ("POST", "/download/refresh"),
}

FAKE_OPENER = """#!/bin/sh
# Stands in for the Nesk application's handler of nesk: links (and for the desktop opener):
# records its arguments, opens nothing.
records=RECORDS
tmp="$records/.$$"
printf '%s\\0' "$@" > "$tmp"
mv "$tmp" "$records/$$"
"""

BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""

FIREFOX_PREFS = {
    "xpinstall.signatures.required": False,
    "extensions.autoDisableScopes": 0,
    "extensions.enabledScopes": 15,
    # Quiet: no first-run pages, updates, telemetry or network probes.
    "browser.shell.checkDefaultBrowser": False,
    "browser.startup.homepage_override.mstone": "ignore",
    "datareporting.policy.dataSubmissionEnabled": False,
    "toolkit.telemetry.reportingpolicy.firstRun": False,
    "app.update.enabled": False,
    "extensions.update.enabled": False,
    "network.captive-portal-service.enabled": False,
    "network.connectivity-service.enabled": False,
    "browser.safebrowsing.malware.enabled": False,
    "browser.safebrowsing.phishing.enabled": False,
    "browser.region.update.enabled": False,
    "browser.region.network.url": "",
    "services.settings.server": "http://127.0.0.1:9/",
}


def build_settings(binary):
    """The names the binary was built with, from its CMake cache when there is one."""
    settings = dict(DEFAULT_SETTINGS)
    cache = binary.parent / "CMakeCache.txt"
    if cache.is_file():
        for line in cache.read_text(errors="replace").splitlines():
            match = re.match(r"^(NESK_[A-Z_]+):[A-Z]+=(.*)$", line)
            if match and match.group(1) in settings:
                settings[match.group(1)] = match.group(2)
    return settings


def chromium_extension_id(manifest):
    """First 32 hex digits of SHA-256 of the DER public key, 0-f written as a-p."""
    der = base64.b64decode(manifest["key"])
    digest = hashlib.sha256(der).hexdigest()[:32]
    return "".join(chr(ord("a") + int(digit, 16)) for digit in digest)


class Checks:
    def __init__(self):
        self.passed = 0
        self.failed = 0

    def report(self, browser, name, problem):
        if problem is None:
            self.passed += 1
            print(f"PASS {browser}: {name}", flush=True)
        else:
            self.failed += 1
            print(f"FAIL {browser}: {name}: {problem}", flush=True)

    def report_all(self, label, results, log):
        """Each (name, problem) of one run; the browser's last lines when any failed."""
        for name, problem in results:
            self.report(label, name, problem)
        if any(problem for _, problem in results):
            tail = log.read_text(errors="replace").splitlines()[-40:]
            print(f"--- last lines of {label}'s output ---", file=sys.stderr)
            print("\n".join(tail), file=sys.stderr, flush=True)

    def guarded(self, label, run_checks, *args):
        """Runs one browser's checks; its trouble is a failed check, and hides no other's."""
        try:
            run_checks(*args)
        except Exception as error:
            self.report(label, "runner", f"{type(error).__name__}: {error}")


class ReportServer:
    """Where the extension posts what it saw; it also takes the stand-in down on request."""

    def __init__(self, front):
        self.front = front
        self.reports = {}
        self.done = threading.Event()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_OPTIONS(self):
                self._reply(204)

            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                try:
                    body = json.loads(self.rfile.read(length).decode("utf-8"))
                except (UnicodeDecodeError, ValueError):
                    body = {}
                outer.take(self.path, body)
                self._reply(200, b"ok")

            def _reply(self, status, data=b""):
                self.send_response(status)
                self.send_header("Access-Control-Allow-Origin", "*")
                self.send_header("Access-Control-Allow-Headers", "*")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def take(self, path, body):
        if path == "/report" and isinstance(body, dict) and "check" in body:
            # A restarted service worker runs the checks again: the first report counts.
            self.reports.setdefault(body["check"], body)
        elif path == "/server" and body.get("state") == "down":
            self.front.down()  # before the answer, which the extension waits for
        elif path == "/done":
            self.done.set()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


# How a run registers the host: `install --browser NAME`, `install --manifest-dir DIR --family
# F`, or not at all (an installed package's system-wide manifests).
BY_BROWSER = "browser"
BY_MANIFEST_DIR = "manifest-dir"
BY_SYSTEM = "system"


class Run:
    """One browser's run: its own home, data, session bus, fake opener and profile."""

    firefox_id = FIREFOX_ID
    firefox_prefs = {}
    # False: `install` runs with no --extension-id, relying on the ids built into the binary.
    extension_id_option = True

    def __init__(self, browser, work, binary, settings, registration=BY_BROWSER):
        self.browser = browser
        self.registration = registration
        self.work = work
        self.binary = binary
        self.settings = settings
        self.home = work / "home"
        self.data = work / "data"
        self.records = work / "opener-runs"
        self.bin = work / "bin"
        self.log = work / "browser.log"
        # Chromium's own default place under XDG_CONFIG_HOME, which is where install writes for
        # it: with --user-data-dir set, Chromium reads host manifests only inside that folder.
        # Registered by folder, the profile is somewhere install --browser would never write.
        self.default_chromium_profile = self.home / ".config" / "chromium"
        self.chromium_profile = (self.home / "elsewhere" / "chromium-profile"
                                 if registration == BY_MANIFEST_DIR
                                 else self.default_chromium_profile)
        self.processes = []
        self.browser_process = None
        for folder in (self.home, self.data, self.records, self.bin):
            folder.mkdir(parents=True)
        # The host starts the application registered for nesk: links itself, from its desktop
        # file (xdg-open only for a handler no desktop file describes); both record what they
        # are given, so a link opened twice, by either route, shows.
        for name in ("nesk-handler", "xdg-open"):
            recorder = self.bin / name
            recorder.write_text(FAKE_OPENER.replace("RECORDS", shlex.quote(str(self.records))))
            recorder.chmod(0o755)
        # As the Nesk application registers itself: a desktop file and its cache line.
        applications = self.data / "applications"
        applications.mkdir(parents=True)
        (applications / "nesk.desktop").write_text(
            "[Desktop Entry]\nType=Application\nName=Nesk\n"
            f"Exec={self.bin / 'nesk-handler'} %u\n"
            "MimeType=x-scheme-handler/nesk;\n")
        (applications / "mimeinfo.cache").write_text(
            "[MIME Cache]\nx-scheme-handler/nesk=nesk.desktop;\n")

    # --- the session bus, and a monitor for the change signal -------------------------------

    def start_bus(self):
        if not shutil.which("dbus-daemon"):
            return None
        # A session bus that starts no service: what the machine has installed (a desktop
        # portal, say) must not come up on it for the browser and change what a run sees.
        config = self.work / "bus.conf"
        config.write_text(BUS_CONFIG.format(socket=self.work / "bus"))
        bus = subprocess.Popen(
            ["dbus-daemon", f"--config-file={config}", "--nofork", "--nopidfile",
             "--print-address=1"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.processes.append(bus)
        address = bus.stdout.readline().strip()
        return address or None

    def start_monitor(self, address):
        if not address or not shutil.which("dbus-monitor"):
            return None
        interface, _, member = self.settings[
            "NESK_PENDING_DOWNLOADS_CHANGED_NOTIFICATION"].rpartition(".")
        log = self.work / "signals.log"
        with open(log, "w") as output:
            monitor = subprocess.Popen(
                ["dbus-monitor", "--address", address,
                 f"type='signal',interface='{interface}',member='{member}'"],
                stdout=output, stderr=subprocess.STDOUT)
        self.processes.append(monitor)
        # The monitor's own name is lost once it has become a monitor: from then on it sees all.
        if not wait_for(lambda: "member=NameLost" in log.read_text(), 5):
            return None
        return log

    # --- the browsers ------------------------------------------------------------------------

    def install_host(self, env, browser, extension_id):
        """The binary's own install writes the manifest where this browser's profile reads it."""
        if self.registration == BY_SYSTEM:
            return self.system_host_problem(browser, extension_id)
        name = f"{self.settings['NESK_HOST_NAME']}.json"
        folder = self.manifest_folder(browser)
        if self.registration == BY_MANIFEST_DIR:
            how = ["--manifest-dir", str(folder), "--family", browser]
        else:
            how = ["--browser", browser]
        command = ["install", *how]
        if self.extension_id_option:
            command += ["--extension-id", extension_id]
        result = subprocess.run(
            [str(self.binary), *command],
            env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=30)
        manifest = folder / name
        if result.returncode != 0 or not manifest.is_file():
            return (f"`nesk-bridge {shlex.join(command)}` exited {result.returncode} "
                    f"and left no {manifest}: {(result.stdout + result.stderr).strip()}")
        written = read_json(manifest)
        if not isinstance(written, dict) or written.get("path") != str(self.binary):
            return f"{manifest} holds {json.dumps(written)}"
        # A folder named alone is the only place written to.
        default = self.default_chromium_profile / "NativeMessagingHosts" / name
        if self.registration == BY_MANIFEST_DIR and default.exists():
            return f"{default} was written too; --manifest-dir alone names the only folder"
        return None

    def system_host_problem(self, browser, extension_id):
        """An installed package's manifest is the only one: in the system folder, naming the
        binary and allowing the extension."""
        name = f"{self.settings['NESK_HOST_NAME']}.json"
        user_manifest = self.manifest_folder(browser) / name
        if user_manifest.exists():
            return f"{user_manifest} exists: the run must rely on the system folder alone"
        manifest = SYSTEM_MANIFEST_FOLDERS[browser] / name
        written = read_json(manifest)
        if not isinstance(written, dict):
            return f"{manifest} holds {written}"
        key, allowed = (("allowed_origins", f"chrome-extension://{extension_id}/")
                        if browser == "chromium" else ("allowed_extensions", extension_id))
        if written.get("path") != str(self.binary) or allowed not in written.get(key, []):
            return (f"{manifest} holds {json.dumps(written)}; expected path {self.binary} and "
                    f"{allowed} in {key}")
        return None

    def manifest_folder(self, browser):
        if browser == "chromium":
            return self.chromium_profile / "NativeMessagingHosts"
        return self.home / ".mozilla" / "native-messaging-hosts"

    def extension_files(self, target, config):
        shutil.copytree(EXTENSION / self.browser, target)
        shutil.copy(EXTENSION / "checks.js", target / "checks.js")
        (target / "config.js").write_text(
            "const NESK_E2E = " + json.dumps(config, ensure_ascii=False) + ";\n")

    def prepare_chromium(self, config, env):
        """The command line, and the problem with installing the host, if any."""
        extension = self.work / "extension"
        self.extension_files(extension, config)
        manifest = json.loads((extension / "manifest.json").read_text())
        problem = self.install_host(env, "chromium", chromium_extension_id(manifest))
        argv = [CHROMIUM, "--headless=new", "--disable-gpu", "--no-first-run",
                "--disable-background-networking", "--disable-component-update",
                "--disable-sync", f"--user-data-dir={self.chromium_profile}",
                f"--load-extension={extension}", f"--disable-extensions-except={extension}",
                "--enable-logging=stderr", "--v=0"]
        if os.geteuid() == 0:
            argv.append("--no-sandbox")
        return argv + ["about:blank"], problem

    def prepare_firefox(self, config, env):
        extension = self.work / "extension"
        self.extension_files(extension, config)
        profile = self.work / "profile"
        (profile / "extensions").mkdir(parents=True)
        with zipfile.ZipFile(profile / "extensions" / f"{self.firefox_id}.xpi", "w") as xpi:
            for item in sorted(extension.rglob("*")):
                xpi.write(item, item.relative_to(extension).as_posix())
        (profile / "user.js").write_text("".join(
            f"user_pref({json.dumps(name)}, {json.dumps(value)});\n"
            for name, value in {**FIREFOX_PREFS, **self.firefox_prefs}.items()))
        problem = self.install_host(env, "firefox", self.firefox_id)
        return [shutil.which(FIREFOX) or FIREFOX, "--headless", "--no-remote",
                "--profile", str(profile), "about:blank"], problem

    def environment(self, bus_address):
        env = {name: value for name, value in os.environ.items()
               if not name.startswith(("DBUS_", "XDG_", "DISPLAY", "WAYLAND_"))}
        env.update({
            "HOME": str(self.home),
            "XDG_DATA_HOME": str(self.data),
            "XDG_CONFIG_HOME": str(self.home / ".config"),
            "XDG_CACHE_HOME": str(self.home / ".cache"),
            "XDG_RUNTIME_DIR": str(self.work),
            "PATH": f"{self.bin}:{os.environ.get('PATH', '/usr/bin:/bin')}",
            "MOZ_CRASHREPORTER_DISABLE": "1",
            "NESK_LOG_PRIVATE": "1",
            # A sanitizer build's reports go to files: the browser does not show the host's exit.
            "ASAN_OPTIONS": f"log_path={self.work / 'sanitizer'}:detect_leaks=1",
            "UBSAN_OPTIONS": f"log_path={self.work / 'sanitizer'}:print_stacktrace=1",
            "TSAN_OPTIONS": f"log_path={self.work / 'sanitizer'}",
        })
        # No bus of our own: one that cannot be reached, never the desktop's.
        env["DBUS_SESSION_BUS_ADDRESS"] = bus_address or f"unix:path={self.work / 'no-bus'}"
        return env

    def run_browser(self, argv, env, report, timeout):
        """Runs the browser until the extension is done or the time is up; True when done."""
        with open(self.log, "w") as log:
            browser = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=log,
                                       stderr=subprocess.STDOUT, start_new_session=True)
        self.browser_process = browser
        report.done.wait(timeout)
        stop(browser, grace=10)
        return report.done.is_set()

    # --- what the host left behind -----------------------------------------------------------

    def opener_runs(self):
        runs = []
        for entry in sorted(self.records.iterdir()):
            if not entry.name.startswith("."):
                runs.append(entry.read_bytes().split(b"\0")[:-1])
        return [[argument.decode("utf-8", "replace") for argument in run] for run in runs]

    def leftover_hosts(self):
        """Our host processes still alive: the binary, run with this run's data directory."""
        marker = f"XDG_DATA_HOME={self.data}".encode()
        found = []
        for entry in Path("/proc").iterdir():
            if not entry.name.isdigit():
                continue
            try:
                if Path(os.readlink(entry / "exe")) != self.binary:
                    continue
                if marker in (entry / "environ").read_bytes().split(b"\0"):
                    found.append(int(entry.name))
            except OSError:
                continue
        return found

    def stop_all(self):
        """Ends what this run started; the browser's group last, for any helper it left."""
        for pid in self.leftover_hosts():
            os.kill(pid, signal.SIGKILL)
        if self.browser_process is not None:
            stop(self.browser_process, grace=10)
            try:
                os.killpg(self.browser_process.pid, signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass
        for process in reversed(self.processes):
            stop(process, grace=5)


def stop(process, grace):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=grace)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def wait_for(predicate, seconds):
    deadline = time.monotonic() + seconds
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(0.05)


def read_json(path):
    """The value, or a text that says why there is none."""
    try:
        return json.loads(path.read_text(encoding="utf-8"))
    except FileNotFoundError:
        return "(missing)"
    except (OSError, ValueError) as error:
        return f"(unreadable: {error})"


# --- judging -----------------------------------------------------------------------------------


def reported(report, check):
    outcome = report.reports.get(check)
    if outcome is None:
        return None, "the extension reported nothing"
    if "error" in outcome:
        return None, f"the extension saw an error: {outcome['error']}"
    return outcome, None


def exchange_on(exchanges, method, path):
    """The one request relayed on this route, or a text saying what was seen instead."""
    found = [e for e in exchanges if e["method"] == method and e["path"] == path]
    if len(found) != 1:
        seen = [f"{e['method']} {e['path']}" for e in exchanges]
        return None, f"the local server got {len(found)} {method} {path} (it got {seen})"
    return found[0], None


def judge_ping(report, exchanges):
    outcome, problem = reported(report, "ping")
    if problem:
        return problem
    exchange, problem = exchange_on(exchanges, "GET", "/ping")
    if problem:
        return problem
    expected = exchange["answer"]
    if not (isinstance(expected, dict) and expected.get("status") == "ok"):
        return f"the stand-in answered /ping with {exchange['status']} {json.dumps(expected)}"
    if outcome.get("reply") != expected:
        return f"reply {json.dumps(outcome.get('reply'))}, expected {json.dumps(expected)}"
    return None


def judge_port(report, exchanges):
    outcome = report.reports.get("port")
    if outcome is None:
        return "the extension reported nothing"
    problem = port_problem(outcome, exchanges)
    if problem and "error" in outcome:
        problem += f" (the extension saw: {outcome['error']})"
    return problem


def port_problem(outcome, exchanges):
    expected = []
    for message in PORT_MESSAGES:
        method, path = PORT_ROUTES[message["action"]]
        exchange, problem = exchange_on(exchanges, method, path)
        if problem:
            return problem
        sent = {k: v for k, v in message.items() if k != "action"} if method == "POST" else None
        if exchange["body"] != sent:
            return (f"{method} {path} carried {json.dumps(exchange['body'], ensure_ascii=False)}"
                    f", expected {json.dumps(sent, ensure_ascii=False)}")
        expected.append(exchange["answer"])
    replies = outcome.get("replies", [])
    if replies != expected:
        return (f"replies {json.dumps(replies, ensure_ascii=False)}, expected "
                f"{json.dumps(expected, ensure_ascii=False)}")
    return None


def judge_download(report):
    outcome, problem = reported(report, "download")
    if problem:
        return problem
    expected = {"status": "queued", "fallback": "scheme", "schemeURL": EXPECTED_LINK}
    if outcome.get("reply") != expected:
        return f"reply {json.dumps(outcome.get('reply'))}, expected {json.dumps(expected)}"
    return None


def judge_opened(run):
    runs = wait_for(run.opener_runs, 5)
    if runs != [[EXPECTED_LINK]]:
        return f"the handler got {runs}, expected one run with [{EXPECTED_LINK!r}]"
    return None


def judge_record(run, started):
    group = run.data / run.settings["NESK_APP_GROUP_IDENTIFIER"]
    file_list = group / "pending_safari_downloads.json"
    suite = group / "Preferences" / f"{run.settings['NESK_APP_GROUP_IDENTIFIER']}.json"
    wait_for(file_list.exists, 3)
    stored = read_json(suite)
    lists = {
        str(file_list.relative_to(run.data)): read_json(file_list),
        f'{suite.relative_to(run.data)} ["pending_safari_downloads"]':
            stored.get("pending_safari_downloads") if isinstance(stored, dict) else stored,
    }
    for where, records in lists.items():
        if not (isinstance(records, list) and len(records) == 1 and isinstance(records[0], dict)):
            return f"{where} holds {json.dumps(records)}, expected one record"
        record = records[0]
        stamp = record.get("timestamp")
        if (record.get("url") != DOWNLOAD_URL or record.get("action") != "download"
                or set(record) != {"url", "timestamp", "action"}
                or not isinstance(stamp, (int, float))
                or not started - 1 <= stamp <= time.time() + 1):
            return f"{where} holds {json.dumps(record)}"
    return None


def judge_signal(signals, signal_name):
    if signals is None:
        return "no private session bus (dbus-daemon and dbus-monitor are needed)"
    interface, _, member = signal_name.rpartition(".")
    line = f"path=/{interface.replace('.', '/')}; interface={interface}; member={member}"
    seen = wait_for(lambda: signals.read_text().count(line), 3)
    if seen != 1:
        return f"{seen} change signals on the session bus, expected 1"
    return None


def judge_leftovers(run):
    # A host that does not exit at end of input outlives the browser: nobody kills it.
    if wait_for(lambda: not run.leftover_hosts(), 5):
        return None
    return f"still running: pids {run.leftover_hosts()}"


def judge_sanitizer(run):
    reports = sorted(run.work.glob("sanitizer.*"))
    if not reports:
        return None
    first = reports[0].read_text(errors="replace").strip().splitlines()
    return f"{len(reports)} report(s), the first: " + " | ".join(first[:12])


def run_browser_checks(browser, work, binary, settings, front, checks, timeout,
                       registration=BY_BROWSER):
    executable = CHROMIUM if browser == "chromium" else shutil.which(FIREFOX)
    if not executable or not os.access(executable, os.X_OK):
        checks.report(browser, "browser installed",
                      f"{CHROMIUM if browser == 'chromium' else FIREFOX} not found")
        return

    front.up()
    front.take_exchanges()
    report = ReportServer(front)
    run = Run(browser, work, binary, settings, registration)
    # Registered by folder, the ping alone shows the browser found the host there: the rest
    # is what the first run proves already.
    ping_only = registration == BY_MANIFEST_DIR
    label = f"{browser} --manifest-dir" if ping_only else browser
    try:
        bus = None if ping_only else run.start_bus()
        signals = run.start_monitor(bus)
        env = run.environment(bus)
        config = {"runner": report.url, "ping": {"action": "ping"}, "pingOnly": ping_only,
                  "portMessages": PORT_MESSAGES,
                  "download": {"action": "download", "url": DOWNLOAD_URL}}
        prepare = run.prepare_chromium if browser == "chromium" else run.prepare_firefox
        argv, install_problem = prepare(config, env)
        started = time.time()
        in_time = run.run_browser(argv, env, report, timeout)
        exchanges = front.take_exchanges()

        installed = {
            BY_BROWSER: f"host manifest written by nesk-bridge install --browser {browser}",
            BY_MANIFEST_DIR: ("host manifest written by nesk-bridge install --manifest-dir "
                              f"<profile>/NativeMessagingHosts --family {browser}"),
            BY_SYSTEM: "host manifest in the system folder, no install run",
        }[registration]
        results = [
            (installed, install_problem),
            ("ping relayed to the local server (sendNativeMessage)",
             judge_ping(report, exchanges)),
        ]
        if not ping_only:
            results += [
                ("five messages on one connectNative port answered in order",
                 judge_port(report, exchanges)),
                ("download with the server down answered queued", judge_download(report)),
                ("queued link handed to the nesk: handler once", judge_opened(run)),
                ("pending record in the file list and the defaults suite",
                 judge_record(run, started)),
                ("change signal on the session bus", judge_signal(
                    signals, settings["NESK_PENDING_DOWNLOADS_CHANGED_NOTIFICATION"])),
            ]
        results += [
            ("checks finished within the time limit",
             None if in_time else f"the extension was not done in {timeout:g} s"),
            ("no host left running after the browser", judge_leftovers(run)),
        ]
        if settings["NESK_SANITIZE"]:
            results.append(("no sanitizer report from the host", judge_sanitizer(run)))
        checks.report_all(label, results, run.log)
    finally:
        run.stop_all()
        report.close()


def start_standin(work):
    """Starts tools/standin_server.py on a port of its own; returns the process and its port."""
    log = work / "standin.log"
    with open(log, "w") as output:
        process = subprocess.Popen(
            [sys.executable, str(STANDIN), "--port", "0"], stdin=subprocess.DEVNULL,
            stdout=output, stderr=subprocess.STDOUT)
    banner = wait_for(lambda: re.search(r"listening on http://127\.0\.0\.1:(\d+)",
                                        log.read_text()), 10)
    if not banner:
        stop(process, grace=5)
        return None, f"{STANDIN} did not come up: {log.read_text().strip()}"
    return process, int(banner.group(1))


def extension_ids():
    """What a package under test must allow: the e2e extension's ids and the reference
    extension's, ;-separated as the build takes them."""
    manifest = json.loads((EXTENSION / "chromium" / "manifest.json").read_text())
    own = {"chromium": chromium_extension_id(manifest), "firefox": FIREFOX_ID}
    return {family: f"{own[family]};{other}" for family, other in reference.reference_ids().items()}


def main(arguments):
    if arguments == ["--print-extension-ids"]:
        for family, extension_id in extension_ids().items():
            print(f"{family} {extension_id}")
        return 0
    system_manifests = "--system-manifests" in arguments
    packaged_extension = "--packaged-extension" in arguments
    if packaged_extension and not system_manifests:
        print("--packaged-extension goes with --system-manifests", file=sys.stderr)
        return 2
    unknown = [name for name in arguments if name.startswith("--")
               and name not in ("--system-manifests", "--packaged-extension")]
    if unknown:
        print(f"unknown option: {' '.join(unknown)}", file=sys.stderr)
        return 2
    browsers = [name for name in arguments if not name.startswith("--")]
    browsers = browsers or ["chromium", "firefox"]
    unknown = [name for name in browsers if name not in ("chromium", "firefox")]
    if unknown:
        print(f"unknown browser: {' '.join(unknown)}; use chromium and/or firefox", file=sys.stderr)
        return 2
    default_binary = "/usr/bin/nesk-bridge" if system_manifests else ROOT / "build" / "run" / "nesk-bridge"
    binary = Path(os.environ.get("NESK_BRIDGE", default_binary)).resolve()
    if not os.access(binary, os.X_OK):
        print(f"no host binary at {binary}; build it first (scripts/setup.sh run)", file=sys.stderr)
        return 2
    settings = build_settings(binary)
    timeout = float(os.environ.get("NESK_E2E_TIMEOUT", "60"))
    keep = os.environ.get("NESK_E2E_KEEP") == "1"

    checks = Checks()
    top = Path(tempfile.mkdtemp(prefix="nesk-e2e-"))
    standin, port = start_standin(top)
    front = LocalServerFront(("127.0.0.1", port)) if standin else None
    try:
        if not standin:
            checks.report("runner", "stand-in server", port)
        # One hold on the port for the whole run: other programs on the machine may want it too.
        elif not front.acquire(
                float(os.environ.get("NESK_E2E_PORT_WAIT", "120")),
                on_busy=lambda: print("127.0.0.1:6543 is busy; waiting for it", flush=True)):
            checks.report("runner", "local server port", "127.0.0.1:6543 stayed busy")
        else:
            runs = []
            for browser in browsers:
                runs.append((browser, BY_SYSTEM if system_manifests else BY_BROWSER, browser))
                if browser == "chromium" and not system_manifests:
                    runs.append((browser, BY_MANIFEST_DIR, "chromium-manifest-dir"))
            for browser, registration, folder in runs:
                checks.guarded(browser, run_browser_checks, browser, top / folder, binary,
                               settings, front, checks, timeout, registration)
            # The reference extension, where a build's own install is the way in.
            for browser in [] if system_manifests else browsers:
                checks.guarded(f"{browser} reference extension", reference.run_reference_checks,
                               browser, top / f"{browser}-reference", binary, settings, front,
                               checks, timeout)
            for browser in browsers if packaged_extension else []:
                checks.guarded(f"{browser} packaged extension", reference.run_packaged_checks,
                               browser, top / f"{browser}-packaged", binary, settings, front,
                               checks, timeout)
            if "chromium" in browsers and not system_manifests:
                checks.guarded("chromium real menu (Xvfb)", reference.run_real_menu,
                               top / "chromium-real-menu", binary, settings, front, checks,
                               timeout)
    finally:
        if front:
            front.close()
        if standin:
            stop(standin, grace=5)
        if keep:
            print(f"work directory kept: {top}", file=sys.stderr)
        else:
            shutil.rmtree(top, ignore_errors=True)
    print(f"{checks.passed} passed, {checks.failed} failed", flush=True)
    return 1 if checks.failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
