#!/usr/bin/env python3
"""The real server's uploads whose answer is lost, or that cannot have reached the trust center.

  lost_answers.py SOURCE_DIR BUILD_DIR

An upload that went out whole without a whole answer (the answer cut off, the HIN Client killed
while the trust center holds its answer) may have been stored: it goes to the error folder,
reported as a failed transmission, and the next pass does not send it again. An upload that cannot
have reached the trust center (a whole 502 answer, the HIN Client's proxy not listening) waits in
work/output and the next pass sends it. Either way the trust center stores each invoice once.
"""

import json
import argparse
import os
import signal
import sys
import tempfile
import threading
import time
import urllib.request

parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
parser.add_argument("source_dir", metavar="SOURCE_DIR")
parser.add_argument("build_dir", metavar="BUILD_DIR")
ARGS = parser.parse_args()
SOURCE, BUILD = ARGS.source_dir, ARGS.build_dir
sys.path.insert(0, os.path.join(SOURCE, "tools", "wholerun"))
import harness  # noqa: E402
from checks import check, drop_proxy_variables, outcome  # noqa: E402

S = harness.ORIGINS["sender"]
FAILED_TRANSMISSION = 17
UPLOADS = ("zelvik.dropvault.write2", "zelvik.dropvault.write")
INVOICES = 4


def on_uploads(value):
    return {method: value for method in UPLOADS}


def hin_sim(inst, body):
    """A knob of the HIN Client simulator that the server started."""
    port = open(os.path.join(inst.folder, "hin", "port")).read().strip()
    request = urllib.request.Request("http://127.0.0.1:%s/_sim/config" % port, data=json.dumps(body).encode())
    with urllib.request.urlopen(request, timeout=30) as answer:
        return answer.read()


def upload_calls(inst):
    return [call for call in json.loads(inst.sim("/_sim/calls")) if call["method"] in UPLOADS]


def when_uploading(inst, action):
    """Runs action once the trust center has received one more upload (and holds its answer)."""
    before = len(upload_calls(inst))

    def watch():
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            if len(upload_calls(inst)) > before:
                action()
                return
            time.sleep(0.05)
    thread = threading.Thread(target=watch, daemon=True)
    thread.start()
    return thread


def one_pass(inst, label):
    ended, _, events = inst.run_pass()
    check(ended, "%s: a pass did not end (client status %s: %s)" % (label, inst.last_status, inst.last_output[-5:]))
    check(inst.wait_servers_gone(60), "%s: the server did not end after its client" % label)
    return events


def held_back(events):
    """The files reported as failed transmissions."""
    return set(e[5] for e in events if e[3] == S and e[2] == harness.MC_MODULE and e[4] == FAILED_TRANSMISSION)


def folder_of(inst, invoice):
    places = inst.locations()[invoice]
    check(len(places) == 1, "%s is in %d places: %s" % (invoice, len(places), places))
    return places[0].split("/")[1] if places and places[0].startswith("work/") else (places[0] if places else None)


def check_end(inst, label, expected):
    """Each invoice in its folder (expected: {invoice: "archive" or "err"}), stored once, nothing
    left under a hidden name."""
    received = inst.received()
    for invoice in inst.invoices:
        where = folder_of(inst, invoice)
        check(where == expected[invoice], "%s: %s is in %s, not in %s" % (label, invoice, where, expected[invoice]))
        check(received.get(invoice, 0) == 1, "%s: the trust center stored %s %d times" % (
            label, invoice, received.get(invoice, 0)))
    leftovers = []
    for folder in (inst.input_dir(), inst.work_dir()):
        for base, _, names in os.walk(folder):
            leftovers += [os.path.join(base, n) for n in names if n.startswith(".zelvik-")]
    check(not leftovers, "%s: hidden files left behind: %s" % (label, leftovers))


def summary(inst):
    """Where the invoices ended and how often the trust center stored them."""
    received = inst.received()
    return ", ".join("%s in %s, stored %d" % (invoice, folder_of(inst, invoice), received.get(invoice, 0))
                     for invoice in inst.invoices)


def installation(folder):
    inst = harness.Installation(folder, BUILD)
    inst.start()
    inst.add_invoices(INVOICES)
    return inst


CUT_OFF = [
    ("the answer cut off", {"short": on_uploads(True)}, {"short": {}}),
    ("half the answer, then the connection closed", {"short": on_uploads(True), "no_length": on_uploads(True)},
     {"short": {}, "no_length": {}}),
]


