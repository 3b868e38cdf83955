#!/usr/bin/env python3
"""Runs one automatic pass of the real server through the scripting client and prints its events.

  drive.py MCOMSCRIPT [--timeout SECONDS] [PROPERTY=VALUE ...]

Starts `MCOMSCRIPT zelvik ...`, which activates the registered server by its ProgID, sets the
given properties, reads a few, calls Auto and then receives events. Every line the scripting
client prints is shown as it arrives. A pass has ended when the send step reports its end (the
event of class mcModule, origin moPSender, code 1); the client is then stopped. Exit code 0 when
the pass ended and Auto was accepted, 1 otherwise.
"""

import argparse
import re
import subprocess
import sys
import time

# zelvikEvent level class origin code "file" "text"
EVENT = re.compile(r'^zelvikEvent (-?\d+) (-?\d+) (-?\d+) (-?\d+) "((?:[^"\\]|\\.)*)" "((?:[^"\\]|\\.)*)"$')
LEVELS = {0: "debug", 1: "info", 2: "warning", 3: "error", 4: "fatal"}
ORIGINS = {0: "reader", 1: "checker", 2: "anonymizer", 3: "encrypter", 4: "sender", 5: "dv-receiver",
           6: "dv-checker", 7: "downloader", 8: "writer"}
MC_MODULE, MO_SENDER = 2, 4


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("mcomscript")
    parser.add_argument("--timeout", type=float, default=180)
    parser.add_argument("settings", nargs="*", help="PROPERTY=VALUE to put before the run")
    options = parser.parse_intermixed_args()

    command = [options.mcomscript, "zelvik"]
    for setting in options.settings:
        name, _, value = setting.partition("=")
        command += ["put", name, value]
    for name in ("zelvikVersion", "trustCenter", "inputDirectory", "workDirectory", "asasVersion"):
        command += ["get", name]
    command += ["call", "Auto", "events", "1000000", str(int(options.timeout * 1000))]

    client = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    ended = False
    deadline = time.monotonic() + options.timeout + 10
    labels = ["zelvikVersion", "trustCenter", "inputDirectory", "workDirectory", "asasVersion"]
    try:
        for raw in client.stdout:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            match = EVENT.match(line)
            if not match:
                label = labels.pop(0) if labels else "client"
                print("%-16s %s" % (label + ":", line), flush=True)
                continue
            level, mclass, origin, code = (int(match.group(i)) for i in range(1, 5))
            file_name, text = match.group(5), match.group(6)
            print("event  %-7s %-10s code %-3d %-22s %s" % (LEVELS.get(level, level), ORIGINS.get(origin, origin),
                                                            code, file_name, text), flush=True)
            if mclass == MC_MODULE and origin == MO_SENDER and code == 1:
                ended = True
                break
            if time.monotonic() > deadline:
                break
    finally:
        if client.poll() is None:
            client.terminate()
        try:
            client.wait(timeout=10)
        except subprocess.TimeoutExpired:
            client.kill()
            client.wait()
    if not ended:
        print("the pass did not end within %d s (scripting client ended with %s)" % (options.timeout,
                                                                                     client.returncode))
        return 1
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        sys.exit(130)
