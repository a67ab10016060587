# SPDX-License-Identifier: MIT
"""The reference extension (extension/) end to end, in the same browsers, host and stand-in as
run.py's own checks: a real page starts a real download, and the runner judges what reached
the local server, what the host queued and what the browser kept.

Each row of ROWS names the extension's settings and the world the download meets (the server
up or down, a nesk: handler registered or not, the host's manifest there or not). The
extension's copy gets a driver (reference/checks.js) that runs the rows in order; the pages and
files come from a small site served here, which also sets an HttpOnly cookie.
"""

import http.server
import json
import os
import shutil
import subprocess
import threading
import time
import urllib.parse
from pathlib import Path

import run as base

ROOT = Path(__file__).resolve().parent.parent
EXTENSION = ROOT / "extension"
DRIVER = Path(__file__).resolve().parent / "reference" / "checks.js"
FIREFOX_ID = "bridge-extension@nesk.app"
FILE_BYTES = 256 * 1024

UP = {"server": "up", "handler": True, "host": True}
ROWS = [
    {"name": "captured", "world": UP},
    # A link with "download": Chromium decides it as any other; Firefox 153 too holds its load
    # in the blocking webRequest listener (its onCreated net is not what takes it).
    {"name": "download-attribute", "attribute": True, "world": UP},
    {"name": "queued", "world": {**UP, "server": "down"}},
    {"name": "no-handler", "world": {**UP, "server": "down", "handler": False}},
    {"name": "policy-browser", "settings": {"whenNotRunning": "browser"},
     "world": {**UP, "server": "down", "handler": False}},
    {"name": "host-missing", "world": {**UP, "host": False}},
    {"name": "bypass", "bypass": True, "world": UP},
    {"name": "site-excluded", "settings": {"excludedSites": ["127.0.0.1"]}, "world": UP},
    # A container tab's cookies live in the container's own store, not the default one: the
    # download must carry them all the same.
    {"name": "container", "attribute": True, "container": "firefox-container-1", "world": UP,
     "browsers": ["firefox"]},
]


def rows_for(browser):
    return [row for row in ROWS if browser in row.get("browsers", ("chromium", "firefox"))]


def file_name(name):
    return f"{name}-ä.bin"


PAGE = """<!doctype html><meta charset="utf-8"><title>{name}</title>
<a id="link" href="/file/{name}" {attribute}>download</a>
<script>
addEventListener('load', () => setTimeout(() => {{
  const link = document.getElementById('link');
  if ({stamp}) link.href = link.href + '?t=' + Date.now();  // the click's time, for the bench
  link.dispatchEvent(new MouseEvent('click', {{bubbles: true, cancelable: true,
      view: window, altKey: {alt}}}));
}}, {wait}));
</script>"""


LINKS_PAGE = """<!doctype html><meta charset="utf-8"><title>links</title>
<a href="/file/batch-1">one</a> <a href="/file/batch-2">two</a> <a href="/elsewhere">other</a>
<video src="/media/clip.mp4"></video>
<script>fetch('/media/live.m3u8');</script>"""


