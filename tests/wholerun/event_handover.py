#!/usr/bin/env python3
"""Events of a running pass while another client makes an object, reads a property and lets it go.

  event_handover.py SOURCE_DIR BUILD_DIR [UI_AUTO_DRIVER]

The real server against the simulators runs an Auto pass over a few hundred invoices for one
client: the scripting client printing its events, then the desktop program (UI_AUTO_DRIVER, under
Qt's offscreen platform). While the pass runs a second client, twice, reads `zelvikVersion`
through an object of its own without events and ends. The first client still receives the pass's
events to its end: the send step's end event, and in the desktop program the send step's summary
with its run buttons given back.
"""

import glob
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


def session_lines(inst):
    """The fields of every line of the session logs in the work folder."""
    lines = []
    for path in sorted(glob.glob(os.path.join(inst.work_dir(), "logs", "*.log"))):
        with open(path, encoding="latin-1") as handle:
            for line in handle:
                fields = line.rstrip("\r\n").split("|", 6)
                if len(fields) == 7 and fields[0].isdigit():
                    lines.append(fields)
    return lines


def case_scripting_client():
    label = "scripting client"
    with tempfile.TemporaryDirectory(prefix="zelvik-handover-") as folder:
        inst = harness.Installation(folder, BUILD)
        try:
            inst.start()
            inst.add_invoices(INVOICES)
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
        finally:
            inst.stop()


def case_desktop_program():
    label = "desktop program"
    if not UI_DRIVER:
        print("%s: no driver of the desktop program given" % label, flush=True)
        return
    with tempfile.TemporaryDirectory(prefix="zelvik-handover-") as folder:
        inst = harness.Installation(folder, BUILD)
        try:
            inst.start()
            inst.add_invoices(INVOICES)
            env = dict(inst.env, QT_QPA_PLATFORM="offscreen", LANGUAGE="de_CH")
            driver = subprocess.Popen([UI_DRIVER, "--timeout", str(PASS_TIMEOUT)], env=env,
                                      stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            output = []
            reading = threading.Thread(target=lambda: output.extend(driver.stdout), daemon=True)
            reading.start()
            # The readers come once the send step has handed over its first files (session log).
            readers = Readers(inst)
            deadline = time.monotonic() + PASS_TIMEOUT
            while driver.poll() is None and time.monotonic() < deadline:
                if any(f[3] == str(S) and f[4] == str(FILE_DONE) for f in session_lines(inst)):
                    readers.start()
                    break
                time.sleep(0.05)
            readers_end = readers.finish(label)
            try:
                driver.wait(PASS_TIMEOUT + 30)
            except subprocess.TimeoutExpired:
                driver.kill()
                driver.wait()
            reading.join(10)
            text = b"".join(output).decode("utf-8", "replace")
            check(driver.returncode == 0, "%s: the pass did not end with a full bar and its run buttons back "
                  "(exit %s):\n%s" % (label, driver.returncode, text[-2000:]))
            # The list ends with the send step's summary, the text of its end event.
            ends = [f for f in session_lines(inst) if f[2] == str(MC_MODULE) and f[3] == str(S) and f[4] == "1"]
            listed = [line[len("list: "):] for line in text.splitlines() if line.startswith("list: ")]
            check(ends and listed and ends[-1][6].strip() and ends[-1][6].strip() in listed[-1],
                  "%s: the list does not end with the summary %r: %r" % (
                      label, ends[-1][6] if ends else None, listed[-1:]))
            if readers_end is not None:
                last = max((int(f[0]) for f in session_lines(inst)), default=0)
                check(last >= int(time.time() - (time.monotonic() - readers_end)),
                      "%s: the pass ended before the readers did" % label)
        finally:
            inst.stop()


def main():
    drop_proxy_variables()
    case_scripting_client()
    case_desktop_program()
    return outcome()


if __name__ == "__main__":
    sys.exit(main())
