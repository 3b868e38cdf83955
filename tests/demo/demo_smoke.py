#!/usr/bin/env python3
"""Runs tools/demo/run in a private folder and checks what it left there.

  demo_smoke.py SOURCE_DIR BUILD_DIR
"""

import glob
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "demo"))
import show_results  # noqa: E402


def read(path):
    with open(path, "rb") as handle:
        return handle.read()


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
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=100)
        output = run.stdout.decode("utf-8", "replace")
        check(run.returncode == 0, "tools/demo/run ended with %d" % run.returncode)

        invoices = sorted(os.listdir(os.path.join(source, "tests", "fixtures", "config", "invoices")))
        sent = sorted(glob.glob(os.path.join(demo, "sent", "*")))
        check([os.path.basename(path)[3:] for path in sent] == invoices,
              "sent copies %s, invoices %s" % ([os.path.basename(p) for p in sent], invoices))
        plain = sorted(glob.glob(os.path.join(demo, "plain", "*")))
        check([os.path.basename(path) for path in plain] == [os.path.basename(path) for path in sent],
              "plaintext copies %s, sent %s" % ([os.path.basename(p) for p in plain], [os.path.basename(p) for p in sent]))
        keys = glob.glob(os.path.join(demo, "recipients", "*.key"))
        check(len(keys) == 2, "recipient keys of the selected trust center: %s" % keys)
        for index, path in enumerate(sent, start=1):
            stored = os.path.join(demo, "trust-center", "store", "document-%d.xml" % index)
            check(os.path.exists(stored) and read(stored) == read(path),
                  "document-%d.xml is not what was sent as %s" % (index, os.path.basename(path)))
            lint = subprocess.run(["xmllint", "--noout", stored], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            check(lint.returncode == 0, "document-%d.xml is not well-formed: %s" % (index, lint.stderr))
            if os.path.exists(stored):
                check(b"<payload" not in read(stored), "document-%d.xml holds the plaintext" % index)
                if index <= len(plain):
                    problems = show_results.check_decrypts(demo, read(stored), plain[index - 1])
                    check(not problems, "document-%d.xml: %s" % (index, problems))
        # The anonymising stylesheet of the second rule took the patient's name out.
        if len(plain) > 1:
            check(b"***" in read(plain[1]), "the version 2 invoice was not anonymised")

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

    if failures:
        sys.stdout.write(output)
        for failure in failures:
            print("FAILED: " + failure)
        return 1
    print("demo ok: %d invoices encrypted, uploaded, stored as sent and opened by openssl" % len(invoices))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