class Site:
    """Pages that start downloads, and the files; it notes what each file request carried."""

    def __init__(self):
        self.file_requests = {}
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                parsed = urllib.parse.urlsplit(self.path)
                kind, _, name = parsed.path.strip("/").partition("/")
                if kind == "page":
                    query = urllib.parse.parse_qs(parsed.query)
                    alt = "true" if query.get("bypass") == ["1"] else "false"
                    wait = int(query.get("wait", ["300"])[0])
                    stamp = "true" if query.get("stamp") == ["1"] else "false"
                    attribute = "download" if query.get("attribute") == ["1"] else ""
                    body = PAGE.format(name=name, alt=alt, wait=wait, stamp=stamp,
                                       attribute=attribute).encode()
                    self.send_response(200)
                    self.send_header("Content-Type", "text/html; charset=utf-8")
                    self.send_header("Set-Cookie", f"session={name}-secret; Path=/; HttpOnly")
                elif kind == "links":
                    body = LINKS_PAGE.encode()
                    self.send_response(200)
                    self.send_header("Content-Type", "text/html; charset=utf-8")
                    self.send_header("Set-Cookie", f"session={name}-secret; Path=/; HttpOnly")
                elif kind == "menu":
                    body = (f'<!doctype html><a href="/file/{name}" style="display:block;'
                            'position:fixed;inset:0;font-size:40px">download</a>').encode()
                    self.send_response(200)
                    self.send_header("Content-Type", "text/html; charset=utf-8")
                    self.send_header("Set-Cookie", f"session={name}-secret; Path=/; HttpOnly")
                elif kind == "media":
                    body = b"#EXTM3U\n" if name.endswith(".m3u8") else b"\0" * 1024
                    self.send_response(200)
                    self.send_header("Content-Type", "application/vnd.apple.mpegurl"
                                     if name.endswith(".m3u8") else "video/mp4")
                elif kind == "file":
                    outer.file_requests.setdefault(name, []).append(dict(self.headers.items()))
                    body = b"\0" * FILE_BYTES
                    quoted = urllib.parse.quote(file_name(name))
                    self.send_response(200)
                    self.send_header("Content-Type", "application/octet-stream")
                    self.send_header("Content-Disposition",
                                     f"attachment; filename=\"{name}.bin\"; filename*=UTF-8''{quoted}")
                else:
                    body = b""
                    self.send_response(404)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class World(base.ReportServer):
    """The runner's side: reports, and the world each row asks for."""

    def __init__(self, front, run):
        self.run = run
        self.hidden = {}
        super().__init__(front)

    def take(self, path, body):
        if path == "/world":
            self.arrange(body)
        else:
            super().take(path, body)

    def arrange(self, world):
        (self.front.up if world.get("server") == "up" else self.front.down)()
        self.toggle(self.run.data / "applications", world.get("handler", True))
        self.toggle(self.run.manifest_folder(self.run.browser), world.get("host", True))

    def toggle(self, folder, present):
        """Moves a folder's files aside (a handler or host manifest gone) or back."""
        aside = folder.with_name(folder.name + ".aside")
        source, target = (aside, folder) if present else (folder, aside)
        if source.is_dir():
            target.mkdir(parents=True, exist_ok=True)
            for entry in source.iterdir():
                entry.rename(target / entry.name)


class ReferenceRun(base.Run):
    firefox_id = FIREFOX_ID
    driver = DRIVER  # the module added to the extension's copy

    def __init__(self, *args, site, **kwargs):
        super().__init__(*args, **kwargs)
        self.site = site
        self.downloads = self.home / "Downloads"
        self.downloads.mkdir()
        self.firefox_prefs = {
            "browser.download.dir": str(self.downloads),
            "browser.download.folderList": 2,
            "browser.download.useDownloadDir": True,
            "browser.download.always_ask_before_handling_new_types": False,
            "browser.download.alwaysOpenPanel": False,
            "privacy.userContext.enabled": True,  # containers, for the container row
        }

    def extension_files(self, target, config):
        shutil.copytree(EXTENSION, target)
        shutil.copy(self.driver, target / "e2e_checks.js")
        (target / "e2e_config.js").write_text(
            "export const CONFIG = " + json.dumps(config, ensure_ascii=False) + ";\n")
        with open(target / "background.js", "a") as background:
            background.write("import './e2e_checks.js';\n")

    def saved(self, name):
        return (self.downloads / file_name(name)).is_file()


