# SPDX-License-Identifier: MIT
"""Click to decision in headless Chromium: how long after a click on a download link the
download is decided, by the browser alone (its downloads.onCreated) and by the reference
extension with the host (the host has answered), with the port open and with one-shot
messages, alternated sample by sample in one run, against the stand-in server. The goal: with
the port open, the decision adds at most 10 ms to the browser's own.

Usage: python3 bench/browser/decision.py [--samples N] [--bridge PATH]
(bench/browser/run.sh --decision runs it in a private network namespace, where 127.0.0.1:6543
is free for the stand-in.)
"""

import argparse
import json
import os
import statistics
import sys
import tempfile
import shutil
from pathlib import Path

sys.dont_write_bytecode = True
ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "e2e"))
import reference  # noqa: E402
import run as e2e  # noqa: E402

GOAL_MS = 10.0


def start_standin(top):
    """The stand-in itself on 127.0.0.1:6543: one HTTP hop, as the application would be."""
    log = top / "standin.log"
    with open(log, "w") as output:
        process = e2e.subprocess.Popen([sys.executable, str(e2e.STANDIN), "--port", "6543"],
                                       stdin=e2e.subprocess.DEVNULL, stdout=output,
                                       stderr=e2e.subprocess.STDOUT)
    if not e2e.wait_for(lambda: "listening on" in log.read_text(), 10):
        e2e.stop(process, grace=5)
        raise SystemExit(f"the stand-in did not come up on 127.0.0.1:6543: {log.read_text()}")
    return process


def measure(binary, samples, top):
    standin = start_standin(top)
    site = reference.Site()
    try:
        run = reference.ReferenceRun("chromium", top / "chromium", binary, e2e.build_settings(binary),
                                     site=site)
        run.driver = Path(__file__).resolve().parent / "decision.js"
        world = reference.World(None, run)
        env = run.environment(run.start_bus())
        argv, problem = run.prepare_chromium({"runner": world.url, "site": site.url,
                                              "samples": samples}, env)
        if problem:
            raise SystemExit(problem)
        run.run_browser(argv, env, world, 60 + samples * 2)
        run.stop_all()
        world.close()
        return world.reports.get("bench", {}).get("samples", [])
    finally:
        site.close()
        e2e.stop(standin, grace=5)


def row(name, values):
    if not values:
        return f"| {name} | - | - | - |"
    values = sorted(values)
    p90 = values[min(len(values) - 1, int(len(values) * 0.9))]
    return f"| {name} | {statistics.median(values):.1f} ms | {p90:.1f} ms | {len(values)} |"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--samples", type=int, default=40, help="samples per mode (40)")
    parser.add_argument("--bridge", default=str(ROOT / "build" / "run" / "nesk-bridge"))
    args = parser.parse_args()
    top = Path(tempfile.mkdtemp(prefix="nesk-bench-decision-"))
    try:
        samples = measure(Path(args.bridge).resolve(), args.samples, top)
    finally:
        shutil.rmtree(top, ignore_errors=True)
    good = [s for s in samples[2:] if "error" not in s and s.get("outcome") == "added"]
    if not good:
        print(f"no usable samples: {json.dumps(samples[:4])}", file=sys.stderr)
        return 1
    by_mode = {mode: [s for s in good if s["mode"] == mode] for mode in ("port", "one-shot")}
    browser = [s["browser"] for s in good]
    print("| click to decision | median | p90 | samples |")
    print("| --- | --- | --- | --- |")
    print(row("browser alone (onCreated)", browser))
    print(row("extension + host, port open", [s["decision"] for s in by_mode["port"]]))
    print(row("extension + host, one-shot", [s["decision"] for s in by_mode["one-shot"]]))
    print(row("of which the host's answer, port open", [s["host"] for s in by_mode["port"]]))
    print(row("of which the host's answer, one-shot", [s["host"] for s in by_mode["one-shot"]]))
    added = [s["decision"] - s["browser"] for s in by_mode["port"]]
    print(row("added by the decision, port open", added))
    median_added = statistics.median(added) if added else float("inf")
    verdict = "meets" if median_added <= GOAL_MS else "misses"
    print(f"\nport open: the decision adds {median_added:.1f} ms (median) to the browser's own; "
          f"{verdict} the goal of {GOAL_MS:g} ms")
    return 0


if __name__ == "__main__":
    sys.exit(main())
