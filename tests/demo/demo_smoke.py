#!/usr/bin/env python3
"""Runs tools/demo/run in a private folder and checks what it left there; then runs the README's
steps of a pass of one's own in that folder, as they stand there, with another trust center chosen
in the settings than the demo's, and checks that pass too: its invoices sent, encrypted for that
center's recipients.

  demo_smoke.py SOURCE_DIR BUILD_DIR
"""

import glob
import os
import re
import subprocess
import signal
import sys
import tempfile
import time
import xml.etree.ElementTree

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "demo"))
import show_results  # noqa: E402


def read(path):
    with open(path, "rb") as handle:
        return handle.read()


def servers_of(runtime):
    """Processes whose environment names the demo's runtime folder."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/environ" % pid, "rb") as handle:
                if ("XDG_RUNTIME_DIR=%s" % runtime).encode() in handle.read().split(b"\0"):
                    found.append(pid)
        except OSError:
            pass
    return found


def stop_hin_simulator(demo):
    """The HIN Client simulator that the server of the README's pass started ends after 120 s."""
    try:
        os.kill(int(read(os.path.join(demo, "hin", "sim.pid")).strip()), signal.SIGTERM)
    except (OSError, ValueError):
        pass


def centers_recipients(source):
    """{TCid: [recipient, ...]} of the fixture configuration, its rcpt items without blanks."""
    config = xml.etree.ElementTree.parse(os.path.join(source, "tests", "fixtures", "config", "zelvik.xml"))
    return {center.get("TCid"): [item.strip() for item in center.get("rcpt").split(",") if item.strip()]
            for center in config.getroot().iter("center")}


def choose_trust_center(demo, tcid):
    """Sets trustCenterID in the kept folder's settings, which the server reads when it starts."""
    path = os.path.join(demo, "home", ".config", "Velnor", "zelvik-dorvan", "zelvik.ini")
    text = read(path)
    chosen, count = re.subn(rb"(?m)^trustCenterID=\d*\r$", b"trustCenterID=" + tcid.encode() + b"\r", text)
    with open(path, "wb") as handle:
        handle.write(chosen)
    return count == 1


def readme_pass_steps(source, build):
    """The lines the README gives for the shell of a pass of one's own, on this build folder."""
    lines = open(os.path.join(source, "README.md"), encoding="utf-8").read().split("\n")
    start = next(i for i, line in enumerate(lines) if line.startswith("and in that new shell"))
    steps = []
    for line in lines[start + 1:]:
        if line.startswith("    "):
            steps.append(re.sub(r"(?<![\w/.$])build/", build + "/", line[4:]))
        elif steps:
            break
    return steps


def pass_of_ones_own(source, build, demo, invoices, recipients, check):
    """The README's steps in the kept folder: every invoice sent, the pass over at its end event, and
    each stored document encrypted for the given recipients (those of the center chosen)."""
    steps = readme_pass_steps(source, build)
    check(steps and steps[-1] == "exit", "the README's steps: %s" % steps)
    environment = dict(os.environ)
    environment["pass"] = demo
    try:
        run = subprocess.run(["bash"], input="\n".join(steps).encode() + b"\n", cwd=source, env=environment,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=300)
    except subprocess.TimeoutExpired as expired:
        check(False, "the README's pass did not end (the Auto example waits its whole time)")
        return (expired.output or b"").decode("utf-8", "replace")
    output = run.stdout.decode("utf-8", "replace")
    check("Senden/Empfangen abgeschlossen: %d kopiert, 0 fehlerhafte Rechnungsdateien" % len(invoices) in output,
          "the README's pass did not send every invoice")
    check(os.listdir(os.path.join(demo, "input")) == [], "the README's pass left invoices in the input folder")
    archived = [name for _, _, names in os.walk(os.path.join(demo, "work", "archive")) for name in names]
    check(len(archived) == 2 * len(invoices), "archived after the README's pass: %s" % sorted(archived))
    errors = [name for _, _, names in os.walk(os.path.join(demo, "work", "err")) for name in names]
    check(errors == [], "the README's pass put files in the error folder: %s" % errors)
    check("openssl cms -decrypt opens it with the key of each recipient it names" in output,
          "show_results did not open the documents of the README's pass")
    stored = sorted(glob.glob(os.path.join(demo, "trust-center", "store", "document-*.xml")))
    check(len(stored) == len(invoices), "stored by the README's pass: %s" % stored)
    for path in stored:
        data = read(path)
        named = show_results.named_recipients(data)
        check(named == recipients, "%s of the README's pass is for %s, not %s" % (path, named, recipients))
        problems = show_results.check_decrypts(demo, data)
        check(not problems, "%s of the README's pass: %s" % (path, problems))
    return output


