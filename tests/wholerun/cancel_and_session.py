#!/usr/bin/env python3
"""Cancel and the trust-center session through the real server and both simulators.

  cancel_and_session.py SOURCE_DIR BUILD_DIR [SEED]

- Cancels from a second client at random points of the check step (SEED, printed, picks them)
  fail no sound invoice; an uncancelled pass then sends each invoice once.
- After a Cancel the send step calls a trust center that hangs no more: the pass ends within
  the HIN Client proxy's silence limit of the Cancel, the call in flight is the last one, and the
  files wait (or the upload cut off is held back) for the next pass.
- A send step that cannot open its session counts the files it did not send, one message 3 each.
- A session the trust center no longer knows is replaced by single-file calls that keep it.
- Responses downloaded by passes a Cancel cuts off (one during a slow read, several at random
  points of a long download): each is stored once, with its bytes, and acknowledged once; after
  every pass the responses stored are the ones acknowledged, and none waits at the end.
- A session close the trust center refuses (a fault, a page that is no XML-RPC) fails no step: the
  summary counts the files sent and the one a proxy refused, and the next pass of the same server
  opens a new session before its first upload.

CANCEL_AND_SESSION_CASES=name,... (names as printed at each case's start) runs only those cases.
"""

import argparse
import base64
import collections
import contextlib
import json
import os
import random
import re
import subprocess
import sys
import tempfile
import threading
import time
import xmlrpc.client

parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
parser.add_argument("source_dir", metavar="SOURCE_DIR")
parser.add_argument("build_dir", metavar="BUILD_DIR")
parser.add_argument("seed", metavar="SEED", type=int, nargs="?", help="repeats the random choices of a run")
ARGS = parser.parse_args()
SOURCE, BUILD = ARGS.source_dir, ARGS.build_dir
SEED = ARGS.seed if ARGS.seed is not None else random.SystemRandom().randrange(1 << 30)
sys.path.insert(0, os.path.join(SOURCE, "tools", "wholerun"))
import harness  # noqa: E402
from checks import check, drop_proxy_variables, outcome  # noqa: E402

C, S, D = harness.ORIGINS["checker"], harness.ORIGINS["sender"], harness.ORIGINS["downloader"]
MC_MODULE = harness.MC_MODULE
ML_INFO, ML_WARNING, ML_ERROR = 1, 2, 3
RECEIVED = 2
STARTED, ENDED, NOT_PASSED, CANCELLED = 0, 1, 3, 5
INCOMPLETE, NO_RULE, FAILED_TRANSMISSION = 11, 26, 17
UPLOAD = "zelvik.dropvault.write2"
SESSION_NEW = "zelvik.session.new"
SESSION_CLOSE = "zelvik.session.close"
READ = "zelvik.replyvault.read"
# Calls of the send step's cleanup: responses, version, session close.
CLEANUP_CALLS = ("zelvik.replyvault.enum", "zelvik.replyvault.enum2", "zelvik.replyvault.read",
                 "zelvik.querynewversion2", "zelvik.session.close")
PASS_TIMEOUT = 120

# Cancels during the check step, over invoices of the benchmark's size: before each pass the
# files waiting for the step are topped up; the Cancel is called after a random one of the first.
CHECKED_AT_LEAST = 150
CANCEL_WITHIN = 30
CANCELLED_PASSES = 5
# A hanging trust center: the HIN Client's proxy gives up on an exchange silent this long.
RELAY_SILENCE = 6
# Room for a loaded machine and the sanitizers, below the limit that one more call would add.
MARGIN = 6
HUNG = 1000
FEW = 3


def calls(inst):
    return json.loads(inst.sim("/_sim/calls"))


def methods(call_list):
    return [call["method"] for call in call_list]


def is_module(event, origin, code):
    return event[2] == MC_MODULE and event[3] == origin and event[4] == code


def step_end_line(inst, origin=S):
    """The fields of the last end of the step in the session log."""
    ends = [f for f in inst.session_lines() if f[2] == str(MC_MODULE) and f[3] == str(origin) and f[4] == str(ENDED)]
    return ends[-1] if ends else None


