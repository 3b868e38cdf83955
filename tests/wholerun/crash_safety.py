#!/usr/bin/env python3
"""The real server killed with SIGKILL in the middle of Auto passes, then run again to the end.

  crash_safety.py SOURCE_DIR BUILD_DIR [--long]   (--long: more kill points)

Each case: generated invoices in the input folder, one pass killed at an event chosen by step and
invoice count (or a full disk, or a stalling trust center), then passes until one ends with the
input folder and the work queue empty. Afterwards every invoice lies in exactly one folder, none
is lost, each sent one is in the archive, and the trust center's stored documents hold each
invoice exactly once.
"""

import argparse
import os
import resource
import shutil
import sys
import tempfile

parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
parser.add_argument("source_dir", metavar="SOURCE_DIR")
parser.add_argument("build_dir", metavar="BUILD_DIR")
parser.add_argument("--long", action="store_true", help="more kill points")
ARGS = parser.parse_args()
SOURCE, BUILD = ARGS.source_dir, ARGS.build_dir
sys.path.insert(0, os.path.join(SOURCE, "tools", "wholerun"))
import harness  # noqa: E402
from checks import check, drop_proxy_variables, outcome  # noqa: E402

R, C, A, S = (harness.ORIGINS[name] for name in ("reader", "checker", "anonymizer", "sender"))
FILE_DONE = 2  # the event of one file handled by a step

# (label, invoices, kill points: [(origin, code, count)] one per killed pass)
SHORT = [
    ("reader after 3, sender after 5", 12, [(R, FILE_DONE, 3), (S, FILE_DONE, 5)]),
    ("checker after 6, anonymizer after 2, sender after 1", 12,
     [(C, FILE_DONE, 6), (A, FILE_DONE, 2), (S, FILE_DONE, 1)]),
]
LONG = SHORT + [
    ("each step at its first file", 10, [(R, FILE_DONE, 1), (C, FILE_DONE, 1), (A, FILE_DONE, 1), (S, FILE_DONE, 1)]),
    ("sender twice, late", 20, [(S, FILE_DONE, 18), (S, FILE_DONE, 1)]),
    ("step starts", 8, [(R, 0, 2), (C, 0, 1), (A, 0, 1), (S, 0, 1)]),
]



def finish_and_check(inst, label, passes=4):
    """Passes without a kill until the queue is empty; then where each invoice is, and what was received.

    An invoice whose upload a kill cut off may or may not have reached the trust center; the next
    pass must hold it back in the error folder, reported as a failed transmission, never send it
    again. Every other invoice is received exactly once."""
    for _ in range(passes):
        ended, _, _ = inst.run_pass()
        check(ended, "%s: a pass after the kills did not end" % label)
        if not inst.wait_servers_gone(60):
            check(False, "%s: the server did not end after its client" % label)
        queued = [p for p in sum(inst.locations().values(), []) if not p.startswith(("work/archive", "work/err"))]
        if not queued:
            break
    held = set(e[5] for e in inst.history if e[3] == S and e[4] == 17)
    where = inst.locations()
    received = inst.received()
    for invoice in inst.invoices:
        places = where[invoice]
        times = received.get(invoice, 0)
        check(len(places) == 1, "%s: %s is in %d places: %s" % (label, invoice, len(places), places))
        if not places:
            continue
        if places[0].startswith("work/archive"):
            check(times == 1, "%s: the trust center received the archived %s %d times" % (label, invoice, times))
        elif places[0].startswith("work/err") and invoice in held:
            # Held back as possibly sent: received at most once, never again.
            check(times <= 1, "%s: the trust center received the held %s %d times" % (label, invoice, times))
        else:
            check(False, "%s: %s left in %s (received %d times)" % (label, invoice, places[0], times))
    strangers = [name for name in received if name not in where]
    check(not strangers, "%s: the trust center stored unknown documents %s" % (label, strangers))
    leftovers = []
    for folder in (inst.input_dir(), inst.work_dir()):
        for base, _, names in os.walk(folder):
            leftovers += [os.path.join(base, n) for n in names if n.startswith(".zelvik-")]
    check(not leftovers, "%s: files of cut-off moves left behind: %s" % (label, leftovers))
    print("%s: %d invoices, %d archived, %d in err (%d held as possibly sent)" % (
        label, len(inst.invoices), sum(1 for p in where.values() if p and p[0].startswith("work/archive")),
        sum(1 for p in where.values() if p and p[0].startswith("work/err")), len(held)), flush=True)


def case_kills(label, count, kills):
    with tempfile.TemporaryDirectory(prefix="zelvik-crash-") as folder:
        inst = harness.Installation(folder, BUILD)
        try:
            inst.start()
            inst.add_invoices(count)
            for point in kills:
                ended, killed, _ = inst.run_pass(kill_at=point)
                print("%s: kill point %s: %s" % (label, point, "killed" if killed else "pass ended first"), flush=True)
                check(killed or ended, "%s: pass for kill point %s neither ended nor reached it (client status %s: %s)" % (
                    label, point, inst.last_status, inst.last_output[-5:]))
            finish_and_check(inst, label)
        finally:
            inst.stop()


def case_stall(label, count):
    """The trust center holds its answers to uploads far past the client's patience; then it recovers."""
    with tempfile.TemporaryDirectory(prefix="zelvik-crash-") as folder:
        inst = harness.Installation(folder, BUILD)
        try:
            inst.start()
            inst.add_invoices(count)
            inst.sim("/_sim/config", {"stall": {"zelvik.dropvault.write2": 600, "zelvik.dropvault.write": 600}})
            # Killed while its first upload hangs: nothing was stored for it.
            inst.run_pass(kill_at=(S, 3, 1))
            check(not inst.received(), "%s: stored while stalled: %s" % (label, inst.received()))
            inst.sim("/_sim/config", {"stall": {}})
            finish_and_check(inst, label)
        finally:
            inst.stop()


def case_write_limit(label, count):
    """From the anonymizer's start on, every write of the running server past 2000 bytes fails
    (a file size limit, which it takes like a full disk); the next server writes normally again."""
    with tempfile.TemporaryDirectory(prefix="zelvik-crash-") as folder:
        inst = harness.Installation(folder, BUILD)
        try:
            inst.start()
            inst.add_invoices(count)
            limited = []

            def on_event(event):
                if event[3] == A and event[4] == 0 and not limited:  # the anonymizer starts
                    for pid in inst.server_pids():
                        resource.prlimit(pid, resource.RLIMIT_FSIZE, (2000, 2000))
                        limited.append(pid)
            ended, _, events = inst.run_pass(timeout=120, on_event=on_event)
            check(limited and ended, "%s: the limited server did not end its pass (limit set on %s)" % (label, limited))
            check(any(e[3] == A and e[4] == 112 for e in events),
                  "%s: no write failure was reported: %s" % (label, [e[1:] for e in events if e[3] == A]))
            inst.wait_servers_gone(60)
            for invoice, places in inst.locations().items():
                check(len(places) == 1, "%s: %s is in %d places after the failed writes: %s" % (
                    label, invoice, len(places), places))
            finish_and_check(inst, label)
        finally:
            inst.stop()


def main():
    long_form = ARGS.long
    drop_proxy_variables()
    for label, count, kills in (LONG if long_form else SHORT):
        case_kills(label, count, kills)
    case_stall("stalling trust center", 6)
    case_write_limit("writes failing past a file size limit", 6)
    return outcome()


if __name__ == "__main__":
    sys.exit(main())
