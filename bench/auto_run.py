#!/usr/bin/env python3
"""Whole Auto runs against the simulators on loopback, next to two floors measured in the same run.

  bench/auto_run.py BUILD_DIR [--shell-sample K] [--floor-sample K] [--perf FILE] [--no-inprocess] [N ...]

For each N (default 100 and 1000): N generated invoices of about 70 KB (each unique, valid against
the bench package's schema), then
  - floor, library: bench_invoice_floor does for each invoice what the steps do through the
    project's classes (parse, validate, duplicate-check keys, anonymise, encrypt), on the first K
    files (default 500);
  - floor, shell: per file xmllint --schema, xsltproc, openssl cms -encrypt and a curl POST of the
    encrypted text as an XML-RPC upload straight to the trust-center simulator, on the first K
    files (default 100);
  - through the server: one Auto pass of the real server started by the scripting client, with its
    events; invoices per second for each step (first to last file event) and for the whole pass
    (Auto to the send step's end), the server's CPU seconds per invoice (utime+stime from its
    /proc/PID/stat from the reader's first file to the end of the pass) and its peak RSS (VmHWM);
  - in-process: the same pass in bench_auto_inprocess, the engine without the COM server, on a
    second installation with the same invoices.
--perf FILE records the server with perf record -g from the reader's first file to the pass's end.
"""

import argparse
import os
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import xmlrpc.client

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools", "wholerun"))
import bench_invoices  # noqa: E402
import harness  # noqa: E402

STEPS = ("reader", "checker", "anonymizer", "sender")
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def zk_folder(inst):
    return os.path.join(inst.folder, "trust-center", "downloads", "zk")


def input_files(inst, limit):
    return [os.path.join(inst.input_dir(), name) for name in inst.invoices[:limit]]


# ---- floors

def library_floor(build, inst, limit):
    files = input_files(inst, limit)
    program = os.path.join(build, "bench", "bench_invoice_floor")
    out = subprocess.run([program, zk_folder(inst), "--repeat", "3"] + files, capture_output=True, text=True,
                         env=inst.env)
    match = re.search(r"floor_library invoices=(\d+) cpu_s=([\d.]+) wall_s=([\d.]+) per_s=([\d.]+) "
                      r"best_round_per_s=([\d.]+)", out.stdout)
    if out.returncode != 0 or not match:
        raise RuntimeError("bench_invoice_floor failed: %s %s" % (out.stdout, out.stderr))
    return len(files), float(match.group(4)), float(match.group(5))


SHELL_PIPELINE = r'''
set -e
schema="$1"; style="$2"; url="$3"; session="$4"; certs="$5"; work="$6"; shift 6
for file in "$@"; do
  xmllint --noout --schema "$schema" "$file" 2>/dev/null
  xsltproc "$style" "$file" > "$work/anonymised.xml"
  openssl cms -encrypt -des3 -in "$work/anonymised.xml" -outform PEM $certs > "$work/block.pem"
  { printf '<?xml version="1.0"?><methodCall><methodName>zelvik.dropvault.write</methodName><params>'
    printf '<param><value><string>%s</string></value></param><param><value><string>' "$session"
    sed -e 's/&/\&amp;/g' -e 's/</\&lt;/g' -e 's/>/\&gt;/g' "$work/block.pem"
    printf '</string></value></param></params></methodCall>'; } > "$work/call.xml"
  curl -sS --fail --noproxy '*' -H 'Content-Type: text/xml' --data-binary @"$work/call.xml" "$url" \
    | grep -q 'document accepted'
done
'''