def row_problem(run, report, exchanges, pending, name, expect):
    outcome = report.reports.get(name)
    if outcome is None:
        return "the extension reported nothing"
    if "error" in outcome:
        return f"the driver failed: {outcome['error']}"
    decided = outcome.get("decided") or {}
    if expect.get("outcome") and (decided.get("outcome"), decided.get("reason")) != expect["outcome"]:
        return (f"decided {json.dumps(decided, ensure_ascii=False)}, expected {expect['outcome']}"
                f"; the browser's list {json.dumps(outcome.get('copies'), ensure_ascii=False)}")
    url = f"{run.site.url}/file/{name}"
    sent = [e for e in exchanges if e["path"] == "/download" and isinstance(e["body"], dict)
            and e["body"].get("url") == url]
    if len(sent) != expect.get("sent", 0):
        return f"the local server got {len(sent)} downloads of {url}, expected {expect.get('sent', 0)}"
    copies = outcome.get("copies", [])
    if expect["browser_keeps"]:
        if len(copies) != 1 or copies[0].get("state") != "complete" or not run.saved(name):
            return (f"the browser should have saved {file_name(name)} once: its list "
                    f"{json.dumps(copies, ensure_ascii=False)}, on disk {run.saved(name)}")
    elif copies or run.saved(name):
        return (f"the browser kept a copy: its list {json.dumps(copies, ensure_ascii=False)}, "
                f"on disk {run.saved(name)}")
    shown = outcome.get("shown") or {}
    if shown.get("title") != name:
        return f"the tab shows {json.dumps(shown, ensure_ascii=False)}, not the page clicked on"
    queued = [record for record in pending if record.get("url") == url]
    if len(queued) != expect.get("queued", 0):
        return f"{len(queued)} pending records for {url}, expected {expect.get('queued', 0)}"
    return expect.get("more", lambda *_: None)(run, report, sent)


def request_problem(run, report, sent):
    """The captured download carries what the browser would have sent."""
    body = sent[0]["body"]
    page = f"{run.site.url}/page/captured"
    agent = report.reports.get("setup", {}).get("userAgent")
    wanted = {"filename": file_name("captured"), "referer": page, "userAgent": agent,
              "mimeType": "application/octet-stream"}
    wrong = {k: body.get(k) for k, v in wanted.items() if body.get(k) != v}
    if wrong:
        return f"the download carried {json.dumps(wrong, ensure_ascii=False)}; expected {wanted}"
    if "session=captured-secret" not in (body.get("cookies") or ""):
        return f"the HttpOnly cookie is missing: cookies {body.get('cookies')!r}"
    return None


def container_problem(run, report, sent):
    cookies = sent[0]["body"].get("cookies") or ""
    if "session=container-secret" not in cookies:
        return f"the container's cookie is missing: cookies {cookies!r}"
    return None


EXPECTATIONS = {
    "captured": {"outcome": ("added", "added"), "sent": 1, "browser_keeps": False,
                 "more": request_problem},
    "download-attribute": {"outcome": ("added", "added"), "sent": 1, "browser_keeps": False},
    # With the server down the front refuses the connection and records nothing: the pending
    # record is what shows the host had it.
    "queued": {"outcome": ("queued", "queued"), "browser_keeps": False, "queued": 1},
    # Without a handler the extension asks first: a record left in the pending list would be
    # fetched again by Nesk once it runs, after the browser saved the file.
    "no-handler": {"outcome": ("browser", "not-running"), "browser_keeps": True},
    "policy-browser": {"outcome": ("browser", "not-running"), "browser_keeps": True},
    "host-missing": {"outcome": ("error", "host-missing"), "browser_keeps": True},
    "bypass": {"outcome": ("browser", "bypass"), "browser_keeps": True},
    "site-excluded": {"outcome": ("browser", "site"), "browser_keeps": True},
    "container": {"outcome": ("added", "added"), "sent": 1, "browser_keeps": False,
                  "more": container_problem},
}

TITLES = {
    "captured": "captured download reaches the server with url, file name, referer, cookies, "
                "user agent; the browser's copy is gone",
    "download-attribute": "a link with the download attribute: captured, the browser's copy gone",
    "queued": "server down, handler registered: queued, the browser's copy is gone",
    "no-handler": "server down, no nesk: handler: the browser keeps the file, nothing queued",
    "policy-browser": "policy \"browser\", Nesk not running: the browser keeps the file, nothing "
                      "queued",
    "host-missing": "host missing: the browser keeps the file",
    "bypass": "bypass key held: the browser keeps the file, nothing sent",
    "site-excluded": "site excluded: the browser keeps the file, nothing sent",
    "container": "a download in a container tab carries the container's cookie",
}


