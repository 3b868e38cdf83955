#!/usr/bin/env python3
"""The real server against what another local user plants in a work tree (and a settings folder)
open to everyone, and with secrets in its settings at debug level.

  work_tree_hostility.py SOURCE_DIR BUILD_DIR [CASE ...]   (cases: links pipes secrets)

Run as root, the links and pipes are planted as the user nobody (setpriv); otherwise as the
user itself (the refusals do not depend on who planted them).
- links: a link at each working folder, to a folder of nobody's: nothing is written through it,
  the pass reports it (the step's event of a missing folder, a program-log line naming it), and
  once the links are gone every invoice and the waiting response reach their places, none lost.
- pipes: a FIFO at the duplicate log, and one at zelvik.ini: the server neither hangs nor waits
  for a writer; the program log names the file as no regular file.
- secrets: a pass at debug level with a password in the HIN Client's start command (quoted as
  the start command quotes its arguments) and user info in downUrl, both holding ';' and ',':
  neither appears in any file of the work tree, the settings folder's logs or the events.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
parser.add_argument("source_dir", metavar="SOURCE_DIR")
parser.add_argument("build_dir", metavar="BUILD_DIR")
CASES = ("secrets", "pipes", "links")
parser.add_argument("cases", metavar="CASE", nargs="*", help="the cases to run: %s (all when none is named)" % (
    ", ".join(CASES)))
ARGS = parser.parse_args()
for unknown in sorted(set(ARGS.cases) - set(CASES)):
    parser.error("unknown case %s (choose from %s)" % (unknown, ", ".join(CASES)))
SOURCE, BUILD = ARGS.source_dir, ARGS.build_dir
sys.path.insert(0, os.path.join(SOURCE, "tools", "wholerun"))
import harness  # noqa: E402
from checks import check, drop_proxy_variables, outcome  # noqa: E402

R, C, A, S, D = (harness.ORIGINS[name] for name in ("reader", "checker", "anonymizer", "sender", "downloader"))
W = 8  # the writer
AS_ROOT = os.geteuid() == 0
NOBODY = 65534



def as_stranger(*command):
    """Runs the command as nobody (as root) or as ourselves."""
    prefix = ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups"] if AS_ROOT else []
    subprocess.run(prefix + list(command), check=True)


def settings_dir(inst):
    return os.path.join(inst.folder, "home", ".config", "Velnor", "zelvik-dorvan")


def program_log(inst):
    try:
        with open(os.path.join(settings_dir(inst), "zelvik.log"), encoding="utf-8", errors="replace") as log:
            return log.read()
    except OSError:
        return ""


def add_setting(inst, line):
    with open(os.path.join(settings_dir(inst), "zelvik.ini"), "a", newline="") as out:
        out.write(line + "\r\n")


def files_below(folder):
    found = []
    for base, _, names in os.walk(folder):
        found += [os.path.relpath(os.path.join(base, name), folder) for name in names]
    return sorted(found)


def open_to_strangers(inst):
    """The installation folder passable, the work folder writable by everyone (a shared folder
    without the sticky bit, so only the server's own checks stand between a link and it)."""
    os.chmod(inst.folder, 0o755)
    work = inst.work_dir()
    os.makedirs(work, exist_ok=True)
    os.chmod(work, 0o777)


# ---- links at the working folders

# (folder below the work folder, method, the step's origin and code of a missing folder; None:
# no step reports it, the refusal is in the program log; what to do before)
RESPONSE = {"r1.xml": harness.invoice_text(999)}  # answers pass the rules as invoices do
SETTINGS = ("withArchive=true", "responseMessagesEnabled=true")


def offer_response(inst):
    inst.sim("/_sim/config", {"responses": RESPONSE})


def fetch_response(inst):
    """The response the refused download left at the trust center arrives now."""
    ended, _, _ = inst.run_pass(timeout=120, settings=SETTINGS)
    inst.wait_servers_gone(60)
    stored = os.listdir(os.path.join(inst.work_dir(), "responses"))
    check(ended and stored == ["r1.xml"], "links: the response left at the trust center was not fetched: %s" % stored)


LINKS = [
    ("input", "Auto", R, 7, None),
    ("valid", "Auto", C, 7, None),
    ("output", "Auto", A, 7, None),
    ("archive", "Auto", R, 7, None),  # every step's recovery of cut-off moves enters it
    ("err", "Auto", R, 7, None),
    ("logs", "Auto", None, None, None),
    ("responses", "Auto", D, 3, offer_response),  # the download cannot store it: it stays at the trust center
    ("responses", "Write", W, 23, None),
    ("responses-archive", "Write", W, 7, fetch_response),
]


def case_links():
    with tempfile.TemporaryDirectory(prefix="zelvik-hostile-") as folder:
        inst = harness.Installation(folder, BUILD)
        try:
            inst.start()
            add_setting(inst, "zsrDownFilter=*")
            open_to_strangers(inst)
            stranger = os.path.join(folder, "stranger")
            os.mkdir(stranger)
            os.chmod(stranger, 0o777)
            if AS_ROOT:
                os.chown(stranger, NOBODY, NOBODY)
            inst.add_invoices(3)
            ended, _, _ = inst.run_pass(timeout=120, settings=SETTINGS)  # the working folders come into being
            check(ended, "links: the first pass did not end")
            inst.wait_servers_gone(60)
            next_invoice = 4
            for number, (name, method, origin, code, prepare) in enumerate(LINKS):
                if prepare:
                    prepare(inst)
                # A step that refuses its folder holds the invoices back: none is sent in the pass.
                holds_back = method == "Auto" and origin in (R, C, A, S)
                if method == "Auto":
                    inst.add_invoices(2, first=next_invoice)
                    next_invoice += 2
                received_before = inst.received()
                label = "links: %s (%s)" % (name, method)
                work = os.path.join(inst.work_dir(), name)
                aside = os.path.join(inst.work_dir(), ".aside-" + name)
                if os.path.lexists(work):
                    os.rename(work, aside)
                target = os.path.join(stranger, "%d-%s" % (number, name))
                as_stranger("mkdir", target)
                as_stranger("ln", "-s", target, work)
                logged_before = len(program_log(inst))
                expected = (lambda e, o=origin, c=code: (e[3], e[4]) == (o, c)) if origin is not None else None
                last = W if method == "Write" else harness.MO_SENDER
                ended, _, events = inst.run_pass(timeout=90, settings=SETTINGS, method=method, last_origin=last,
                                                 stop_when=expected)
                check(ended, "%s: the pass did not end (client status %s: %s)" % (label, inst.last_status,
                                                                                 inst.last_output[-3:]))
                check(inst.wait_servers_gone(60), "%s: the server did not end" % label)
                if origin is not None:
                    check(any((e[3], e[4]) == (origin, code) for e in events),
                          "%s: no event (%d, %d) among %s" % (label, origin, code, [e[1:5] for e in events]))
                check(files_below(target) == [], "%s: written through the link: %s" % (label, files_below(target)))
                if holds_back:
                    check(inst.received() == received_before, "%s: sent in the refused pass: %s" % (
                        label, sorted(set(inst.received()) - set(received_before))))
                check(os.path.islink(work), "%s: the link was replaced" % label)
                logged = program_log(inst)[logged_before:]
                check(any(work in line and "link" in line and "refused" in line for line in logged.splitlines()),
                      "%s: no program-log line names the link %s" % (label, work))
                os.unlink(work)
                if os.path.lexists(aside):
                    os.rename(aside, work)
                print("%s: checked" % label, flush=True)
            # Links gone: everything reaches its place.
            for _ in range(3):
                inst.run_pass(timeout=120, settings=SETTINGS)
                inst.wait_servers_gone(60)
                if all(p and p[0].startswith("work/archive") for p in inst.locations().values()):
                    break
            inst.run_pass(timeout=90, settings=SETTINGS, method="Write", last_origin=W)
            inst.wait_servers_gone(60)
            where = inst.locations()
            received = inst.received()
            for invoice, places in where.items():
                check(len(places) == 1 and places[0].startswith("work/archive") and received.get(invoice) == 1,
                      "links: %s afterwards in %s, received %s times" % (invoice, places, received.get(invoice)))
            answers = os.path.join(folder, "home", "Documents", "Zelvik-Dorvan", "Antworten")
            check(os.path.isdir(answers) and "r1.xml" in os.listdir(answers),
                  "links: the response did not reach the output folder: %s" % files_below(folder + "/home"))
            check(files_below(stranger) == [], "links: the stranger's folder holds %s" % files_below(stranger))
        finally:
            inst.stop()


# ---- pipes at the files the server reads

def plant_fifo(path):
    if os.path.lexists(path):
        os.rename(path, path + ".aside")
    as_stranger("mkfifo", "-m", "666", path)


def case_fifo_duplicate_log():
    with tempfile.TemporaryDirectory(prefix="zelvik-hostile-") as folder:
        inst = harness.Installation(folder, BUILD)
        try:
            inst.start()
            open_to_strangers(inst)
            inst.add_invoices(2)
            ended, _, _ = inst.run_pass(timeout=120)
            inst.wait_servers_gone(60)
            log = os.path.join(inst.work_dir(), "zelvik.log")
            plant_fifo(log)
            inst.add_invoices(2, first=3)
            started = time.monotonic()
            ended, _, events = inst.run_pass(timeout=90)
            took = time.monotonic() - started
            check(ended, "duplicate-log FIFO: the pass did not end (client status %s: %s)" % (
                inst.last_status, inst.last_output[-3:]))
            check(any((e[3], e[4]) == (S, 17) for e in events),
                  "duplicate-log FIFO: the sender did not report the unreadable log: %s" % [e[1:5] for e in events])
            check(sorted(inst.received()) == ["invoice_000001.xml", "invoice_000002.xml"],
                  "duplicate-log FIFO: sent without the log: %s" % sorted(inst.received()))
            lines = [line for line in program_log(inst).splitlines() if log in line and "not a regular file" in line]
            check(lines, "duplicate-log FIFO: no program-log line names %s as no regular file" % log)
            print("duplicate-log FIFO: pass ended after %.1f s; %s" % (took, lines[:1]), flush=True)
            inst.wait_servers_gone(60)
        finally:
            inst.stop()


def case_fifo_settings():
    with tempfile.TemporaryDirectory(prefix="zelvik-hostile-") as folder:
        inst = harness.Installation(folder, BUILD)
        try:
            inst.start()
            os.chmod(folder, 0o755)
            for part in ("home", "home/.config", "home/.config/Velnor"):
                os.chmod(os.path.join(folder, part), 0o755)
            os.chmod(settings_dir(inst), 0o777)
            ini = os.path.join(settings_dir(inst), "zelvik.ini")
            plant_fifo(ini)
            try:
                answer = subprocess.run([inst.script, "zelvik", "get", "zelvikVersion"], env=inst.env, timeout=60,
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
                check(answer.returncode == 0, "settings FIFO: the property read failed: %s" % answer.stdout[-300:])
            except subprocess.TimeoutExpired:
                check(False, "settings FIFO: the server's start hung on the pipe")
            lines = [line for line in program_log(inst).splitlines() if ini in line and "not a regular file" in line]
            check(lines, "settings FIFO: no program-log line names %s as no regular file" % ini)
            print("settings FIFO: %s" % lines[:1], flush=True)
            for pid in inst.server_pids():
                os.kill(pid, 9)
        finally:
            inst.stop()


# ---- secrets at debug level

PASSWORD = "zkPwAlpha7;zkPwBeta8,zkPwGamma9"
URL_PASSWORD = "zkDlAlpha7;zkDlBeta8,zkDlGamma9"


def case_secrets():
    with tempfile.TemporaryDirectory(prefix="zelvik-hostile-") as folder:
        inst = harness.Installation(folder, BUILD)
        try:
            inst.start()
            ini = os.path.join(settings_dir(inst), "zelvik.ini")
            text = open(ini, newline="").read()
            text = text.replace("downUrl=http://", "downUrl=http://zkuser:%s@" % URL_PASSWORD)
            with open(ini, "w", newline="") as out:
                out.write(text + "debug=1\r\n")
            # The start command quotes each argument, as the project's own does.
            inst.env["HIN_CLIENT_INFO"] += ' "--password" "%s"' % PASSWORD
            inst.add_invoices(2)
            ended, _, events = inst.run_pass(timeout=120)
            check(ended, "secrets: the pass did not end (client status %s: %s)" % (inst.last_status, inst.last_output[-3:]))
            inst.wait_servers_gone(60)
            log = program_log(inst)
            check("startDetached" in log or "is HIN-Client is running" in log,
                  "secrets: the pass never looked for the HIN Client")
            check("zkuser:***@" in log, "secrets: the masked download URL is not in the program log")
            places = [inst.work_dir()] + [settings_dir(inst)]
            for place in places:
                for name in files_below(place):
                    if name.startswith("zelvik.ini"):
                        continue  # the settings themselves
                    data = open(os.path.join(place, name), "rb").read()
                    for secret in (PASSWORD, URL_PASSWORD):
                        for part in secret.replace(",", ";").split(";"):
                            check(part.encode() not in data, "secrets: %r in %s" % (part, os.path.join(place, name)))
            for event in events:
                check(PASSWORD not in event[5] and URL_PASSWORD not in event[5], "secrets: in the event %s" % (event,))
            print("secrets: %d files looked through" % sum(len(files_below(p)) for p in places), flush=True)
        finally:
            inst.stop()


def main():
    drop_proxy_variables()
    old_umask = os.umask(0o022)
    chosen = ARGS.cases or CASES
    try:
        if "secrets" in chosen:
            case_secrets()
        if "pipes" in chosen:
            case_fifo_settings()
            case_fifo_duplicate_log()
        if "links" in chosen:
            case_links()
    finally:
        os.umask(old_umask)
    return outcome()


if __name__ == "__main__":
    sys.exit(main())
