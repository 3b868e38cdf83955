#!/usr/bin/env python3
"""A private installation of the real zelvik server against the simulators on loopback.

Sets up a folder the way tools/demo/run does (trust-center simulator with configuration, schemas,
package and recipients' certificates; the HIN Client simulator through HIN_CLIENT_INFO; the
user's settings; the server registered for a private user), writes generated invoices into the
input folder and runs Auto passes through the scripting client, optionally killing the server
with SIGKILL at a chosen event. Used by the crash test and the whole-run benchmark.
"""

import glob
import json
import os
import re
import signal
import subprocess
import sys
import threading
import time
import urllib.request
import xml.etree.ElementTree

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_invoices  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
FIXTURES = os.path.join(ROOT, "tests", "fixtures", "config")
PYTHON = sys.executable

# zelvikEvent level class origin code "file" "text"
EVENT = re.compile(r'^zelvikEvent (-?\d+) (-?\d+) (-?\d+) (-?\d+) "((?:[^"\\]|\\.)*)" "((?:[^"\\]|\\.)*)"$')
ORIGINS = {"reader": 0, "checker": 1, "anonymizer": 2, "encrypter": 3, "sender": 4, "downloader": 7}
MC_MODULE, MO_SENDER = 2, 4
WORK_FOLDERS = ("input", "valid", "output", "archive", "err")


def invoice_text(number, padding=0):
    """A unique invoice of the fixtures' version 2 schema; padding adds that many lines to grow it,
    comments naming services (the schema has no element for them and ignores comments)."""
    services = "".join(
        '  <!-- Leistung %05d: Konsultation, jede weitere 5 Min. (Grundkonsultation), Rechnung %d, '
        '1 x %d.%02d -->\n' % (index, number, 10 + index % 90, index % 100)
        for index in range(padding))
    return ('<?xml version="1.0" encoding="UTF-8"?>\n'
            '<inv:request xmlns:inv="urn:zelvik:fixture:invoice:v2" language="de">\n'
            '  <inv:invoice id="R-9%06d" timestamp="%d" amount="%d.%02d" date_end="2024-06-11"/>\n'
            '  <inv:biller ean="7601000000110" zsr="Z654321"/>\n'
            '  <inv:provider ean="7601000000127"/>\n'
            '  <inv:patient>\n'
            '    <inv:name>Patient Nummer %d</inv:name>\n'
            '    <inv:birthdate>19%02d-%02d-%02d</inv:birthdate>\n'
            '  </inv:patient>\n%s'
            '</inv:request>\n') % (number, 1718000000 + number, 50 + number % 400, number % 100, number,
                                   40 + number % 60, 1 + number % 12, 1 + number % 28, services)


def center_recipients(config_text, tcid):
    """The recipients a center of the configuration text names: its rcpt items, blanks around them dropped."""
    for center in xml.etree.ElementTree.fromstring(config_text.encode("utf-8")).iter("center"):
        if center.get("TCid") == tcid:
            return [item.strip() for item in center.get("rcpt", "").split(",") if item.strip()]
    return []