def menus_problem(report, exchanges, site):
    """Link, batch, grab and stream from the menu handlers, each to its route with the page's
    referer and cookies; the stream list cleared when the tab moved on."""
    outcome = report.reports.get("menus")
    if outcome is None:
        return "the extension reported nothing"
    if "error" in outcome:
        return f"the driver failed: {outcome['error']}"
    page = f"{site.url}/links/menu"
    by_path = {}
    for exchange in exchanges:
        by_path.setdefault(exchange["path"], []).append(exchange["body"])
    link = [b for b in by_path.get("/download", []) if b.get("url") == f"{site.url}/file/menu-link"]
    if len(link) != 1 or link[0].get("referer") != page or \
            "session=menu-secret" not in (link[0].get("cookies") or ""):
        return f"the link's download: {json.dumps(link)}"
    if (outcome.get("link") or {}).get("accept") is not True:
        return f"the link was not taken: {json.dumps(outcome.get('link'))}"
    batch = by_path.get("/batch", [])
    wanted = [f"{site.url}/file/batch-1", f"{site.url}/file/batch-2"]
    if len(batch) != 1 or batch[0].get("urls") != wanted or batch[0].get("referer") != page:
        return f"the batch: {json.dumps(batch)}, expected urls {wanted}"
    grab = by_path.get("/grab", [])
    if len(grab) != 1 or grab[0].get("url") != page:
        return f"the grab: {json.dumps(grab)}"
    if outcome.get("ytdlpOffered") is not True:
        return "the yt-dlp item was not offered, though /ytdlp/check says installed"
    ytdlp = [b for b in by_path.get("/download", []) if b.get("ytdlp") is True]
    if len(ytdlp) != 1 or ytdlp[0].get("url") != page:
        return f"the yt-dlp download: {json.dumps(ytdlp)}"
    stream = by_path.get("/stream", [])
    if len(stream) != 1 or stream[0].get("url") != f"{site.url}/media/live.m3u8" \
            or stream[0].get("kind") != "hls" or stream[0].get("pageUrl") != page:
        return f"the stream: {json.dumps(stream)}; media found {json.dumps(outcome.get('media'))}"
    if len(by_path.get("/streams/clear", [])) != 1 or outcome.get("left"):
        return (f"clearStreams sent {len(by_path.get('/streams/clear', []))} times; "
                f"left in the list {json.dumps(outcome.get('left'))}")
    return None


IDLE_SECONDS = 75  # the page waits 40 s, the worker 30 of them idle; then the download


def idle_problem(report, exchanges, site, run):
    outcome = report.reports.get("idle")
    if outcome is None:
        return "the worker never started again (it did not stop, or the download did not wake it)"
    if "error" in outcome:
        return f"the driver failed: {outcome['error']}"
    decided = outcome.get("decided") or {}
    url = f"{site.url}/file/idle"
    sent = [e for e in exchanges if e["path"] == "/download" and (e["body"] or {}).get("url") == url]
    if decided.get("outcome") != "added" or len(sent) != 1:
        return f"decided {json.dumps(decided)}; {len(sent)} downloads of it reached the server"
    if outcome.get("copies") or run.saved("idle"):
        return f"the browser kept a copy: {json.dumps(outcome.get('copies'))}"
    return None


def pages_problem(report, run):
    outcome = report.reports.get("pages")
    if outcome is None:
        return "the extension reported nothing"
    titles = outcome.get("titles", {})
    for page, title in {"options/options.html": "Nesk: options",
                        "diagnostics/diagnostics.html": "Nesk: diagnostics",
                        "picker/picker.html?tab=0": "Nesk: links of the page"}.items():
        if titles.get(page) != title:
            return f"{page} has the title {titles.get(page)!r}, expected {title!r}"
    log = run.log.read_text(errors="replace")
    # An API error left unchecked is listed against the extension as well, with no source.
    errors = [line for line in log.splitlines()
              if ("Uncaught" in line or "JavaScript error" in line) and "-extension://" in line
              or "Unchecked runtime.lastError" in line]
    return f"errors in the log: {errors[:3]}" if errors else None


