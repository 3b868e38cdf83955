#!/usr/bin/env python3
"""Whole Auto runs of the real server against the simulators on loopback, through the scripting client.

  bench/auto_run.py BUILD_DIR [N ...]

For each N: N generated invoices (unique, valid against the fixture schemas; a few hundred bytes
each, as those schemas hold no service lines), one Auto pass, then invoices per second for each
step (from its first to its last file event) and for the whole pass (Auto to the send step's end),
and the server's peak RSS (VmHWM, read while it runs).
"""

import os
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools", "wholerun"))
import harness  # noqa: E402

STEPS = ("reader", "checker", "anonymizer", "sender")


def peak_rss_kb(inst, stop, peak):
    while not stop.is_set():
        for pid in inst.server_pids():
            try:
                for line in open("/proc/%d/status" % pid):
                    if line.startswith("VmHWM:"):
                        peak[0] = max(peak[0], int(line.split()[1]))
            except OSError:
                pass
        time.sleep(0.05)


def run(build, count):
    with tempfile.TemporaryDirectory(prefix="zelvik-bench-") as folder:
        inst = harness.Installation(folder, build)
        try:
            inst.start()
            inst.add_invoices(count)
            stop, peak = threading.Event(), [0]
            watcher = threading.Thread(target=peak_rss_kb, args=(inst, stop, peak))
            watcher.start()
            started = time.monotonic()
            ended, _, events = inst.run_pass(timeout=3600)
            stop.set()
            watcher.join()
            total = (events[-1][0] - started) if events else 0
            print("N=%d ended=%s whole pass %.2f s: %.1f invoices/s, server peak RSS %.1f MB" % (
                count, ended, total, count / total if total else 0, peak[0] / 1024.0))
            for step in STEPS:
                times = [e[0] for e in events if e[3] == harness.ORIGINS[step] and e[4] == 2]
                if len(times) > 1:
                    span = times[-1] - times[0]
                    print("  %-10s %5d files in %.2f s: %.1f invoices/s" % (
                        step, len(times), span, (len(times) - 1) / span if span else 0))
            archived = sum(1 for places in inst.locations().values() if places and places[0].startswith("work/archive"))
            print("  archived %d of %d, trust center stored %d" % (archived, count, sum(inst.received().values())))
        finally:
            inst.stop()


def main():
    build = sys.argv[1]
    for count in [int(arg) for arg in sys.argv[2:]] or [100, 1000]:
        run(build, count)


if __name__ == "__main__":
    main()
