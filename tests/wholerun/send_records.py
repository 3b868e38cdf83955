#!/usr/bin/env python3
"""The real server's send step where the disk fails it: its record of an upload cannot be written
(once, or again when the next pass records it), or its move into an archive on another file system
is cut off by a kill; and names too long to be kept under the send step's hidden names, as they
arrive and in work/output.

  send_records.py SOURCE_DIR BUILD_DIR FAULT_LIBRARY

The faults come from FAULT_LIBRARY (fault_preload.c), loaded into the server with LD_PRELOAD. The
archive lies on a tmpfs where a mount is possible (the script enters a mount namespace of its own),
else on an emulated other file system (renames into it fail with EXDEV).
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile

parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
parser.add_argument("source_dir", metavar="SOURCE_DIR")
parser.add_argument("build_dir", metavar="BUILD_DIR")
parser.add_argument("fault_library", metavar="FAULT_LIBRARY")
ARGS = parser.parse_args()
SOURCE, BUILD, LIBRARY = ARGS.source_dir, ARGS.build_dir, os.path.abspath(ARGS.fault_library)
sys.path.insert(0, os.path.join(SOURCE, "tools", "wholerun"))
import harness  # noqa: E402
from checks import check, drop_proxy_variables, outcome  # noqa: E402

S = harness.ORIGINS["sender"]
ML_ERROR, MC_SYSTEM, MC_MODULE = 3, 0, 2
DISK_FULL, WRITE_FAULT = 112, 29



def enter_mount_namespace():
    """Runs the script again in a mount namespace of its own when one can be made."""
    if os.environ.get("ZELVIK_TEST_MOUNT_NS") == "1":
        return
    try:
        probe = subprocess.run(["unshare", "-m", "--propagation", "private", "true"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    except OSError:
        return
    if probe.returncode == 0:
        os.environ["ZELVIK_TEST_MOUNT_NS"] = "1"
        os.execvp("unshare", ["unshare", "-m", "--propagation", "private", sys.executable] + sys.argv)


def with_faults(inst, **faults):
    """The environment of the next passes' servers: the fault library with the given variables."""
    env = {k: v for k, v in inst.env.items() if not k.startswith("ZELVIK_FAULT_") and k != "LD_PRELOAD"}
    if faults:
        env["LD_PRELOAD"] = LIBRARY
        env["ASAN_OPTIONS"] = (env.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0").lstrip(":")
        env.update(("ZELVIK_FAULT_" + name, value) for name, value in faults.items())
    inst.env = env


def export(inst, numbers):
    """The practice's program writes these invoices into the input folder (again)."""
    for number in numbers:
        name = "invoice_%06d.xml" % number
        with open(os.path.join(inst.input_dir(), name), "w", encoding="utf-8") as out:
            out.write(harness.invoice_text(number))
        if name not in inst.invoices:
            inst.invoices.append(name)


def files_under(folder):
    found = []
    for base, _, names in os.walk(folder):
        found += [os.path.relpath(os.path.join(base, n), folder) for n in names]
    return sorted(found)


def recorded_ids(inst):
    """The invoice ids the duplicate log holds, read as an independent reader would."""
    path = os.path.join(inst.work_dir(), "zelvik.log")
    if not os.path.exists(path):
        return set()
    lines = open(path, "rb").read().decode("latin-1").splitlines()
    return set(line.split("|")[0] for line in lines[1:] if line.count("|") == 6)


def invoice_id(name):
    match = re.match(r"invoice_(\d{6})\.", name)
    return "R-9" + match.group(1) if match else None


def passes_until_done(inst, label, passes=4):
    events = []
    for _ in range(passes):
        ended, _, pass_events = inst.run_pass()
        events += pass_events
        check(ended, "%s: a pass did not end" % label)
        inst.wait_servers_gone(60)
        queued = [p for p in files_under(inst.work_dir()) if p.startswith(("input/", "valid/", "output/"))]
        if not queued and not os.listdir(inst.input_dir()):
            break
    return events


def check_received_once_and_recorded(inst, label):
    received = inst.received()
    archived = [p for p in files_under(inst.work_dir()) if p.startswith("archive/")]
    for invoice in inst.invoices:
        check(received.get(invoice, 0) == 1, "%s: the trust center received %s %d times" % (
            label, invoice, received.get(invoice, 0)))
    ids = recorded_ids(inst)
    for path in archived:
        check(invoice_id(os.path.basename(path)) in ids, "%s: %s archived without its record" % (label, path))
    leftovers = [p for p in files_under(inst.work_dir()) + files_under(inst.input_dir())
                 if os.path.basename(p).startswith(".zelvik-")]
    check(not leftovers, "%s: hidden files left behind: %s" % (label, leftovers))
    return archived


def failing_first_pass(inst, label, variable, err):
    """Starts the installation with four invoices and runs a pass in which the duplicate log's
    writes (or syncs) fail with err; returns the log's path and the pass's events."""
    inst.start()
    log_path = os.path.join(inst.work_dir(), "zelvik.log")
    export(inst, range(1, 5))
    with_faults(inst, **{variable: "%s:%d" % (log_path, err)})
    ended, _, events = inst.run_pass()
    check(ended, "%s: the failing pass did not end" % label)
    inst.wait_servers_gone(60)
    return log_path, events


def check_log_error_reported(sender, label, code, log_path):
    check(any(e[1] == ML_ERROR and e[2] == MC_SYSTEM and e[4] == code and e[5] == log_path for e in sender),
          "%s: no system error %d for %s: %s" % (label, code, log_path, [e[1:] for e in sender]))


RECORD_FAULTS = [
    # (label, fault variable, errno, error code reported to the client)
    ("disk full on the record's write", "WRITE", 28, DISK_FULL),
    ("file size limit on the record's write", "WRITE", 27, DISK_FULL),
    ("I/O error on the record's sync", "SYNC", 5, WRITE_FAULT),
]


def case_record_fault(label, variable, err, code):
    """The first accepted upload's record fails: nothing more is sent, nothing is archived; after a
    second export of the same invoices each has reached the trust center once and is archived with
    its record."""
    with tempfile.TemporaryDirectory(prefix="zelvik-records-") as folder:
        inst = harness.Installation(folder, BUILD)
        try:
            log_path, events = failing_first_pass(inst, label, variable, err)
            sender = [e for e in events if e[3] == S]
            check_log_error_reported(sender, label, code, log_path)
            check(any(e[2] == MC_MODULE and e[4] == 17 for e in sender), "%s: no message 17" % label)
            check(not any(e[2] == MC_MODULE and e[4] == 2 for e in sender),
                  "%s: an invoice was reported as copied: %s" % (label, [e[1:] for e in sender if e[4] == 2]))
            check(len(inst.received()) == 1, "%s: uploads after the failed record: %s" % (label, inst.received()))
            check(not [p for p in files_under(inst.work_dir()) if p.startswith("archive/")],
                  "%s: archived without a record: %s" % (label, files_under(inst.work_dir())))

            with_faults(inst)
            export(inst, range(1, 5))
            passes_until_done(inst, label)
            archived = check_received_once_and_recorded(inst, label)
            check(len(archived) == 4, "%s: archived %s" % (label, archived))
            print("%s: %d archived, in err %s" % (label, len(archived), [
                p for p in files_under(inst.work_dir()) if p.startswith("err/")]), flush=True)
        finally:
            inst.stop()


def parked(inst, prefix):
    """The invoice names parked in work/output under the hidden prefix."""
    folder = os.path.join(inst.work_dir(), "output")
    return sorted(n[len(prefix):] for n in os.listdir(folder) if n.startswith(prefix))


def case_record_fails_again(label, variable, err, code):
    """The first accepted upload's record fails and it stays parked as accepted; in the next pass the
    log still fails: its record fails again, so it stays parked, nothing is sent and nothing is
    archived. The pass after that, on a sound log, archives it with its record and sends the rest,
    each invoice once."""
    label += ", failing again in the next pass"
    with tempfile.TemporaryDirectory(prefix="zelvik-records-") as folder:
        inst = harness.Installation(folder, BUILD)
        try:
            log_path, _ = failing_first_pass(inst, label, variable, err)
            unrecorded = parked(inst, ".zelvik-unrecorded.")
            check(len(unrecorded) == 1 and len(inst.received()) == 1,
                  "%s: after the failing pass: parked %s, received %s" % (label, unrecorded, inst.received()))
            received_before = inst.received()
            ids_before = recorded_ids(inst)

            ended, _, events = inst.run_pass()  # the fault kept
            check(ended, "%s: the pass with the fault kept did not end" % label)
            inst.wait_servers_gone(60)
            check(inst.received() == received_before, "%s: sent while the record still failed: %s, before %s" % (
                label, inst.received(), received_before))
            check(not [p for p in files_under(inst.work_dir()) if p.startswith("archive/")],
                  "%s: archived without its record: %s" % (label, files_under(inst.work_dir())))
            check(parked(inst, ".zelvik-unrecorded.") == unrecorded, "%s: no longer parked: %s" % (
                label, files_under(os.path.join(inst.work_dir(), "output"))))
            check(recorded_ids(inst) == ids_before, "%s: the log changed: %s" % (label, recorded_ids(inst)))
            sender = [e for e in events if e[3] == S]
            check_log_error_reported(sender, label, code, log_path)
            first = unrecorded[0] if unrecorded else None
            check(any(e[2] == MC_MODULE and e[4] == 17 and e[5] == first for e in sender),
                  "%s: no message 17 for %s: %s" % (label, first, [e[1:] for e in sender]))

            with_faults(inst)
            passes_until_done(inst, label)
            archived = check_received_once_and_recorded(inst, label)
            check(sorted(os.path.basename(p) for p in archived) == sorted(inst.invoices),
                  "%s: archived %s, in err %s" % (label, archived, [
                      p for p in files_under(inst.work_dir()) if p.startswith("err/")]))
            print("%s: %d archived" % (label, len(archived)), flush=True)
        finally:
            inst.stop()


def long_name(number, os_bytes):
    """An invoice file name of os_bytes bytes as the system spells it (UTF-8), mostly of "ü" (two
    bytes each, one in the program's code page)."""
    head, tail = "invoice_%06d." % number, ".xml"
    umlauts = min(100, (os_bytes - len(head) - len(tail)) // 2)
    name = head + "\u00fc" * umlauts + "n" * (os_bytes - len(head) - len(tail) - 2 * umlauts) + tail
    assert len(name.encode("utf-8")) == os_bytes
    return name


LONG_NAMES = [
    # (bytes of the name, taken in): the longest hidden name, ".zelvik-unrecorded." + name, may
    # have 255 bytes
    (236, True),
    (237, False),
    (255, False),
]


def case_long_names():
    """Each name arrives alone and the record of its upload fails, then a pass on a sound log runs.
    A name too long to be parked while it is uploaded is refused as it arrives (a name-too-long
    error, the file in err) and never uploaded; the others reach the trust center once."""
    label = "names too long to park"
    with tempfile.TemporaryDirectory(prefix="zelvik-records-") as folder:
        inst = harness.Installation(folder, BUILD)
        try:
            inst.start()
            log_path = os.path.join(inst.work_dir(), "zelvik.log")
            refused = []
            for number, (size, taken) in enumerate(LONG_NAMES, start=11):
                name = long_name(number, size)
                with open(os.path.join(inst.input_dir(), name).encode("utf-8"), "w", encoding="utf-8") as out:
                    out.write(harness.invoice_text(number))
                (inst.invoices if taken else refused).append(name)
                with_faults(inst, WRITE="%s:%d" % (log_path, 28))
                ended, _, _ = inst.run_pass()
                check(ended, "%s: the failing pass for %d bytes did not end" % (label, size))
                inst.wait_servers_gone(60)
                with_faults(inst)
                passes_until_done(inst, label)
            export(inst, range(1, 3))
            passes_until_done(inst, label)

            received = inst.received()
            errors = [os.path.basename(p) for p in files_under(inst.work_dir()) if p.startswith("err/")]
            for name in refused:
                size = len(name.encode("utf-8"))
                check(received.get(name, 0) == 0, "%s: %d bytes: received %d times" % (label, size, received.get(name, 0)))
                check(name in errors, "%s: %d bytes: not in err: %s" % (label, size, files_under(inst.work_dir())))
            too_long = [e for e in inst.history if e[2] == MC_SYSTEM and e[4] == 206]
            check(len(too_long) == len(refused) and all(e[3] == harness.ORIGINS["reader"] for e in too_long),
                  "%s: name-too-long errors %s" % (label, [e[1:] for e in too_long]))
            archived = check_received_once_and_recorded(inst, label)
            check(sorted(os.path.basename(p) for p in archived) == sorted(inst.invoices),
                  "%s: archived %s, in err %s" % (label, archived, errors))
            print("%s: %d archived, %d refused into err" % (label, len(archived), len(refused)), flush=True)
        finally:
            inst.stop()


def case_long_name_in_output():
    """A file waits in work/output under a name too long to park (left there by an older version,
    or grown by a free name): the next pass moves it to err with a name-too-long error and never
    uploads it; the ordinary invoice beside it is received once."""
    label = "a name too long to park in work/output"
    uploads = ("zelvik.dropvault.write2", "zelvik.dropvault.write")
    with tempfile.TemporaryDirectory(prefix="zelvik-records-") as folder:
        inst = harness.Installation(folder, BUILD)
        try:
            inst.start()
            export(inst, range(1, 3))
            # A proxy's 502 to every upload: both wait in work/output.
            inst.sim("/_sim/config", {"status": {method: [502, "bad gateway"] for method in uploads}})
            ended, _, _ = inst.run_pass()
            check(ended, "%s: the pass with the 502 did not end" % label)
            inst.wait_servers_gone(60)
            output = os.path.join(inst.work_dir(), "output")
            waiting = sorted(os.listdir(output))
            check(waiting == ["invoice_000001.xml", "invoice_000002.xml"], "%s: waiting %s" % (label, waiting))
            name = long_name(2, 240)
            os.rename(os.path.join(output, "invoice_000002.xml"), os.path.join(output, name).encode("utf-8"))
            inst.invoices = ["invoice_000001.xml"]
            inst.sim("/_sim/config", {"status": {}})
            events = passes_until_done(inst, label)

            received = inst.received()
            check(received == {"invoice_000001.xml": 1}, "%s: received %s" % (label, received))
            errors = [os.path.basename(p) for p in files_under(inst.work_dir()) if p.startswith("err/")]
            check(errors == [name], "%s: in err %s, waiting %s" % (label, errors, files_under(output)))
            too_long = [e for e in events if e[2] == MC_SYSTEM and e[4] == 206]
            check(len(too_long) == 1 and too_long[0][3] == S and "invoice_000002." in too_long[0][5]
                  and os.path.join("work", "output") in too_long[0][5],
                  "%s: name-too-long errors %s" % (label, [e[1:] for e in too_long]))
            # The summary of the pass that refused it, as the session log holds it.
            ends = [f[6] for f in inst.session_lines() if f[2:5] == [str(MC_MODULE), str(S), "1"]]
            check(len(ends) >= 2 and ends[1].endswith(": 1 kopiert, 1 fehlerhafte Rechnungsdateien"),
                  "%s: the send step ended with %s" % (label, ends))
            archived = check_received_once_and_recorded(inst, label)
            check([os.path.basename(p) for p in archived] == inst.invoices, "%s: archived %s" % (label, archived))
            print("%s: %d archived, %d into err with the name-too-long error" % (label, len(archived), len(errors)),
                  flush=True)
        finally:
            inst.stop()


ARCHIVE_KILLS = [
    ("killed while the copy is written", "KILL_WRITE"),
    ("killed as the copy gets its name", "KILL_PUBLISH"),
]


def case_archive_kill(label, variable):
    """The archive lies on another file system; the server is killed in the middle of moving the
    first sent invoice there. The next pass finishes the move without an error."""
    with tempfile.TemporaryDirectory(prefix="zelvik-records-") as folder:
        inst = harness.Installation(folder, BUILD)
        try:
            inst.start()
            archive = os.path.join(inst.work_dir(), "archive")
            os.makedirs(archive, mode=0o700)
            mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0700", "zelvik-test", archive],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0
            faults = {variable: archive + "/"}
            if not mounted:
                faults["EXDEV"] = archive + "/"
            try:
                export(inst, range(1, 4))
                with_faults(inst, **faults)
                ended, _, _ = inst.run_pass()
                inst.wait_servers_gone(60)
                check(not ended and len(inst.received()) == 1,
                      "%s: the server was not killed at its first archive move (received %s)" % (label, inst.received()))
                with_faults(inst, **({"EXDEV": archive + "/"} if not mounted else {}))
                events = passes_until_done(inst, label)
                errors = [e[1:] for e in events if e[1] >= ML_ERROR or (e[3] == S and e[4] == 12)]
                check(not errors, "%s: error events in the next pass: %s" % (label, errors))
                archived = check_received_once_and_recorded(inst, label)
                check(sorted(os.path.basename(p) for p in archived) == sorted(inst.invoices),
                      "%s: archived %s, in err %s" % (label, archived, [
                          p for p in files_under(inst.work_dir()) if p.startswith("err/")]))
                print("%s (%s): %d archived" % (label, "tmpfs" if mounted else "emulated file system",
                                                len(archived)), flush=True)
            finally:
                if mounted:
                    subprocess.run(["umount", "-l", archive], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        finally:
            inst.stop()


def main():
    enter_mount_namespace()
    drop_proxy_variables()
    for label, variable, err, code in RECORD_FAULTS:
        case_record_fault(label, variable, err, code)
        case_record_fails_again(label, variable, err, code)
    case_long_names()
    case_long_name_in_output()
    for label, variable in ARCHIVE_KILLS:
        case_archive_kill(label, variable)
    return outcome()


if __name__ == "__main__":
    sys.exit(main())