def state_problem(report, site, rows):
    state = report.reports.get("state")
    if state is None:
        return "the extension reported nothing"
    ping = (state.get("ping") or {}).get("reply") or {}
    info = (state.get("info") or {}).get("reply") or {}
    if ping.get("status") != "ok":
        return f"ping {json.dumps(state.get('ping'))}"
    if info.get("bridge") != "nesk-bridge" or (info.get("schemeHandler") or {}).get("registered") is not True:
        return f"bridgeInfo {json.dumps(state.get('info'))}"
    seen = {entry.get("url"): entry.get("outcome") for entry in state.get("history", [])}
    wanted = {f"{site.url}/file/{row['name']}": EXPECTATIONS[row["name"]]["outcome"][0] for row in rows}
    if {url: seen.get(url) for url in wanted} != wanted:
        return f"history {json.dumps(seen)}, expected {json.dumps(wanted)}"
    return None


def pending_records(run):
    group = run.data / run.settings["NESK_APP_GROUP_IDENTIFIER"]
    records = base.read_json(group / "pending_safari_downloads.json")
    return records if isinstance(records, list) else []


def run_reference_checks(browser, work, binary, settings, front, checks, timeout):
    label = f"{browser} reference extension"
    front.up()
    front.take_exchanges()
    site = Site()
    run = ReferenceRun(browser, work, binary, settings, site=site)
    world = World(front, run)
    # A build that carries the reference ids allows the extension with no option.
    built_in = FIREFOX_ID in settings.get("NESK_FIREFOX_EXTENSION_IDS", "")
    run.extension_id_option = not built_in
    try:
        env = run.environment(run.start_bus())
        # Both stop an idle background after 30 s: Chromium's worker, Firefox's event page.
        rows = rows_for(browser)
        config = {"runner": world.url, "site": site.url, "rows": rows, "idleRow": True}
        prepare = run.prepare_chromium if browser == "chromium" else run.prepare_firefox
        argv, install_problem = prepare(config, env)
        in_time = run.run_browser(argv, env, world, timeout + IDLE_SECONDS)
        exchanges = front.take_exchanges()
        pending = pending_records(run)
        how = "with no option" if built_in else "with --extension-id (this build has no ids)"
        results = [(f"host manifest written by nesk-bridge install {how}", install_problem)]
        setup = world.reports.get("setup", {})
        if browser == "firefox" and setup.get("granted") is False:
            results.append(("host permissions granted", "<all_urls> is not granted"))
        for row in rows:
            results.append((TITLES[row["name"]], row_problem(
                run, world, exchanges, pending, row["name"], EXPECTATIONS[row["name"]])))
        results.append(("menu items: a link, the page's links as a batch, grab, yt-dlp where "
                        "Nesk has it; a stream found "
                        "on the page sent, cleared on navigation", menus_problem(world, exchanges, site)))
        results.append(("the background, stopped after idle, woken by a download that it "
                        "still takes", idle_problem(world, exchanges, site, run)))
        results.append(("popup, options, diagnostics and picker pages open without an error; "
                        "the extension logs none",
                        pages_problem(world, run)))
        results.append(("the popup's state: Nesk answers, the host's report, each download's "
                        "outcome", state_problem(world, site, rows)))
        results += [
            ("checks finished within the time limit",
             None if in_time else f"the extension was not done in {timeout:g} s"),
            ("no host left running after the browser", base.judge_leftovers(run)),
        ]
        checks.report_all(label, results, run.log)
    finally:
        run.stop_all()
        world.close()
        site.close()


MENU_DRIVER = Path(__file__).resolve().parent / "reference" / "menu.js"