def step_end_text(inst, origin=S):
    """The text of the last end of the step in the session log."""
    line = step_end_line(inst, origin)
    return line[6] if line else None


def summary_text(copied, faulty):
    return "Senden/Empfangen abgeschlossen: %d kopiert, %d fehlerhafte Rechnungsdateien" % (copied, faulty)


def per_file_failure(level, mclass, code, filename):
    """An error about a file, or a file not passed on."""
    return bool(filename) and (level >= ML_ERROR or (mclass == MC_MODULE and code in (NOT_PASSED, NO_RULE))) \
        or (mclass == MC_MODULE and code == INCOMPLETE)


def failures_in_events(events):
    return [e[1:] for e in events if per_file_failure(e[1], e[2], e[4], e[5])]


def failures_in_log(inst):
    return [f for f in inst.session_lines() if per_file_failure(int(f[1]), int(f[2]), int(f[4]), f[5])]


def where(invoice, found):
    """The folder below work/ (or "inputDir") of found (Installation.locations) that holds the
    invoice; checked to be exactly one."""
    paths = found[invoice]
    check(len(paths) == 1, "%s lies in %d places: %s" % (invoice, len(paths), paths))
    if not paths:
        return None
    return paths[0].split("/")[1] if paths[0].startswith("work/") else paths[0].split("/")[0]


def places(inst):
    found = inst.locations()
    return {invoice: where(invoice, found) for invoice in inst.invoices}


def check_sent_once(inst, label, invoices=None):
    received = inst.received()
    folders = places(inst)
    for invoice in invoices or inst.invoices:
        check(received.get(invoice, 0) == 1, "%s: the trust center stored %s %d times" % (
            label, invoice, received.get(invoice, 0)))
        check(folders[invoice] == "archive", "%s: %s lies in %s, not in the archive" % (
            label, invoice, folders[invoice]))


def check_end_within_a_limit(label, canceller, ended, events):
    """The pass's last event came within one proxy limit (and the margin) of the Cancel."""
    end = events[-1][0] if events else None
    if canceller.finish(label) and ended:
        waited = end - canceller.done_at
        print("%s: the pass ended %.1f s after the Cancel" % (label, waited), flush=True)
        check(waited <= RELAY_SILENCE + MARGIN, "%s: the pass ended %.1f s after the Cancel (limit %d s)" % (
            label, waited, RELAY_SILENCE))


