#!/usr/bin/env python3
"""Events of a running pass while another client holds an object of its own without an event sink.

  event_handover.py SOURCE_DIR BUILD_DIR [UI_AUTO_DRIVER]

The real server against the simulators runs an Auto pass over a few hundred invoices for one
client: the scripting client printing its events, then the desktop program (UI_AUTO_DRIVER, under
Qt's offscreen platform). In the first two cases a second client, twice while the send step runs,
reads `zelvikVersion` through an object of its own without events and ends. In the other two it
makes such an object as the read step hands on its first file, before the check step, and holds
it until the pass has ended. An object without a sink is passed over, so the first client still
receives the pass's events to its end:
the send step's end event, every event the server logged once the holder had its object, and in
the desktop program the send step's summary with its run buttons given back.
"""

import collections
import contextlib
import os
import subprocess
import sys
import tempfile
import threading
import time

if "-h" in sys.argv[1:] or "--help" in sys.argv[1:]:
    print(__doc__)
    sys.exit(0)
if len(sys.argv) < 3:
    sys.exit(__doc__)
SOURCE, BUILD = sys.argv[1], sys.argv[2]
UI_DRIVER = sys.argv[3] if len(sys.argv) > 3 else None
sys.path.insert(0, os.path.join(SOURCE, "tools", "wholerun"))
import harness  # noqa: E402
from checks import check, drop_proxy_variables, outcome  # noqa: E402

R, S = harness.ORIGINS["reader"], harness.ORIGINS["sender"]
MC_MODULE = harness.MC_MODULE
FILE_DONE = 2
INVOICES = 300
READERS = 2
# A pass of INVOICES takes well under a minute; a client that no longer receives events waits
# until this time-out.
PASS_TIMEOUT = 240
# A holder keeps its object far longer than a pass; it is ended once the pass has.
HOLD_MS = 600000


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
def installation():
    """A started installation with INVOICES invoices in its input folder, stopped afterwards."""
    with tempfile.TemporaryDirectory(prefix="zelvik-handover-") as folder:
        inst = harness.Installation(folder, BUILD)
        try:
            inst.start()
            inst.add_invoices(INVOICES)
            yield inst
        finally:
            inst.stop()


def event_key(level, mclass, origin, code, filename):
    return (str(level), str(mclass), str(origin), str(code), filename)


class Driver:
    """One Auto pass through the desktop program, its output gathered as it comes."""

    def __init__(self, inst):
        env = dict(inst.env, QT_QPA_PLATFORM="offscreen", LANGUAGE="de_CH")
        self.inst = inst
        self.process = subprocess.Popen([UI_DRIVER, "--timeout", str(PASS_TIMEOUT)], env=env,
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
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

    def finish(self):
        """Waits for the program to end; its output."""
        try:
            self.process.wait(PASS_TIMEOUT + 30)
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


def main():
    drop_proxy_variables()
    case_scripting_client()
    case_desktop_program()
    case_scripting_client_held()
    case_desktop_program_held()
    return outcome()


if __name__ == "__main__":
    sys.exit(main())