def start_xvfb(work):
    """A virtual display of its own; returns (process, DISPLAY) or (None, why not)."""
    if not (shutil.which("Xvfb") and shutil.which("xdotool")):
        return None, "Xvfb or xdotool is missing"
    read_end, write_end = os.pipe()
    process = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x768x24",
                                "-nolisten", "tcp"], pass_fds=(write_end,),
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    with os.fdopen(read_end) as reader:
        number = reader.readline().strip()
    if not number:
        base.stop(process, grace=5)
        return None, "Xvfb gave no display"
    return process, f":{number}"


def run_real_menu(work, binary, settings, front, checks, timeout):
    """Headed Chromium under Xvfb: a right click and the item's letter, as a user chooses it."""
    label = "chromium real menu (Xvfb)"
    xvfb, display = start_xvfb(work)
    if xvfb is None:
        checks.report(label, "a real context menu", f"not run: {display}")
        return
    front.up()
    front.take_exchanges()
    site = Site()
    run = ReferenceRun("chromium", work, binary, settings, site=site)
    run.driver = MENU_DRIVER
    run.extension_id_option = FIREFOX_ID not in settings.get("NESK_FIREFOX_EXTENSION_IDS", "")
    world = World(front, run)
    try:
        env = {**run.environment(run.start_bus()), "DISPLAY": display}
        argv, problem = run.prepare_chromium({"runner": world.url, "site": site.url}, env)
        argv = [arg for arg in argv if arg != "--headless=new"]
        argv[-1:-1] = ["--window-position=0,0", "--window-size=1024,768"]

        def choose():
            if base.wait_for(lambda: "menu-ready" in world.reports, timeout):
                xdotool = ["xdotool"]
                # The one item for a link is shown as it is; its first letter chooses it.
                subprocess.run(xdotool + ["mousemove", "500", "450", "click", "3"], env=env,
                               timeout=10, check=False)
                time.sleep(1)
                subprocess.run(xdotool + ["key", "d"], env=env, timeout=10, check=False)

        threading.Thread(target=choose, daemon=True).start()
        in_time = run.run_browser(argv, env, world, timeout)
        exchanges = front.take_exchanges()
        url = f"{site.url}/file/real-menu"
        sent = [e["body"] for e in exchanges if e["path"] == "/download" and (e["body"] or {}).get("url") == url]
        decided = (world.reports.get("real-menu") or {}).get("decided") or {}
        if problem:
            outcome = problem
        elif len(sent) != 1 or "session=real-menu-secret" not in (sent[0].get("cookies") or "") \
                or sent[0].get("referer") != f"{site.url}/menu/real-menu":
            outcome = f"the local server got {json.dumps(sent)}; the extension decided {json.dumps(decided)}"
        elif decided.get("accept") is not True or decided.get("via") != "menu":
            outcome = f"the extension decided {json.dumps(decided)}"
        else:
            outcome = None if in_time else "not done in time"
        checks.report(label, "right click, \"Download link with Nesk\": the link reaches the server "
                      "with the page's referer and cookie", outcome)
    finally:
        run.stop_all()
        world.close()
        site.close()
        base.stop(xvfb, grace=5)


# Where the extension's own packages put it, and the launcher that reads Chromium's folder:
# Debian's /usr/bin/chromium loads every folder under /usr/share/chromium/extensions/.
PACKAGED = {
    "chromium": Path("/usr/share/chromium/extensions/nesk-bridge"),
    "firefox": Path("/usr/share/mozilla/extensions/{ec8030f7-c20a-464f-9b0e-13a3a9e97384}")
               / FIREFOX_ID,
}
CHROMIUM_LAUNCHER = "/usr/bin/chromium"
# Firefox's own defaults for add-ons (signing, scopes) stay as they are: only the quiet ones.
ADD_ON_PREFS = ("xpinstall.signatures.required", "extensions.autoDisableScopes",
                "extensions.enabledScopes")


