#!/usr/bin/env python3
"""Events of a running pass while another client holds an object of its own without an event sink,
and a pass that another client cancels under the desktop program.

  event_handover.py SOURCE_DIR BUILD_DIR [UI_AUTO_DRIVER]

The real server against the simulators runs an Auto pass over a few hundred invoices for one
client: the scripting client printing its events, then the desktop program (UI_AUTO_DRIVER, under
Qt's offscreen platform). In the first two cases a second client, twice while the send step runs,
reads `zelvikVersion` through an object of its own without events and ends. In the next two it
makes such an object as the read step hands on its first file, before the check step, and holds
it until the pass has ended. An object without a sink is passed over, so the first client still
receives the pass's events to its end:
the send step's end event, every event the server logged once the holder had its object, and in
the desktop program the send step's summary with its run buttons given back.
In the last two a second client calls Cancel while the read step, then in the other case the check
step, of the desktop program's Auto pass hands on its files (the program answers each event of
that pass a little late, so that the steps last long enough): the run buttons come back within
seconds of the pass's end without a click on the program's Cancel, its list shows "Bearbeitung
abgebrochen", and the program's next Auto sends every invoice once, each into the archive, none
into work/err.
"""

import argparse
import collections
import contextlib
import os
import re
import subprocess
import sys
import tempfile
import threading
import time

parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
parser.add_argument("source_dir", metavar="SOURCE_DIR")
parser.add_argument("build_dir", metavar="BUILD_DIR")
parser.add_argument("ui_driver", metavar="UI_AUTO_DRIVER", nargs="?", help="the desktop program's cases need it")
ARGS = parser.parse_args()
SOURCE, BUILD, UI_DRIVER = ARGS.source_dir, ARGS.build_dir, ARGS.ui_driver
sys.path.insert(0, os.path.join(SOURCE, "tools", "wholerun"))
import harness  # noqa: E402
from checks import check, drop_proxy_variables, outcome  # noqa: E402

R, C, S = harness.ORIGINS["reader"], harness.ORIGINS["checker"], harness.ORIGINS["sender"]
MC_MODULE = harness.MC_MODULE
FILE_DONE = 2
INVOICES = 300
READERS = 2
# A pass of INVOICES takes well under a minute; a client that no longer receives events waits
# until this time-out.
PASS_TIMEOUT = 240
# A holder keeps its object far longer than a pass; it is ended once the pass has.
HOLD_MS = 600000
# A pass cancelled by another client, then an uncancelled one, through the desktop program.
CANCEL_INVOICES = 200
# The program's answer to each event of the cancelled pass comes this late, so that its read
# step outlasts the start of the cancelling client even under the sanitizers.
EVENT_PAUSE_MS = 20
# The run buttons come back within this of the cancelled pass's last event.
BUTTONS_BACK_WITHIN = 10
CANCELLED = 5
BUTTONS_BACK = re.compile(r"^pass (\d+): run buttons back at ([0-9.]+)")