def shell_floor(inst, limit):
    files = input_files(inst, limit)
    work = tempfile.mkdtemp(prefix="shell-floor-", dir=inst.folder)
    schemas = os.path.join(work, "schemas")
    os.makedirs(schemas)
    for name in os.listdir(bench_invoices.BENCH_PACKAGE):
        if name.endswith(".xsd"):
            shutil.copy(os.path.join(bench_invoices.BENCH_PACKAGE, name), schemas)
    shutil.copy(os.path.join(harness.FIXTURES, "package", "common_types.xsd"), schemas)
    session = xmlrpc.client.ServerProxy(inst.tc_url + "/").zelvik.session.new("zelvik", "dorvan", "Dropvault")["session"]
    certs = " ".join(os.path.join(zk_folder(inst), "certs", name) for name in sorted(os.listdir(os.path.join(zk_folder(inst), "certs"))))
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    started = time.monotonic()
    subprocess.run(["bash", "-c", SHELL_PIPELINE, "shell-floor", os.path.join(schemas, "invoice_bench.xsd"),
                    os.path.join(bench_invoices.BENCH_PACKAGE, "anonymise_bench.xsl"),
                    inst.tc_url + "/dropvault/write", session, certs, work] + files, check=True, env=inst.env)
    wall = time.monotonic() - started
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    shutil.rmtree(work, ignore_errors=True)
    # What the shell stored is no submission of the run: the simulator forgets its calls and documents.
    inst.sim("/_sim/config", {"forget": True})
    for name in os.listdir(inst.store):
        os.unlink(os.path.join(inst.store, name))
    return len(files), cpu, wall



# ---- through the server

def proc_cpu_seconds(pid):
    try:
        fields = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS  # utime, stime
    except (OSError, IndexError, ValueError):
        return None


def peak_rss_kb(inst, stop, peak):
    while not stop.is_set():
        for pid in inst.server_pids():
            try:
                for line in open("/proc/%d/status" % pid):
                    if line.startswith("VmHWM:"):
                        peak[0] = max(peak[0], int(line.split()[1]))
            except OSError:
                pass
        stop.wait(0.05)


def step_rates(events, origin_of, now_index=0):
    """{step: (files, seconds)} from the file events (code 2) of each step's origin."""
    rates = {}
    for step in STEPS:
        times = [e[now_index] for e in events if origin_of(e) == harness.ORIGINS[step] and e[-1] == 2]
        if len(times) > 1:
            rates[step] = (len(times), times[-1] - times[0])
    return rates


def print_steps(rates):
    for step in STEPS:
        if step in rates:
            files, span = rates[step]
            print("    %-10s %6d files in %7.2f s: %7.1f invoices/s" % (step, files, span, (files - 1) / span if span else 0))