class Installation:
    def __init__(self, folder, build, stall_seconds=0, bench_package=False, first_rules=(), relay_silence=None):
        """bench_package: the configuration also holds the rule of the benchmark's 70 KB invoices.
        first_rules: (rule element text, {package file name: path}) pairs, rules put before the others.
        relay_silence: seconds the HIN Client's proxy lets an exchange stay silent (its default: 30)."""
        self.relay_silence = relay_silence
        self.folder = folder
        self.bench_package = bench_package
        self.first_rules = list(first_rules)
        self.build = os.path.abspath(build)
        self.server = os.path.join(self.build, "src", "win32", "zelvik", "zelvik")
        self.script = os.path.join(self.build, "platform", "mcom", "tools", "mcomscript")
        self.runtime = os.path.join(folder, "run")
        self.store = os.path.join(folder, "trust-center", "store")
        self.tc = None
        self.tc_url = None
        self.env = None
        self.invoices = []
        self.history = []  # the events of every pass, in order

    # ---- set-up
    def start(self):
        d = self.folder
        home = os.path.join(d, "home")
        downloads = os.path.join(d, "trust-center", "downloads")
        for sub in ("config", "certs", "schemas"):
            os.makedirs(os.path.join(downloads, "zk", sub))
        os.makedirs(self.store)
        os.makedirs(os.path.join(home, ".config", "Velnor", "zelvik-dorvan"))
        for sub in ("registry", "input", "hin"):
            os.makedirs(os.path.join(d, sub))
        os.makedirs(self.runtime, mode=0o700)
        os.makedirs(os.path.join(d, "recipients"), mode=0o700)
        env = {k: v for k, v in os.environ.items()
               if k.lower() not in ("http_proxy", "https_proxy", "no_proxy", "all_proxy")
               and k not in ("DISPLAY", "WAYLAND_DISPLAY", "XDG_DOCUMENTS_DIR")}
        env.update(HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                   VELNOR_REGISTRY_DIR=os.path.join(d, "registry"), XDG_RUNTIME_DIR=self.runtime,
                   LC_ALL="C", PATH="/usr/bin:" + env.get("PATH", "/bin"))
        self.env = env

        self.tc = subprocess.Popen(
            [PYTHON, os.path.join(ROOT, "tools", "sim", "trust_center_sim.py"), "--download-root", downloads,
             "--store-dir", self.store, "--lifetime", "3000"],
            stdout=subprocess.PIPE, stderr=open(os.path.join(d, "trust-center", "sim.log"), "wb"), env=env)
        port = self.tc.stdout.readline().decode().strip()
        if not port.isdigit():
            raise RuntimeError("the trust-center simulator did not start")
        self.tc_url = "http://127.0.0.1:%s" % port

        text = open(os.path.join(FIXTURES, "zelvik.xml"), encoding="utf-8").read()
        text = text.replace("http://127.0.0.1:8080/", self.tc_url + "/")
        if self.bench_package:
            rule_text = open(os.path.join(bench_invoices.BENCH_PACKAGE, "rule.xml"), encoding="utf-8").read()
            text = text.replace("  </rules>", "    " + rule_text.strip() + "\n  </rules>", 1)
        for rule_text, _ in self.first_rules:
            text = text.replace("<rules>\n", "<rules>\n    " + rule_text.strip() + "\n", 1)

        def rule(match):
            body, version = match.group(0), match.group(1)
            body = re.sub(r'(<regex expression="[^"]*)"', r'\1|rule=.%s."' % version, body, count=1)
            return re.sub(r'( *)</transformers>', r'\1  <transformer name="encrypt.xsl"/>\n\1</transformers>',
                          body, count=1)
        text = re.sub(r'<rule version="([^"]+)">.*?</rule>', rule, text, flags=re.S)
        with open(os.path.join(downloads, "zk", "config", "zelvik.xml"), "w", encoding="utf-8") as out:
            out.write(text)
        with open(os.path.join(FIXTURES, "zelvik.xsd"), "rb") as src, \
                open(os.path.join(downloads, "zk", "schemas", "zelvik.xsd"), "wb") as out:
            out.write(src.read())
        entries = ["schemas/", "xsl/encrypt.xsl=" + os.path.join(ROOT, "tools", "demo", "encrypt.xsl")]
        for name in sorted(os.listdir(os.path.join(FIXTURES, "package"))):
            path = os.path.join(FIXTURES, "package", name)
            entries.append(("schemas/" if name.endswith(".xsd") else "xsl/") + name + "=" + path)
        if self.bench_package:
            for name in sorted(os.listdir(bench_invoices.BENCH_PACKAGE)):
                if name.endswith((".xsd", ".xsl")):
                    path = os.path.join(bench_invoices.BENCH_PACKAGE, name)
                    entries.append(("schemas/" if name.endswith(".xsd") else "xsl/") + name + "=" + path)
        for _, files in self.first_rules:
            for name, path in sorted(files.items()):
                entries.append(("schemas/" if name.endswith(".xsd") else "xsl/") + name + "=" + path)
        subprocess.run([PYTHON, os.path.join(ROOT, "tests", "peers", "make_package.py"),
                        os.path.join(downloads, "zk", "zk-schemas.zip")] + entries, check=True)
        # A throw-away key and certificate per recipient of the selected center (trustCenterID=1).
        for recipient in center_recipients(text, "1"):
            key = os.path.join(d, "recipients", recipient + ".key")
            crt = os.path.join(d, "recipients", recipient + ".crt")
            subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256", "-days", "1",
                            "-subj", "/CN=%s" % recipient, "-addext", "basicConstraints=critical,CA:FALSE",
                            "-keyout", key, "-out", crt],
                           check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            with open(crt, "rb") as src, open(os.path.join(downloads, "zk", "certs", recipient + ".crt"), "wb") as out:
                out.write(src.read())

        ini = os.path.join(home, ".config", "Velnor", "zelvik-dorvan", "zelvik.ini")
        with open(ini, "w", newline="") as out:
            out.write("[globals]\r\nasasLogin=dr.muster\r\ndownUrl=%s/zk\r\ninputDir=%s/\r\ntrustCenterID=1\r\n"
                      "workDir=%s/\r\n" % (self.tc_url, self.input_dir(), self.work_dir()))
        env["HIN_CLIENT_INFO"] = '"%s" "%s" --state-dir "%s" --identity dr.muster --lifetime 3000' % (
            PYTHON, os.path.join(ROOT, "tools", "sim", "hin_client_start.py"), os.path.join(d, "hin"))
        if self.relay_silence is not None:
            env["HIN_CLIENT_INFO"] += " --relay-silence %g" % self.relay_silence
        subprocess.run([self.server, "-RegServerPerUser"], check=True, env=env)

    def input_dir(self):
        return os.path.join(self.folder, "input")

    def work_dir(self):
        return os.path.join(self.folder, "work")

    def add_invoices(self, count, padding=0, first=1):
        for number in range(first, first + count):
            name = "invoice_%06d.xml" % number
            with open(os.path.join(self.input_dir(), name), "w", encoding="utf-8") as out:
                out.write(invoice_text(number, padding))
            self.invoices.append(name)

    def add_bench_invoices(self, count, first=1):
        """count invoices of about 70 KB for the bench package's rule (needs bench_package)."""
        self.invoices += bench_invoices.write_invoices(self.input_dir(), count, first)

    def sim(self, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        with urllib.request.urlopen(urllib.request.Request(self.tc_url + path, data=data), timeout=30) as answer:
            return answer.read()

    def stop(self):
        for pid in self.server_pids():
            os.kill(pid, signal.SIGKILL)
        try:
            subprocess.run([self.server, "-UnregServerPerUser"], env=self.env, timeout=30,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        except (OSError, subprocess.TimeoutExpired):
            pass
        pid_file = os.path.join(self.folder, "hin", "sim.pid")
        if os.path.exists(pid_file):
            try:
                os.kill(int(open(pid_file).read().strip() or 0), signal.SIGTERM)
            except (ValueError, OSError):
                pass
        if self.tc:
            self.tc.terminate()
            try:
                self.tc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.tc.kill()
                self.tc.wait()

    # ---- passes
    def server_pids(self):
        found = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                if os.readlink("/proc/%s/exe" % pid) != self.server:
                    continue
                with open("/proc/%s/environ" % pid, "rb") as handle:
                    if ("XDG_RUNTIME_DIR=%s" % self.runtime).encode() in handle.read().split(b"\0"):
                        found.append(int(pid))
            except OSError:
                pass
        return found

    def wait_listening(self, seconds=30):
        """True once a server listens in the runtime folder (its class socket exists)."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            for base, _, names in os.walk(self.runtime):
                if any(name.endswith(".sock") for name in names) and self.server_pids():
                    return True
            time.sleep(0.05)
        return False

    def wait_servers_gone(self, seconds=30):
        deadline = time.monotonic() + seconds
        while self.server_pids() and time.monotonic() < deadline:
            time.sleep(0.05)
        return not self.server_pids()

    def run_pass(self, kill_at=None, timeout=300, settings=("withArchive=true",), on_event=None, method="Auto",
                 last_origin=MO_SENDER, stop_when=None, arguments=()):
        """One Auto pass (or one call of another method, with arguments, that ends with the module
        end event of last_origin). kill_at=(origin, code, count): SIGKILL the server at that event.
        stop_when: a test of each event that ends the pass early (ended then true as well).

        Returns (ended, killed, events)."""
        command = [self.script, "zelvik"]
        for setting in settings:
            name, _, value = setting.partition("=")
            command += ["put", name, value]
        command += ["call", method] + list(arguments) + ["events", "100000000", str(int(timeout * 1000))]
        client = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=self.env)
        ended = killed = False
        events = []
        self.last_output = []
        seen = 0
        # The client waits for events until its time-out; a server that died on its own (not by
        # our kill) ends the pass at once.
        done, serving = threading.Event(), threading.Event()
        self.server_died = False

        def watch_server():
            while not serving.wait(0.2):  # the pass's server announced itself by an event
                if done.is_set():
                    return
            while not done.wait(0.2):
                if not self.server_pids() and client.poll() is None:
                    self.server_died = True
                    client.terminate()
                    return
        watcher = threading.Thread(target=watch_server, daemon=True)
        watcher.start()
        try:
            for raw in client.stdout:
                line = raw.decode("utf-8", "replace").rstrip("\n")
                match = EVENT.match(line)
                if not match:
                    self.last_output.append(line)
                    continue
                level, mclass, origin, code = (int(match.group(i)) for i in range(1, 5))
                event = (time.monotonic(), level, mclass, origin, code, match.group(5))
                events.append(event)
                self.history.append(event)
                serving.set()
                if on_event:
                    on_event(event)
                if kill_at and (origin, code) == kill_at[:2]:
                    seen += 1
                    if seen >= kill_at[2]:
                        for pid in self.server_pids():
                            os.kill(pid, signal.SIGKILL)
                        killed = True
                        break
                if (mclass == MC_MODULE and origin == last_origin and code == 1) or (stop_when and stop_when(event)):
                    ended = True
                    break
        finally:
            done.set()
            watcher.join()
            if client.poll() is None:
                client.terminate()
            try:
                client.wait(timeout=10)
            except subprocess.TimeoutExpired:
                client.kill()
                client.wait()
        self.last_status = client.returncode
        if killed:
            self.wait_servers_gone()
        return ended, killed, events

    # ---- where things are
    def locations(self):
        """{invoice file name: [folders holding it]} over the input folder and the work tree."""
        found = {name: [] for name in self.invoices}
        places = [("inputDir", self.input_dir())] + [(f, os.path.join(self.work_dir(), f)) for f in WORK_FOLDERS]
        for label, folder in places:
            for base, _, names in os.walk(folder):
                for name in names:
                    for invoice in self.invoices:
                        if name == invoice or name.startswith(invoice[:-4] + "."):
                            found[invoice].append(os.path.relpath(os.path.join(base, name), self.folder))
        return found

    def session_lines(self):
        """The fields of every line of the session logs in the work folder (time, level, class,
        origin, code, file, text), oldest first."""
        lines = []
        for path in sorted(glob.glob(os.path.join(self.work_dir(), "logs", "*.log"))):
            with open(path, encoding="latin-1") as handle:
                for line in handle:
                    fields = line.rstrip("\r\n").split("|", 6)
                    if len(fields) == 7 and fields[0].isdigit():
                        lines.append(fields)
        return lines

    def received(self):
        """{invoice file name: times the trust center stored it}, read from its stored documents
        (those set aside by a reset of the simulator too): the header's file name, or for a
        document without one (the benchmark's) the file its readable invoice number names."""
        counts = {}
        paths = []
        for base, _, names in os.walk(self.store):
            paths += [os.path.join(base, name) for name in names if name.startswith("document-")]
        for path in paths:
            name = os.path.relpath(path, self.store)
            text = open(path, encoding="utf-8", errors="replace").read()
            match = re.search(r'<header [^>]*\bfile="([^"]+)"', text)
            number = re.search(r'<(?:\w+:)?invoice [^>]*\bid="R-9(\d{6})"', text)
            key = match.group(1) if match else "invoice_%s.xml" % number.group(1) if number else "?" + name
            counts[key] = counts.get(key, 0) + 1
        return counts