def case_cut_off(label, knobs, cleared):
    """Every upload of the pass is stored and its answer cut off; then an ordinary pass."""
    with tempfile.TemporaryDirectory(prefix="zelvik-lost-") as folder:
        inst = installation(folder)
        try:
            inst.sim("/_sim/config", knobs)
            events = one_pass(inst, label)
            check(held_back(events) == set(inst.invoices), "%s: reported as failed transmissions: %s" % (
                label, sorted(held_back(events))))
            inst.sim("/_sim/config", cleared)
            one_pass(inst, label)
            check(not upload_calls(inst)[INVOICES:], "%s: uploaded again: %d uploads" % (label, len(upload_calls(inst))))
            check_end(inst, label, {invoice: "err" for invoice in inst.invoices})
            print("%s: %s" % (label, summary(inst)), flush=True)
        finally:
            inst.stop()


def case_not_reached(label):
    """A whole 502 answer to every upload; then the HIN Client's proxy stops listening while the
    first upload of the next pass waits for its answer; then an ordinary pass."""
    with tempfile.TemporaryDirectory(prefix="zelvik-lost-") as folder:
        inst = installation(folder)
        try:
            inst.sim("/_sim/config", {"status": on_uploads([502, "bad gateway"])})
            events = one_pass(inst, label + ", 502")
            check(not inst.received(), "%s: stored despite the 502: %s" % (label, inst.received()))
            check(all(folder_of(inst, invoice) == "output" for invoice in inst.invoices),
                  "%s: not all waiting after the 502: %s" % (label, inst.locations()))
            check(held_back(events) == set(inst.invoices), "%s: not reported: %s" % (label, sorted(held_back(events))))

            inst.sim("/_sim/config", {"status": {}, "stall": on_uploads(2)})
            watcher = when_uploading(inst, lambda: hin_sim(inst, {"proxy_listening": False}))
            one_pass(inst, label + ", proxy not listening")
            watcher.join()
            waiting = [invoice for invoice in inst.invoices if folder_of(inst, invoice) == "output"]
            check(len(inst.received()) == 1 and len(waiting) == INVOICES - 1,
                  "%s: with the proxy closed after the first upload: stored %s, waiting %s" % (
                      label, inst.received(), waiting))

            hin_sim(inst, {"proxy_listening": True})
            inst.sim("/_sim/config", {"stall": {}})
            one_pass(inst, label)
            check_end(inst, label, {invoice: "archive" for invoice in inst.invoices})
            print("%s: %s" % (label, summary(inst)), flush=True)
        finally:
            inst.stop()


def case_hin_client_killed(label):
    """The HIN Client is killed while the trust center holds the answer to the first upload (and
    then stores it); then an ordinary pass, which starts the HIN Client again."""
    with tempfile.TemporaryDirectory(prefix="zelvik-lost-") as folder:
        inst = installation(folder)
        try:
            inst.sim("/_sim/config", {"stall": on_uploads(3)})

            def kill():
                pid = int(open(os.path.join(inst.folder, "hin", "sim.pid")).read().strip())
                os.kill(pid, signal.SIGKILL)
            watcher = when_uploading(inst, kill)
            events = one_pass(inst, label)
            watcher.join()
            calls = upload_calls(inst)
            check(len(calls) == 1, "%s: uploads while the HIN Client was gone: %d" % (label, len(calls)))
            inst.sim("/_sim/config", {"stall": {}})
            deadline = time.monotonic() + 30
            while not inst.received() and time.monotonic() < deadline:  # it stores the held upload
                time.sleep(0.1)
            in_flight = [invoice for invoice in inst.invoices if inst.received().get(invoice)]
            check(len(in_flight) == 1, "%s: stored while the HIN Client was killed: %s" % (label, inst.received()))
            check(set(in_flight) <= held_back(events), "%s: the upload in flight %s not reported: %s" % (
                label, in_flight, sorted(held_back(events))))

            one_pass(inst, label)
            check_end(inst, label, {invoice: "err" if invoice in in_flight else "archive" for invoice in inst.invoices})
            print("%s: in flight %s; %s" % (label, in_flight, summary(inst)), flush=True)
        finally:
            inst.stop()


def main():
    drop_proxy_variables()
    for label, knobs, cleared in CUT_OFF:
        case_cut_off(label, knobs, cleared)
    case_not_reached("a whole 502 answer and a proxy that does not listen")
    case_hin_client_killed("the HIN Client killed during an upload")
    return outcome()


if __name__ == "__main__":
    sys.exit(main())