def server_pass(inst, count, perf_file, perf_graph):
    stop, peak = threading.Event(), [0]
    watcher = threading.Thread(target=peak_rss_kb, args=(inst, stop, peak))
    watcher.start()
    marks = {}
    perf = []

    def on_event(event):
        _, _, _, origin, code, _ = event
        if "cpu_first" not in marks and origin == harness.ORIGINS["reader"] and code == 2:
            pids = inst.server_pids()
            if pids:
                marks["pid"] = pids[0]
                marks["cpu_first"] = proc_cpu_seconds(pids[0])
                marks["first"] = event[0]
                if perf_file:
                    perf.append(subprocess.Popen(["perf", "record", "-F", "499", "--call-graph", perf_graph, "-q", "-o", perf_file,
                                                  "-p", str(pids[0])],
                                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        if origin == harness.ORIGINS["sender"] and code == 1 and event[2] == harness.MC_MODULE and "pid" in marks:
            marks["cpu_end"] = proc_cpu_seconds(marks["pid"])

    started = time.monotonic()
    ended, _, events = inst.run_pass(timeout=3600, on_event=on_event)
    for process in perf:
        process.send_signal(signal.SIGINT)
        process.wait()
    stop.set()
    watcher.join()
    total = (events[-1][0] - started) if events else 0
    rates = step_rates([(e[0], e[3], e[4]) for e in events], lambda e: e[1])
    cpu = (marks.get("cpu_end") or 0) - (marks.get("cpu_first") or 0)
    archived = sum(1 for places in inst.locations().values() if places and places[0].startswith("work/archive"))
    stored = sum(inst.received().values())
    print("  server (COM, scripting client's events): ended=%s whole pass %.2f s: %.1f invoices/s; start-up %.2f s" % (
        ended, total, count / total if total else 0, marks.get("first", started) - started))
    print("    server CPU %.2f s from the first file on: %.2f ms per invoice; peak RSS %.1f MB" % (
        cpu, 1000.0 * cpu / count, peak[0] / 1024.0))
    print_steps(rates)
    print("    archived %d of %d, trust center stored %d" % (archived, count, stored))
    return count / total if total else 0, cpu / count, peak[0]


def inprocess_pass(build, inst, count):
    program = os.path.join(build, "bench", "bench_auto_inprocess")
    process = subprocess.Popen([program], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=inst.env, text=True)
    output = process.stdout.read()
    _, status, usage = os.wait4(process.pid, 0)
    process.returncode = os.waitstatus_to_exitcode(status)
    events = [tuple(float(x) if i == 0 else int(x) for i, x in enumerate(line.split()[1:]))
              for line in output.splitlines() if line.startswith("event ")]
    match = re.search(r"pass wall_s=([\d.]+) cpu_s=([\d.]+)", output)
    if process.returncode != 0 or not match:
        print("  in-process: failed (status %d)" % process.returncode)
        return None
    wall = float(match.group(1))
    # (seconds, level, class, origin, code)
    rates = step_rates([(e[0], e[3], e[4]) for e in events], lambda e: e[1])
    firsts = [e[0] for e in events if e[3] == harness.ORIGINS["reader"] and e[4] == 2]
    ends = [e[0] for e in events if e[3] == harness.ORIGINS["sender"] and e[4] == 1 and e[2] == harness.MC_MODULE]
    stored = sum(inst.received().values())
    print("  in-process (engine without the server): whole pass %.2f s: %.1f invoices/s; start-up %.2f s" % (
        wall, count / wall if wall else 0, firsts[0] if firsts else 0))
    print("    process CPU %.2f s (whole pass): %.2f ms per invoice; peak RSS %.1f MB; pass ended=%s" % (
        float(match.group(2)), 1000.0 * float(match.group(2)) / count, usage.ru_maxrss / 1024.0, bool(ends)))
    print_steps(rates)
    print("    trust center stored %d" % stored)
    return count / wall if wall else 0


def run(build, count, options):
    print("N=%d invoices of about %d KB" % (count, bench_invoices.TARGET_BYTES // 1024))
    with tempfile.TemporaryDirectory(prefix="zelvik-bench-") as folder:
        inst = harness.Installation(os.path.join(folder, "server"), build, bench_package=True)
        os.makedirs(inst.folder)
        try:
            inst.start()
            inst.add_bench_invoices(count)
            files, mean_rate, library_rate = library_floor(build, inst, options.floor_sample)
            print("  floor, library calls: %d invoices, 3 rounds, fastest %.2f ms CPU each: %.1f invoices/s "
                  "(all rounds %.1f/s)" % (files, 1000.0 / library_rate, library_rate, mean_rate))
            files, cpu, wall = shell_floor(inst, options.shell_sample)
            shell_rate = files / wall
            print("  floor, shell pipeline: %d invoices in %.2f s (%.2f s CPU): %.1f invoices/s" % (
                files, wall, cpu, shell_rate))
            rate, cpu_each, _ = server_pass(inst, count, options.perf, options.perf_call_graph)
            print("    whole pass against the floors: %.2f of the library's rate, %.1f times the shell's" % (
                rate / library_rate, rate / shell_rate))
        finally:
            inst.stop()
        if options.no_inprocess:
            return
        inst = harness.Installation(os.path.join(folder, "inprocess"), build, bench_package=True)
        os.makedirs(inst.folder)
        try:
            inst.start()
            inst.add_bench_invoices(count)
            rate = inprocess_pass(build, inst, count)
            if rate:
                print("    whole pass against the floors: %.2f of the library's rate, %.1f times the shell's" % (
                    rate / library_rate, rate / shell_rate))
        finally:
            inst.stop()
    sys.stdout.flush()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build")
    parser.add_argument("counts", nargs="*", type=int, default=[100, 1000])
    parser.add_argument("--shell-sample", type=int, default=100, help="files timed through the shell pipeline")
    parser.add_argument("--floor-sample", type=int, default=300, help="files timed through the library floor")
    parser.add_argument("--perf", help="perf record -g output of the server's pass (the last N's)")
    parser.add_argument("--perf-call-graph", default="dwarf,16384", help="perf's --call-graph (fp is lighter)")
    parser.add_argument("--no-inprocess", action="store_true")
    options = parser.parse_args()
    build = os.path.abspath(options.build)
    print("load average before: %s" % " ".join(open("/proc/loadavg").read().split()[:3]))
    for count in options.counts:
        run(build, count, options)
    print("load average after: %s" % " ".join(open("/proc/loadavg").read().split()[:3]))


if __name__ == "__main__":
    main()
