#!/usr/bin/env python3
"""The start command of the simulated HIN Client (what HIN_CLIENT_INFO names).

  hin_client_start.py --state-dir DIR [start options] [simulator options] [-clientapiport]

With -clientapiport it prints the API port and ends: the port in DIR/port, or a free port that it
then keeps there. Without it, it starts hin_client_sim.py detached on that port (pid in
DIR/sim.pid, output in DIR/sim.log) with the simulator options and ends at once.
Every call is counted: one line per call in DIR/queries.log or DIR/starts.log.

Start options, for tests of the caller:
  --answer TEXT     print TEXT (Python escapes such as \\r\\n decoded) instead of the port
  --hang SECONDS    after printing, keep standard output open for so long
  --start-fails     in start mode, start nothing and end with 1
  --password TEXT   the login's password, as the HIN Client takes it (accepted, not checked)
"""

import codecs
import os
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def kept_port(state_dir):
    path = os.path.join(state_dir, "port")
    try:
        with open(path) as stored:
            return int(stored.read().strip())
    except (OSError, ValueError):
        port = free_port()
        with open(path + ".tmp", "w") as out:
            out.write("%d\n" % port)
        os.replace(path + ".tmp", path)
        return port


def count(state_dir, name):
    with open(os.path.join(state_dir, name), "a") as log:
        log.write("%d\n" % os.getpid())


def main(argv):
    if "-h" in argv or "--help" in argv:
        sys.stdout.write(__doc__)
        return 0
    query = "-clientapiport" in argv
    argv = [arg for arg in argv if arg != "-clientapiport"]
    state_dir = None
    answer = None
    hang = 0.0
    start_fails = False
    sim_args = []
    i = 0
    while i < len(argv):
        arg = argv[i]
        if arg in ("--state-dir", "--answer", "--hang", "--password") and i + 1 < len(argv):
            value = argv[i + 1]
            if arg == "--state-dir":
                state_dir = value
            elif arg == "--password":
                pass
            elif arg == "--answer":
                answer = codecs.decode(value, "unicode_escape")
            else:
                hang = float(value)
            i += 2
            continue
        if arg == "--start-fails":
            start_fails = True
        else:
            sim_args.append(arg)
        i += 1
    if not state_dir:
        sys.stderr.write("--state-dir is missing (--help for the usage)\n")
        return 2

    if query:
        count(state_dir, "queries.log")
        text = answer if answer is not None else "%d\n" % kept_port(state_dir)
        sys.stdout.buffer.write(text.encode("latin-1"))
        sys.stdout.flush()
        if hang > 0:
            time.sleep(hang)
        return 0

    count(state_dir, "starts.log")
    if start_fails:
        return 1
    port = kept_port(state_dir)
    with open(os.path.join(state_dir, "sim.log"), "ab") as log:
        subprocess.Popen(
            [sys.executable, os.path.join(HERE, "hin_client_sim.py"), "--port", str(port),
             "--pid-file", os.path.join(state_dir, "sim.pid")] + sim_args,
            stdin=subprocess.DEVNULL, stdout=log, stderr=log, start_new_session=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