def reference_ids():
    """The reference extension's ids: its manifest's key, its gecko id."""
    manifest = json.loads((EXTENSION / "manifest.json").read_text())
    return {"chromium": base.chromium_extension_id(manifest), "firefox": FIREFOX_ID}


class Arrival:
    """Done a while after the local server has seen the download: what run_browser waits on.
    The while is the extension's time to cancel and erase the browser's own copy."""

    def __init__(self, front, url, settle=3):
        self.done = threading.Event()
        self.exchanges = []
        self._stop = threading.Event()

        def watch():
            seen_at = None
            while not self._stop.wait(0.1):
                self.exchanges += front.take_exchanges()
                if seen_at is None and any(e["path"] == "/download" and
                                           (e["body"] or {}).get("url") == url
                                           for e in self.exchanges):
                    seen_at = time.monotonic()
                if seen_at is not None and time.monotonic() - seen_at >= settle:
                    self.done.set()

        self._thread = threading.Thread(target=watch, daemon=True)
        self._thread.start()

    def close(self):
        self._stop.set()
        self._thread.join()


def packaged_argv(browser, run, page):
    """The browser as a user starts it, on a fresh profile: no extension named anywhere."""
    if browser == "chromium":
        argv = [CHROMIUM_LAUNCHER, "--headless=new", "--disable-gpu", "--no-first-run",
                "--disable-component-update", "--disable-sync",
                f"--user-data-dir={run.chromium_profile}", "--enable-logging=stderr", "--v=0"]
        if os.geteuid() == 0:
            argv.append("--no-sandbox")
        return argv + [page]
    profile = run.work / "profile"
    profile.mkdir()
    prefs = {name: value for name, value in base.FIREFOX_PREFS.items() if name not in ADD_ON_PREFS}
    (profile / "user.js").write_text("".join(
        f"user_pref({json.dumps(name)}, {json.dumps(value)});\n"
        for name, value in {**prefs, **run.firefox_prefs}.items()))
    return [shutil.which(base.FIREFOX) or base.FIREFOX, "--headless", "--no-remote",
            "--profile", str(profile), page]


def run_packaged_checks(browser, work, binary, settings, front, checks, timeout):
    """The extension's and the host's packages, installed: the browser finds the extension in
    its system folder and the host through its system manifest, and a download a page starts
    reaches the local server with nothing set up by hand."""
    label = f"{browser} packaged extension"
    folder = PACKAGED[browser]
    if not (folder / "manifest.json").is_file():
        checks.report(label, "extension installed", f"{folder} holds no extension")
        return
    front.up()
    front.take_exchanges()
    site = Site()
    run = ReferenceRun(browser, work, binary, settings, site=site, registration=base.BY_SYSTEM)
    name = f"packaged-{browser}"
    url = f"{site.url}/file/{name}"
    page = f"{site.url}/page/{name}?wait=3000"
    arrival = Arrival(front, url)
    try:
        manifest_problem = run.system_host_problem(browser, reference_ids()[browser])
        env = run.environment(run.start_bus())
        in_time = run.run_browser(packaged_argv(browser, run, page), env, arrival, timeout)
        arrival.close()
        sent = [e["body"] for e in arrival.exchanges
                if e["path"] == "/download" and (e["body"] or {}).get("url") == url]
        if not in_time:
            taken = f"no download of {url} reached the local server in {timeout:g} s"
        elif len(sent) != 1 or sent[0].get("referer") != page:
            taken = f"the local server got {json.dumps(sent, ensure_ascii=False)}"
        else:
            taken = None
        leftovers = [entry.name for entry in run.downloads.iterdir()]
        results = [
            ("the host's system manifest allows the extension", manifest_problem),
            ("the extension, loaded from its system folder, takes a page's download to the "
             "installed host and the local server", taken),
            ("the browser kept no copy", f"left in Downloads: {leftovers}" if leftovers else None),
            ("no host left running after the browser", base.judge_leftovers(run)),
        ]
        checks.report_all(label, results, run.log)
    finally:
        arrival.close()
        run.stop_all()
        site.close()