def main(source, build):
    failures = []

    def check(condition, text):
        if not condition:
            failures.append(text)

    with tempfile.TemporaryDirectory(prefix="demo-smoke-") as temp:
        demo = os.path.join(temp, "demo")
        environment = dict(os.environ, ZELVIK_DEMO_DIR=demo)
        for name in ("http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY"):
            environment.pop(name, None)
        run = subprocess.run([os.path.join(source, "tools", "demo", "run"), build], env=environment,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=170)
        output = run.stdout.decode("utf-8", "replace")
        check(run.returncode == 0, "tools/demo/run ended with %d" % run.returncode)

        invoices = sorted(os.listdir(os.path.join(source, "tests", "fixtures", "config", "invoices")))
        check(os.listdir(os.path.join(demo, "input")) == [], "invoices left in the input folder")
        archived = {}
        for base, _, names in os.walk(os.path.join(demo, "work", "archive")):
            for name in names:
                archived[name] = read(os.path.join(base, name)).replace(b"\r\n", b"\n")  # text mode
        check(sorted(archived) == invoices, "archived %s, invoices %s" % (sorted(archived), invoices))
        errors = [name for _, _, names in os.walk(os.path.join(demo, "work", "err")) for name in names]
        check(errors == [], "files in the error folder: %s" % errors)
        # A key and a served certificate for every recipient of every center one may choose.
        centers = centers_recipients(source)
        every = sorted(recipient for items in centers.values() for recipient in items)
        keys = sorted(os.path.basename(path)[:-4] for path in glob.glob(os.path.join(demo, "recipients", "*.key")))
        check(keys == every, "recipient keys %s, recipients of the centers %s" % (keys, every))
        served = sorted(os.path.basename(path)[:-4]
                        for path in glob.glob(os.path.join(demo, "trust-center", "downloads", "zk", "certs", "*.crt")))
        check(served == every, "certificates served %s, recipients of the centers %s" % (served, every))
        stored = sorted(glob.glob(os.path.join(demo, "trust-center", "store", "document-*.xml")))
        check(len(stored) == len(invoices), "stored documents %s" % stored)
        for path in stored:
            data = read(path)
            name = os.path.basename(path)
            check(data in archived.values(), "%s is not what the server archived as sent" % name)
            lint = subprocess.run(["xmllint", "--noout", path], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            check(lint.returncode == 0, "%s is not well-formed: %s" % (name, lint.stderr))
            check(b"<payload" not in data, "%s holds the plaintext" % name)
            check(show_results.named_recipients(data) == centers.get("1"),
                  "%s is for %s, not the demo's center 1" % (name, show_results.named_recipients(data)))
            problems = show_results.check_decrypts(demo, data)
            check(not problems, "%s: %s" % (name, problems))
        # The anonymising stylesheet of the version 2 rule took the patient's name out.
        opened = []
        key = os.path.join(demo, "recipients", (centers.get("1") or ["none"])[0])
        for path in stored:
            try:
                opened.append(show_results.decrypt(read(path), key + ".key", key + ".crt"))
            except (ValueError, OSError):
                pass
        check(any(b"***" in part for part in opened), "the version 2 invoice was not anonymised")

        response = os.path.join(demo, "work", "responses", "R-2024-0001.xml")
        offered = read(os.path.join(source, "tools", "demo", "sample_response.xml"))
        check(os.path.exists(response) and read(response) == offered.replace(b"\n", b"\r\n"),
              "the response was not stored as offered (in text mode)")

        logs = glob.glob(os.path.join(demo, "work", "logs", "*.log"))
        check(len(logs) == 1, "session logs: %s" % logs)
        if logs:
            lines = read(logs[0]).decode("latin-1").split("\r\n")
            uploaded = [line for line in lines if line.split("|")[1:5] == ["1", "2", "4", "2"]]
            check(len(uploaded) == len(invoices), "upload lines in the session log: %s" % uploaded)
            check(any(line.endswith("|R-2024-0001.xml|Datei empfangen") for line in lines),
                  "no line for the stored response")
        leftovers = subprocess.run(["ps", "-eo", "args"], stdout=subprocess.PIPE).stdout.decode("utf-8", "replace")
        check(demo not in leftovers, "a process of the demo still runs")
        check(not servers_of(os.path.join(demo, "run")), "the demo's server still runs")

        if not failures:
            # The center with the most recipients among the others: the server downloads their
            # certificates from the demo's folder and the send step takes what it encrypted.
            other = max((tcid for tcid in centers if tcid != "1"), key=lambda tcid: len(centers[tcid]))
            check(choose_trust_center(demo, other), "no trustCenterID in the kept settings")
            output += pass_of_ones_own(source, build, demo, invoices, centers[other], check)
            # The HIN Client simulator that the server started ends after 120 s, the server 5 s after
            # its client: each process with the demo's runtime folder in its environment is gone soon.
            stop_hin_simulator(demo)
            for _ in range(300):
                if not servers_of(os.path.join(demo, "run")):
                    break
                time.sleep(0.1)
            check(not servers_of(os.path.join(demo, "run")), "a process of the README's pass still runs")

    if failures:
        sys.stdout.write(output)
        for failure in failures:
            print("FAILED: " + failure)
        return 1
    print("demo ok: %d invoices sent by the server, stored as archived and opened by openssl; the README's "
          "pass of one's own in the kept folder sent them again, to trust center %s" % (len(invoices), other))
    return 0


if __name__ == "__main__":
    if "-h" in sys.argv[1:] or "--help" in sys.argv[1:]:
        print(__doc__)
        sys.exit(0)
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1], sys.argv[2]))