def read_version(inst):
    """One reader: an object of its own, one property, released when the client ends.
    (exit code, output, end time)."""
    done = subprocess.run([inst.script, "--no-events", "zelvik", "get", "zelvikVersion"], env=inst.env,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
    return done.returncode, done.stdout.decode("utf-8", "replace").strip(), time.monotonic()


class Readers:
    """READERS readers one after the other on a thread of their own, started once."""

    def __init__(self, inst):
        self.inst = inst
        self.results = []
        self.thread = None

    def start(self):
        if self.thread is None:
            self.thread = threading.Thread(target=self.run, daemon=True)
            self.thread.start()

    def run(self):
        for _ in range(READERS):
            try:
                self.results.append(read_version(self.inst))
            except (OSError, subprocess.TimeoutExpired) as error:
                self.results.append((None, str(error), time.monotonic()))

    def finish(self, label):
        """Checks the readers; the time the last one ended (None when none did)."""
        if self.thread is None:
            check(False, "%s: the readers never started" % label)
            return None
        self.thread.join(90)
        check(len(self.results) == READERS, "%s: %d of %d readers ended" % (label, len(self.results), READERS))
        for status, output, _ in self.results:
            check(status == 0 and "Zelvik" in output, "%s: a reader failed (%s): %s" % (label, status, output))
        return self.results[-1][2] if self.results else None


class Holder:
    """A client that makes an object without an event sink, prints `zelvikVersion` and holds the
    object until released. Started once."""

    def __init__(self, inst):
        self.inst = inst
        self.client = None
        self.reading = None
        self.version = None
        self.logged_before = None  # the session log once the object surely existed
        self.output = []

    def start(self):
        if self.client is not None:
            return
        self.client = subprocess.Popen(
            [self.inst.script, "--no-events", "zelvik", "get", "zelvikVersion", "wait", str(HOLD_MS)],
            env=self.inst.env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.reading = threading.Thread(target=self.read, daemon=True)
        self.reading.start()

    def read(self):
        for raw in self.client.stdout:
            line = raw.decode("utf-8", "replace").strip()
            if self.version is None and "Zelvik" in line:
                self.logged_before = self.inst.session_lines()
                self.version = line
            else:
                self.output.append(line)

    def release(self):
        """Ends the client; True when it still held its object until then."""
        if self.client is None:
            return False
        held = self.client.poll() is None
        if held:
            self.client.kill()
        self.client.wait()
        self.reading.join(10)
        return held

    def check(self, label, held):
        """Checks that the object existed from before the send step to the pass's end; the number
        of session log lines written before it surely existed (None when it did not)."""
        if self.client is None:
            check(False, "%s: the holder never started" % label)
            return None
        check(held, "%s: the holder ended before the pass did (exit %s): %s" % (
            label, self.client.returncode, self.output[-3:]))
        check(self.version is not None, "%s: the holder printed no version: %s" % (label, self.output[-3:]))
        if self.version is None:
            return None
        # Made long before the pass's end: most of the send step's files come after it.
        sent_before = sum(1 for f in self.logged_before if f[3] == str(S) and f[4] == str(FILE_DONE))
        check(sent_before < INVOICES // 2, "%s: the holder had its object only after %d files were sent" % (
            label, sent_before))
        return len(self.logged_before)


@contextlib.contextmanager
def installation(count=INVOICES):
    """A started installation with count invoices in its input folder, stopped afterwards."""
    with tempfile.TemporaryDirectory(prefix="zelvik-handover-") as folder:
        inst = harness.Installation(folder, BUILD)
        try:
            inst.start()
            inst.add_invoices(count)
            yield inst
        finally:
            inst.stop()


def event_key(level, mclass, origin, code, filename):
    return (str(level), str(mclass), str(origin), str(code), filename)


class Driver:
    """Auto passes through the desktop program (one unless told), its output gathered as it comes.
    options: more of the driver's options."""

    def __init__(self, inst, passes=1, options=()):
        env = dict(inst.env, QT_QPA_PLATFORM="offscreen", LANGUAGE="de_CH")
        self.inst = inst
        self.passes = passes
        command = [UI_DRIVER, "--timeout", str(PASS_TIMEOUT), "--passes", str(passes)] + list(options)
        self.process = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.output = []
        self.reading = threading.Thread(target=lambda: self.output.extend(self.process.stdout), daemon=True)
        self.reading.start()

    def wait_logged(self, test):
        """Waits while the program runs until the session log holds a line that passes test."""
        deadline = time.monotonic() + PASS_TIMEOUT
        while self.process.poll() is None and time.monotonic() < deadline:
            if any(test(f) for f in self.inst.session_lines()):
                return True
            time.sleep(0.05)
        return False

    def buttons_back(self, number):
        """Waits while the program runs until it says that pass number has its run buttons back;
        the time it says (time.monotonic()'s clock), None when it did not."""
        deadline = time.monotonic() + PASS_TIMEOUT + 10
        while time.monotonic() < deadline:
            running = self.process.poll() is None
            for raw in list(self.output):
                match = BUTTONS_BACK.match(raw.decode("utf-8", "replace"))
                if match and int(match.group(1)) == number:
                    return float(match.group(2))
            if not running:
                return None
            time.sleep(0.05)
        return None

    def finish(self):
        """Waits for the program to end; its output."""
        try:
            self.process.wait(self.passes * PASS_TIMEOUT + 30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.reading.join(10)
        return b"".join(self.output).decode("utf-8", "replace")

    def check_pass(self, label, text):
        check(self.process.returncode == 0, "%s: the pass did not end with a full bar and its run buttons back "
              "(exit %s):\n%s" % (label, self.process.returncode, text[-2000:]))
        # The list ends with the send step's summary, the text of its end event.
        ends = [f for f in self.inst.session_lines()
                if f[2] == str(MC_MODULE) and f[3] == str(S) and f[4] == "1"]
        listed = [line[len("list: "):] for line in text.splitlines() if line.startswith("list: ")]
        check(ends and listed and ends[-1][6].strip() and ends[-1][6].strip() in listed[-1],
              "%s: the list does not end with the summary %r: %r" % (
                  label, ends[-1][6] if ends else None, listed[-1:]))


def listed_by_pass(text):
    """{pass number: the list lines the driver printed for it}."""
    lists, number = {}, None
    for line in text.splitlines():
        match = BUTTONS_BACK.match(line)
        if match:
            number = int(match.group(1))
        elif line.startswith("list: ") and number is not None:
            lists.setdefault(number, []).append(line[len("list: "):])
    return lists


def places(inst):
    """{invoice: the folder below work/ (or "inputDir") that holds it, or the places when it is not
    one}."""
    folders = {}
    for invoice, paths in inst.locations().items():
        if len(paths) != 1:
            folders[invoice] = paths
        else:
            folders[invoice] = paths[0].split("/")[1] if paths[0].startswith("work/") else paths[0].split("/")[0]
    return folders


def check_sent_once(inst, label):
    """Every invoice stored once by the trust center and in the archive; nothing in work/err."""
    received = inst.received()
    folders = places(inst)
    not_once = sorted((invoice, received.get(invoice, 0)) for invoice in inst.invoices
                      if received.get(invoice, 0) != 1)
    check(not not_once, "%s: %d of %d invoices not stored once by the trust center (invoice, times): %s" % (
        label, len(not_once), len(inst.invoices), not_once[:5]))
    elsewhere = sorted((invoice, folders[invoice]) for invoice in inst.invoices if folders[invoice] != "archive")
    check(not elsewhere, "%s: %d of %d invoices not in the archive alone: %s" % (
        label, len(elsewhere), len(inst.invoices), elsewhere[:5]))
    held = [name for _, _, names in os.walk(os.path.join(inst.work_dir(), "err")) for name in names]
    check(not held, "%s: in work/err: %s" % (label, sorted(held)[:5]))


def call_cancel(inst):
    """Cancel through an object of a second client without events: (exit code, output, end time)."""
    try:
        done = subprocess.run([inst.script, "--no-events", "zelvik", "call", "Cancel"], env=inst.env,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
        return done.returncode, done.stdout.decode("utf-8", "replace").strip(), time.monotonic()
    except (OSError, subprocess.TimeoutExpired) as error:
        return None, str(error), time.monotonic()


def have_driver(label):
    if not UI_DRIVER:
        print("%s: no driver of the desktop program given" % label, flush=True)
    return bool(UI_DRIVER)


def case_scripting_client():
    label = "scripting client"
    with installation() as inst:
        readers = Readers(inst)

        def on_event(event):
            # The readers come while the send step has most of its files before it.
            if event[3] == S and event[4] == FILE_DONE:
                readers.start()
        ended, _, events = inst.run_pass(timeout=PASS_TIMEOUT, on_event=on_event)
        readers_end = readers.finish(label)
        check(ended, "%s: no end event of the send step (the last events: %s)" % (
            label, [e[1:] for e in events[-3:]]))
        if readers_end is not None and events:
            check(events[-1][0] > readers_end, "%s: the pass ended before the readers did" % label)


def case_desktop_program():
    label = "desktop program"
    if not have_driver(label):
        return
    with installation() as inst:
        driver = Driver(inst)
        # The readers come once the send step has handed over its first files (session log).
        readers = Readers(inst)
        if driver.wait_logged(lambda f: f[3] == str(S) and f[4] == str(FILE_DONE)):
            readers.start()
        readers_end = readers.finish(label)
        text = driver.finish()
        driver.check_pass(label, text)
        if readers_end is not None:
            last = max((int(f[0]) for f in inst.session_lines()), default=0)
            check(last >= int(time.time() - (time.monotonic() - readers_end)),
                  "%s: the pass ended before the readers did" % label)


def case_scripting_client_held():
    label = "scripting client, object held without sink"
    with installation() as inst:
        holder = Holder(inst)

        def on_event(event):
            if event[3] == R and event[4] == FILE_DONE:
                holder.start()
        try:
            ended, _, events = inst.run_pass(timeout=PASS_TIMEOUT, on_event=on_event)
        finally:
            held = holder.release()
        before = holder.check(label, held)
        check(ended, "%s: no end event of the send step (%d events, the last: %s)" % (
            label, len(events), [e[1:] for e in events[-3:]]))
        logged = inst.session_lines()
        # Whatever the server raised once the holder had its object reached the first client.
        if before is not None:
            raised = collections.Counter(event_key(*f[1:6]) for f in logged[before:])
            missing = raised - collections.Counter(event_key(*e[1:6]) for e in events)
            check(not missing, "%s: %d of the %d events logged after the holder made its object did not "
                  "arrive (e.g. %s)" % (label, sum(missing.values()), sum(raised.values()), sorted(missing)[:3]))
        sent_logged = sum(1 for f in logged if f[3] == str(S) and f[4] == str(FILE_DONE))
        sent_seen = sum(1 for e in events if e[3] == S and e[4] == FILE_DONE)
        check(sent_logged == sent_seen == INVOICES, "%s: %d files sent in the session log, %d of them seen, "
              "of %d invoices" % (label, sent_logged, sent_seen, INVOICES))


def case_desktop_program_held():
    label = "desktop program, object held without sink"
    if not have_driver(label):
        return
    with installation() as inst:
        holder = Holder(inst)
        try:
            driver = Driver(inst)
            if driver.wait_logged(lambda f: f[3] == str(R) and f[4] == str(FILE_DONE)):
                holder.start()
            text = driver.finish()
        finally:
            held = holder.release()
        holder.check(label, held)
        driver.check_pass(label, text)


def case_desktop_program_cancelled(step, origin):
    """Cancel from a second client once the session log shows the step passing on a file."""
    label = "desktop program, Auto cancelled by another client in the %s step" % step
    if not have_driver(label):
        return
    with installation(CANCEL_INVOICES) as inst:
        driver = Driver(inst, passes=2, options=["--archive", "--event-pause", str(EVENT_PAUSE_MS)])
        cancel = None
        if driver.wait_logged(lambda f: f[2] == str(MC_MODULE) and f[3] == str(origin) and f[4] == str(FILE_DONE)):
            cancel = call_cancel(inst)
        back = driver.buttons_back(1)
        first_pass = inst.session_lines()
        text = driver.finish()
        check(cancel is not None, "%s: the %s step passed on no file:\n%s" % (label, step, text[-2000:]))
        if cancel is None:
            return
        status, output, cancel_end = cancel
        check(status == 0, "%s: the Cancel failed (%s): %s" % (label, status, output))
        # The Cancel came while the step handed on its files: the step reported it.
        reported = [f[3] for f in first_pass if f[2] == str(MC_MODULE) and f[4] == str(CANCELLED)]
        passed = sum(1 for f in first_pass if f[3] == str(origin) and f[4] == str(FILE_DONE))
        check(reported[:1] == [str(origin)], "%s: the Cancel was reported by the steps of origin %s, not by the "
              "%s step (%d of %d files passed on)" % (label, reported, step, passed, CANCEL_INVOICES))
        if back is None:
            check(False, "%s: the run buttons did not come back after the Cancel:\n%s" % (label, text[-2000:]))
            return
        if first_pass:
            # Session log times are whole seconds of the wall clock.
            last_line = int(first_pass[-1][0]) - (time.time() - time.monotonic())
            waited = back - max(cancel_end, last_line)
            print("%s: the Cancel came after %d of %d files; the run buttons came back %.1f s after it returned, "
                  "%.1f s after the pass's last session log line" % (
                      label, passed, CANCEL_INVOICES, back - cancel_end, back - last_line), flush=True)
            check(waited <= BUTTONS_BACK_WITHIN, "%s: the run buttons came back %.1f s after the pass's end" % (
                label, waited))
        listed = listed_by_pass(text)
        check("    WARNUNG: Bearbeitung abgebrochen" in listed.get(1, []), "%s: the list does not show the Cancel: "
              "%r" % (label, listed.get(1, [])[-5:]))
        # The next Auto sends what the cancelled pass left.
        driver.check_pass(label + ", the pass after", text)
        if driver.buttons_back(2) is not None:
            check_sent_once(inst, label + ", the pass after")


def main():
    drop_proxy_variables()
    case_scripting_client()
    case_desktop_program()
    case_scripting_client_held()
    case_desktop_program_held()
    case_desktop_program_cancelled("read", R)
    case_desktop_program_cancelled("check", C)
    return outcome()


if __name__ == "__main__":
    sys.exit(main())