class Canceller:
    """Calls Cancel through an object of its own in a second client, on a thread, once."""

    def __init__(self, inst):
        self.inst = inst
        self.thread = None
        self.status = None
        self.output = ""
        self.done_at = None
        self.calls_then = None  # the trust center's calls once the Cancel had returned

    def start(self, delay=0):
        if self.thread is None:
            self.thread = threading.Thread(target=self.run, args=(delay,), daemon=True)
            self.thread.start()

    def run(self, delay):
        time.sleep(delay)
        try:
            done = subprocess.run([self.inst.script, "--no-events", "zelvik", "call", "Cancel"], env=self.inst.env,
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
            self.status, self.output = done.returncode, done.stdout.decode("utf-8", "replace").strip()
        except (OSError, subprocess.TimeoutExpired) as error:
            self.output = str(error)
        self.done_at = time.monotonic()
        self.calls_then = calls(self.inst)

    def finish(self, label):
        """True when the Cancel was called and returned well."""
        if self.thread is None:
            check(False, "%s: the Cancel was never called" % label)
            return False
        self.thread.join(90)
        check(self.status == 0, "%s: the Cancel failed (%s): %s" % (label, self.status, self.output))
        return self.status == 0


@contextlib.contextmanager
def cancel_when(inst, canceller, seen):
    """While the block runs, starts the canceller once the trust center's calls pass seen."""
    stop = threading.Event()

    def watch():
        while not stop.wait(0.02):
            if seen(calls(inst)):
                canceller.start()
                return
    watcher = threading.Thread(target=watch, daemon=True)
    watcher.start()
    try:
        yield
    finally:
        stop.set()
        watcher.join()


@contextlib.contextmanager
def installation(count=FEW, **options):
    with tempfile.TemporaryDirectory(prefix="zelvik-cancel-") as folder:
        inst = harness.Installation(folder, BUILD, **options)
        try:
            inst.start()
            if options.get("bench_package"):
                inst.add_bench_invoices(count)
            else:
                inst.add_invoices(count)
            yield inst
        finally:
            inst.stop()


def finish_pass(inst, label, ended, events):
    check(ended, "%s: the pass did not end (client status %s; the last events %s)" % (
        label, inst.last_status, [e[1:] for e in events[-3:]]))
    check(inst.wait_servers_gone(60), "%s: the server did not end after its client" % label)


# ---- 1. Cancel during the check step


def case_cancel_during_check():
    label = "Cancel during the check step"
    rng = random.Random(SEED)
    with installation(0, bench_package=True) as inst:
        for number in range(1, CANCELLED_PASSES + 1):
            name = "%s, pass %d" % (label, number)
            # Enough files wait that the Cancel, a client's start later, still meets the step.
            waiting = len(os.listdir(os.path.join(inst.work_dir(), "input"))) if number > 1 else 0
            inst.add_bench_invoices(CHECKED_AT_LEAST - waiting, first=len(inst.invoices) + 1)
            at = rng.randint(1, CANCEL_WITHIN)
            print("%s: Cancel after %d of %d files checked (seed %d)" % (name, at, CHECKED_AT_LEAST, SEED),
                  flush=True)
            canceller = Canceller(inst)
            checked = []

            def on_event(event):
                if event[2] == MC_MODULE and event[3] == C and event[5]:
                    checked.append(event[5])
                    if len(checked) == at:
                        canceller.start()
            # The later steps start no more after the Cancel: the check step's end is the pass's.
            ended, _, events = inst.run_pass(timeout=PASS_TIMEOUT, on_event=on_event,
                                             stop_when=lambda e: is_module(e, C, ENDED))
            canceller.finish(name)
            finish_pass(inst, name, ended, events)
            came = [i for i, e in enumerate(events) if is_module(e, C, CANCELLED)]
            check(came, "%s: the check step reported no Cancel (%d files checked)" % (name, len(checked)))
            if came:
                print("%s: the Cancel came after %d files" % (
                    name, sum(1 for e in events[:came[0]] if e[3] == C and e[5])), flush=True)
            check(not failures_in_events(events), "%s: files failed: %s" % (name, failures_in_events(events)[:5]))
            held = sorted(invoice for invoice, folder in places(inst).items() if folder == "err")
            check(not held, "%s: in work/err: %s" % (name, held))

        ended, _, events = inst.run_pass(timeout=PASS_TIMEOUT)
        finish_pass(inst, label + ", the pass after", ended, events)
        check(not failures_in_events(events), "%s, the pass after: files failed: %s" % (
            label, failures_in_events(events)[:5]))
        check_sent_once(inst, label)
        check(not failures_in_log(inst), "%s: the session log holds failed files: %s" % (
            label, failures_in_log(inst)[:5]))


# ---- 2. A hanging trust center after a Cancel


def case_hung_from_send_start():
    """Every call of the send step hangs; Cancel 1 s after the send step started."""
    label = "a trust center hung from the send step's start"
    settings = ("withArchive=true", "zsrDownFilter=*")
    with installation(relay_silence=RELAY_SILENCE) as inst:
        # Set before the pass, the check step's only call exempted: no call of the send step
        # comes before the stall.
        inst.sim("/_sim/config", {"stall": {"*": HUNG, "zelvik.queryminversion": 0}})
        canceller = Canceller(inst)
        started = {}

        def on_event(event):
            if is_module(event, S, STARTED) and not started:
                started["calls"] = len(calls(inst))
                canceller.start(delay=1)
        ended, _, events = inst.run_pass(timeout=PASS_TIMEOUT, settings=settings, on_event=on_event)
        check_end_within_a_limit(label, canceller, ended, events)
        finish_pass(inst, label, ended, events)
        after = calls(inst)
        sent = methods(after[started.get("calls", 0):])
        check(canceller.calls_then is not None and len(after) == len(canceller.calls_then),
              "%s: calls after the Cancel: %s" % (label, methods(after[len(canceller.calls_then or []):])))
        # The session's opening was in flight; no cleanup call, no second opening follows.
        check(sent == [SESSION_NEW] and not set(sent) & set(CLEANUP_CALLS),
              "%s: the send step's calls: %s" % (label, sent))
        folders = places(inst)
        check(all(folder == "output" for folder in folders.values()), "%s: not all waiting in work/output: %s" % (
            label, folders))

        before = inst.received()
        inst.sim("/_sim/config", {"reset": True})
        check(inst.received() == before, "%s: the reset changed the stored documents" % label)
        ended, _, events = inst.run_pass(timeout=PASS_TIMEOUT, settings=settings)
        finish_pass(inst, label + ", the pass after", ended, events)
        check_sent_once(inst, label)
        check(step_end_text(inst) == summary_text(FEW, 0), "%s: the pass after ended with %r" % (
            label, step_end_text(inst)))


def upload_documents(call_list):
    """The invoice file named in the header of each upload."""
    names = []
    for call in call_list:
        if call["method"] != UPLOAD:
            continue
        text = base64.b64decode(call["params"][1]["$base64"]).decode("utf-8", "replace")
        match = re.search(r'<header [^>]*\bfile="([^"]+)"', text)
        names.append(match.group(1) if match else None)
    return names


def case_hung_upload():
    """The session opens; the first upload hangs, and every call after it would; Cancel as the
    upload arrives."""
    label = "a trust center hung in the first upload"
    settings = ("withArchive=true", "zsrDownFilter=*")
    with installation(relay_silence=RELAY_SILENCE) as inst:
        inst.sim("/_sim/config", {"stall": {"*": HUNG, SESSION_NEW: 0, "zelvik.queryminversion": 0}})
        canceller = Canceller(inst)
        with cancel_when(inst, canceller, lambda call_list: UPLOAD in methods(call_list)):
            ended, _, events = inst.run_pass(timeout=PASS_TIMEOUT, settings=settings)
        check_end_within_a_limit(label, canceller, ended, events)
        finish_pass(inst, label, ended, events)
        after = calls(inst)
        uploads = [i for i, call in enumerate(after) if call["method"] == UPLOAD]
        check(len(uploads) == 1 and uploads[0] == len(after) - 1, "%s: calls from the first upload on: %s" % (
            label, methods(after[uploads[0]:] if uploads else after)))
        cut_off = upload_documents(after)[:1]
        # Its request went out whole and no answer came: it may have arrived, so it is held back.
        reported = [e[5] for e in events if is_module(e, S, FAILED_TRANSMISSION)]
        check(reported == cut_off, "%s: reported as failed transmissions %s, uploaded %s" % (label, reported, cut_off))
        folders = places(inst)
        for invoice in inst.invoices:
            wanted = "err" if invoice in cut_off else "output"
            check(folders[invoice] == wanted, "%s: %s lies in %s, not in %s" % (
                label, invoice, folders[invoice], wanted))
        not_passed = [e[5] for e in events if is_module(e, S, NOT_PASSED)]
        check(not not_passed, "%s: files not reached reported as not copied: %s" % (label, not_passed))
        check(step_end_text(inst) == summary_text(0, 1), "%s: the send step ended with %r" % (
            label, step_end_text(inst)))

        inst.sim("/_sim/config", {"stall": {}})
        uploaded_before = len(upload_documents(calls(inst)))
        ended, _, events = inst.run_pass(timeout=PASS_TIMEOUT, settings=settings)
        finish_pass(inst, label + ", the pass after", ended, events)
        waiting = [invoice for invoice in inst.invoices if invoice not in cut_off]
        check_sent_once(inst, label + ", the pass after", waiting)
        again = upload_documents(calls(inst))[uploaded_before:]
        check(sorted(again) == sorted(waiting), "%s: the pass after uploaded %s" % (label, again))
        folders = places(inst)
        for invoice in cut_off:
            check(folders[invoice] == "err", "%s: the held-back %s left work/err" % (label, invoice))


# ---- 3. No session: the summary counts the files not sent

NO_SESSION = [
    ("session refused with HTTP 503", {"status": {SESSION_NEW: [503, "service unavailable"]}}, {"status": {}}),
    ("session refused with a fault", {"fault": {SESSION_NEW: [4, "service closed for maintenance"]}}, {"fault": {}}),
]


def case_no_session(label, knobs, cleared):
    with installation() as inst:
        inst.sim("/_sim/config", knobs)
        ended, _, events = inst.run_pass(timeout=PASS_TIMEOUT)
        finish_pass(inst, label, ended, events)
        check(step_end_text(inst) == summary_text(0, FEW), "%s: the send step ended with %r" % (
            label, step_end_text(inst)))
        not_passed = [e[5] for e in events if is_module(e, S, NOT_PASSED) and e[1] == ML_WARNING]
        check(sorted(not_passed) == sorted(inst.invoices), "%s: reported as not copied: %s" % (label, not_passed))
        folders = places(inst)
        check(all(folder == "output" for folder in folders.values()), "%s: not all waiting in work/output: %s" % (
            label, folders))
        check(not inst.received(), "%s: stored without a session: %s" % (label, inst.received()))

        inst.sim("/_sim/config", cleared)
        ended, _, events = inst.run_pass(timeout=PASS_TIMEOUT)
        finish_pass(inst, label + ", the pass after", ended, events)
        check(step_end_text(inst) == summary_text(FEW, 0), "%s: the pass after ended with %r" % (
            label, step_end_text(inst)))
        check_sent_once(inst, label)


# ---- 4. A session the trust center forgot


@contextlib.contextmanager
def held_server(inst, label):
    """A second client holds an object meanwhile, so that every pass meets the same server."""
    holder = subprocess.Popen([inst.script, "--no-events", "zelvik", "get", "zelvikVersion", "wait", "300000"],
                              env=inst.env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        check("Zelvik" in holder.stdout.readline().decode("utf-8", "replace"),
              "%s: the holder did not read the version" % label)
        yield
    finally:
        holder.kill()
        holder.wait()


def case_forgotten_session():
    label = "a session the trust center forgot"
    with installation() as inst:
        # All the single-file calls meet the same server.
        with held_server(inst, label):
            first, second, third = inst.invoices
            server = inst.server_pids()

            def one(invoice):
                ended, _, events = inst.run_pass(timeout=PASS_TIMEOUT, method="AutoOne", arguments=[invoice])
                check(ended, "%s: AutoOne %s did not end (status %s, %s)" % (
                    label, invoice, inst.last_status, inst.last_output[-3:]))
                return events

            one(first)
            check(inst.received().get(first) == 1, "%s: %s not stored: %s" % (label, first, inst.received()))
            inst.sim("/_sim/config", {"reset": True})
            events = one(second)
            check([e[5] for e in events if is_module(e, S, FAILED_TRANSMISSION)] == [second],
                  "%s: %s not reported as a failed transmission: %s" % (label, second, [e[1:] for e in events]))
            check(places(inst)[second] == "output", "%s: %s lies in %s, not in work/output" % (
                label, second, places(inst)[second]))
            one(third)
            check(inst.received().get(third) == 1, "%s: %s not stored after the forgotten session: %s" % (
                label, third, inst.received()))
            check(inst.server_pids() == server, "%s: the single-file calls met servers %s and %s" % (
                label, server, inst.server_pids()))
            after = calls(inst)
            # The upload that met the unknown session, then a new session, then the next upload.
            trail = [m for m in methods(after) if m in (SESSION_NEW, UPLOAD)]
            check(trail == [UPLOAD, SESSION_NEW, UPLOAD], "%s: session and upload calls after the reset: %s" % (
                label, trail))
            sessions = [call["params"][0] for call in after if call["method"] == UPLOAD]
            check(len(set(sessions)) == len(sessions), "%s: uploads with the same session: %s" % (label, sessions))

            ended, _, events = inst.run_pass(timeout=PASS_TIMEOUT)
            check(ended, "%s: the Auto pass did not end" % label)
        check(inst.wait_servers_gone(60), "%s: the server did not end" % label)
        check_sent_once(inst, label)


# ---- 5. Cancels during the response download

# Slow reads: the Cancel comes while one of a few responses is read.
SLOW_RESPONSES = 3
SLOW_READ = 1.0
# A long download without stalls, cut off at a random point (SEED) by each of a few passes.
MANY_RESPONSES = 150
DOWNLOAD_CANCELS = 4
CANCEL_AFTER_RECEIVED = 12
# The download's messages come as events too.
DOWNLOAD_SETTINGS = ("withArchive=true", "zsrDownFilter=*", "responseMessagesEnabled=true")


def response_texts(count):
    """{response name: text}: each its own, of several lines."""
    return {"Z654321_R-9%06d" % number: (
        '<?xml version="1.0" encoding="UTF-8"?>\n'
        '<response invoice="R-9%06d" status="accepted">\n'
        '  <note>Rechnung %d angenommen</note>\n'
        '</response>\n') % (number, number) for number in range(1, count + 1)}


def acknowledgements(call_list):
    """{response name: reads with the flag true}."""
    return collections.Counter(call["params"][2] for call in call_list
                               if call["method"] == READ and call["params"] and call["params"][3] is True)


def stored_responses(inst):
    """{file name: bytes} of work/responses."""
    folder = os.path.join(inst.work_dir(), "responses")
    if not os.path.isdir(folder):
        return {}
    found = {}
    for name in sorted(os.listdir(folder)):
        with open(os.path.join(folder, name), "rb") as handle:
            found[name] = handle.read()
    return found


def check_responses(inst, label, texts, every=False):
    """Each response lies in work/responses at most once (with every, exactly once), under its
    name and with its text in CR LF lines, exactly when the trust center saw it acknowledged, and
    then once. Returns the number of responses stored more than once."""
    files = stored_responses(inst)
    owner = {text.replace("\n", "\r\n").encode("utf-8"): name for name, text in texts.items()}
    holding = collections.defaultdict(list)
    for file_name, data in files.items():
        holding[owner.get(data)].append(file_name)
    check(None not in holding, "%s: files in work/responses that hold no response: %s" % (label, holding.get(None)))
    acks = acknowledgements(calls(inst))
    twice = {name: found for name, found in holding.items() if name and len(found) > 1}
    check(not twice, "%s: responses stored more than once: %s" % (label, sorted(twice.items())[:5]))
    for name in texts:
        found = holding.get(name, [])
        check(acks[name] == (1 if found else 0), "%s: %s lies in work/responses as %s, acknowledged %d times" % (
            label, name, found, acks[name]))
        check(found in ([], [name + ".xml"]), "%s: %s stored as %s" % (label, name, found))
        if every:
            check(found, "%s: %s was never stored" % (label, name))
    return len(twice)


def waiting_responses(inst):
    """The responses the trust center still offers, asked as a client would."""
    reader = xmlrpc.client.ServerProxy(inst.tc_url + "/replyvault/read")
    return reader.zelvik.replyvault.enum2("zelvik", "dorvan", "*")


def check_download_cut_off(label, events):
    """The download reported the Cancel, then its end, and the pass ended with the send step."""
    cancelled = [i for i, e in enumerate(events) if is_module(e, D, CANCELLED)]
    ends = [i for i, e in enumerate(events) if is_module(e, D, ENDED)]
    check(cancelled and ends and cancelled[0] < ends[-1], "%s: the download's Cancel and end: %s" % (
        label, [e[1:] for e in events if e[3] == D and e[4] != RECEIVED][-4:]))
    check(events and is_module(events[-1], S, ENDED), "%s: the pass did not end with the send step" % label)


def case_cancel_during_slow_read():
    label = "a Cancel while a response is read"
    rng = random.Random(SEED + 5)
    texts = response_texts(SLOW_RESPONSES)
    names = sorted(texts)
    # One with a response after it: the download stops either way before the last.
    target = names[rng.randrange(len(names) - 1)]
    with installation(1) as inst:
        inst.sim("/_sim/config", {"responses": texts, "stall": {READ: SLOW_READ}})
        canceller = Canceller(inst)

        def reading(call_list):
            return any(c["method"] == READ and c["params"][2:] == [target, False] for c in call_list)
        with cancel_when(inst, canceller, reading):
            ended, _, events = inst.run_pass(timeout=PASS_TIMEOUT, settings=DOWNLOAD_SETTINGS)
        canceller.finish(label)
        finish_pass(inst, label, ended, events)
        check_download_cut_off(label, events)
        then = canceller.calls_then or []
        reads = [c["params"][2:] for c in then if c["method"] == READ]
        print("%s: Cancel during the read of %s; the reads by then: %s" % (label, target, reads), flush=True)
        # Only the call in flight may end; an acknowledgement is the one call that may follow.
        later = [(c["method"], (c["params"] or [])[2:]) for c in calls(inst)[len(then):]]
        check(later in ([], [(READ, [reads[-1][0], True])] if reads else []), "%s: calls after the Cancel: %s" % (
            label, later))
        check_responses(inst, label, texts)
        check_sent_once(inst, label)

        inst.sim("/_sim/config", {"stall": {}})
        ended, _, events = inst.run_pass(timeout=PASS_TIMEOUT, settings=DOWNLOAD_SETTINGS)
        finish_pass(inst, label + ", the pass after", ended, events)
        print("%s: %d responses stored twice" % (label, check_responses(inst, label + ", the pass after", texts,
                                                                        every=True)), flush=True)
        check(waiting_responses(inst) == [], "%s: still waiting: %s" % (label, waiting_responses(inst)))


def case_cancels_during_long_download():
    label = "Cancels during a long download"
    rng = random.Random(SEED + 6)
    texts = response_texts(MANY_RESPONSES)
    with installation(0) as inst:
        inst.sim("/_sim/config", {"responses": texts})
        cut_off = 0
        for number in range(1, DOWNLOAD_CANCELS + 1):
            name = "%s, pass %d" % (label, number)
            at = rng.randint(1, CANCEL_AFTER_RECEIVED)
            canceller = Canceller(inst)
            received = []

            def on_event(event):
                if is_module(event, D, RECEIVED):
                    received.append(event[5])
                    if len(received) == at:
                        canceller.start()
            ended, _, events = inst.run_pass(timeout=PASS_TIMEOUT, settings=DOWNLOAD_SETTINGS, on_event=on_event)
            canceller.finish(name)
            finish_pass(inst, name, ended, events)
            stopped = any(is_module(e, D, CANCELLED) for e in events)
            if stopped:
                cut_off += 1
                check_download_cut_off(name, events)
            twice = check_responses(inst, name, texts)
            print("%s: Cancel after %d responses received, %s after %d; %d stored twice (seed %d)" % (
                name, at, "the download stopped" if stopped else "the download was not stopped",
                len(received), twice, SEED), flush=True)
        check(cut_off, "%s: no Cancel met the download" % label)

        ended, _, events = inst.run_pass(timeout=PASS_TIMEOUT, settings=DOWNLOAD_SETTINGS)
        finish_pass(inst, label + ", the pass after", ended, events)
        twice = check_responses(inst, label + ", the pass after", texts, every=True)
        print("%s: %d of %d passes stopped in the download; %d responses stored twice" % (
            label, cut_off, DOWNLOAD_CANCELS, twice), flush=True)
        check(waiting_responses(inst) == [], "%s: still waiting: %s" % (label, waiting_responses(inst)[:5]))


# ---- 6. A session close the trust center refuses

REFUSED_CLOSE = [
    ("session close refused with a fault", {"fault": {SESSION_CLOSE: [2, "unknown session"]}}),
    ("session close answered by a gateway page", {"raw": {SESSION_CLOSE: "<html>gateway</html>"}}),
]
REFUSED_AT = 2  # the upload a proxy refuses


def case_refused_close(label, knobs):
    with installation(4) as inst:
        with held_server(inst, label):
            inst.sim("/_sim/config", dict(knobs, status={UPLOAD: [502, "<html>bad gateway</html>"]},
                                          nth={UPLOAD: REFUSED_AT}))
            ended, _, events = inst.run_pass(timeout=PASS_TIMEOUT)
            check(ended, "%s: the pass did not end (status %s)" % (label, inst.last_status))
            server = inst.server_pids()
            first = calls(inst)
            refused = upload_documents(first)[REFUSED_AT - 1:REFUSED_AT]
            sent = [invoice for invoice in inst.invoices if invoice not in refused]
            check(methods(first).count(UPLOAD) == 4 and methods(first).count(SESSION_CLOSE) == 1,
                  "%s: the calls: %s" % (label, methods(first)))
            line = step_end_line(inst)
            check(line and line[1] == str(ML_INFO) and line[6] == summary_text(3, 1),
                  "%s: the send step ended with %s" % (label, line))
            check([e[5] for e in events if is_module(e, S, FAILED_TRANSMISSION)] == refused,
                  "%s: reported as failed transmissions: %s, refused %s" % (
                      label, [e[5] for e in events if is_module(e, S, FAILED_TRANSMISSION)], refused))
            check_sent_once(inst, label, sent)
            folders = places(inst)
            for invoice in refused:
                check(folders[invoice] == "output", "%s: the refused %s lies in %s" % (
                    label, invoice, folders[invoice]))

            before = inst.received()
            inst.sim("/_sim/config", {"reset": True})
            check(inst.received() == before, "%s: the reset changed the stored documents" % label)
            inst.add_invoices(2, first=len(inst.invoices) + 1)
            ended, _, events = inst.run_pass(timeout=PASS_TIMEOUT)
            name = label + ", the pass after"
            check(ended, "%s: the pass did not end (status %s)" % (name, inst.last_status))
            check(inst.server_pids() == server, "%s: the passes met servers %s and %s" % (
                name, server, inst.server_pids()))
            after = calls(inst)
            trail = [m for m in methods(after) if m in (SESSION_NEW, UPLOAD)]
            check(trail[:2] == [SESSION_NEW, UPLOAD], "%s: session and upload calls: %s" % (name, trail))
            waiting = refused + inst.invoices[4:]
            check(sorted(upload_documents(after)) == sorted(waiting), "%s: uploaded %s, waiting were %s" % (
                name, upload_documents(after), waiting))
            check(step_end_text(inst) == summary_text(len(waiting), 0), "%s: the send step ended with %r" % (
                name, step_end_text(inst)))
        check(inst.wait_servers_gone(60), "%s: the server did not end" % label)
        check_sent_once(inst, label)


CASES = [("cancel during check", case_cancel_during_check, ()),
         ("hung from send start", case_hung_from_send_start, ()),
         ("hung upload", case_hung_upload, ())] + \
    [("no session %d" % (i + 1), case_no_session, case) for i, case in enumerate(NO_SESSION)] + \
    [("forgotten session", case_forgotten_session, ()),
     ("cancel during slow read", case_cancel_during_slow_read, ()),
     ("cancels during long download", case_cancels_during_long_download, ())] + \
    [("refused close %d" % (i + 1), case_refused_close, case) for i, case in enumerate(REFUSED_CLOSE)]


def main():
    drop_proxy_variables()
    print("seed %d" % SEED, flush=True)
    chosen = [name for name in os.environ.get("CANCEL_AND_SESSION_CASES", "").split(",") if name]
    unknown = set(chosen) - {name for name, _, _ in CASES}
    if unknown:
        sys.exit("unknown cases %s; the cases: %s" % (sorted(unknown), ", ".join(name for name, _, _ in CASES)))
    for name, run, arguments in CASES:
        if chosen and name not in chosen:
            continue
        started = time.monotonic()
        print("== %s" % name, flush=True)
        run(*arguments)
        print("== %s: %.0f s" % (name, time.monotonic() - started), flush=True)
    return outcome()


if __name__ == "__main__":
    sys.exit(main())
