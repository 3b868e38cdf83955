#!/usr/bin/env python3
"""Every command the README names answers -h and --help at once: usage on standard output, exit
code 0, nothing installed or built. The scripts also refuse an unknown option (exit code 2, usage
on standard error) and a demo folder that is not empty, before anything is installed or built.

  help_options.py SOURCE_DIR BUILD_DIR

The scripts run from a copy of scripts/ and tools/demo/, with programs in front of PATH that
stand in for the package tools and the build tools and only note that they were called.
"""

import glob
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile

TIMEOUT = 60  # seconds; an answer takes well under one, a build many minutes
STAND_INS = ("dpkg-query", "apt-get", "sudo", "cmake", "ctest", "ninja", "clang", "clang++", "make")
SCRIPTS = ("scripts/test", "scripts/demo", "scripts/extra-checks", "tools/demo/run")


def readme_commands(source, build):
    """The executable files the README names, in the source tree or the build folder."""
    text = open(os.path.join(source, "README.md"), encoding="utf-8").read()
    found = set()
    for name in re.findall(r"(?<![\w/.~-])(?:\./)?((?:scripts|tools|bench|tests)/[\w./-]+|build/[\w./*-]+)", text):
        name = name.rstrip(".")
        paths = glob.glob(os.path.join(build, name[len("build/"):])) if name.startswith("build/") \
            else [os.path.join(source, name)]
        for path in paths:
            if os.path.isfile(path) and os.access(path, os.X_OK) and not path.endswith(".so"):
                found.add(os.path.relpath(path, source) if path.startswith(source + "/") else path)
    return sorted(found)


def scratch_checkout(folder):
    """scripts/ and tools/demo/ of the checkout, and stand-ins that note each call."""
    root = os.path.join(folder, "checkout")
    source = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    shutil.copytree(os.path.join(source, "scripts"), os.path.join(root, "scripts"))
    shutil.copytree(os.path.join(source, "tools", "demo"), os.path.join(root, "tools", "demo"))
    bin_dir = os.path.join(folder, "bin")
    os.makedirs(bin_dir)
    calls = os.path.join(folder, "calls.log")
    for name in STAND_INS:
        path = os.path.join(bin_dir, name)
        with open(path, "w") as out:
            out.write('#!/bin/sh\necho "%s $*" >> %s\nexit 1\n' % (name, calls))
        os.chmod(path, 0o755)
    return root, bin_dir, calls


def listing(folder):
    return sorted(os.path.relpath(os.path.join(top, name), folder)
                  for top, dirs, files in os.walk(folder) for name in dirs + files)


def run(command, env, cwd):
    try:
        done = subprocess.run(command, cwd=cwd, env=env, stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=TIMEOUT)
        return done.returncode, done.stdout.decode("utf-8", "replace"), done.stderr.decode("utf-8", "replace")
    except subprocess.TimeoutExpired:
        return None, "", "no answer within %d s" % TIMEOUT


def main(source, build):
    source = os.path.abspath(source)
    build = os.path.abspath(build)
    failures = []

    def check(condition, text):
        if not condition:
            failures.append(text)

    with tempfile.TemporaryDirectory(prefix="zelvik-help-") as folder:
        root, bin_dir, calls = scratch_checkout(folder)
        temporary = os.path.join(folder, "tmp")
        os.makedirs(temporary)
        env = dict(os.environ, PATH=bin_dir + ":" + os.environ.get("PATH", "/usr/bin:/bin"), TMPDIR=temporary)
        env.pop("ZELVIK_DEMO_DIR", None)
        before = listing(root)

        def nothing_done(what):
            check(not os.path.exists(calls), "%s: called %s" % (what, open(calls).read().strip()
                                                               if os.path.exists(calls) else ""))
            check(listing(root) == before, "%s: left %s in the checkout" % (what, sorted(set(listing(root)) - set(before))))
            check(os.listdir(temporary) == [], "%s: left %s in TMPDIR" % (what, os.listdir(temporary)))
            for leftover in (calls,):
                if os.path.exists(leftover):
                    os.unlink(leftover)

        # The scripts, from the copy.
        for script in SCRIPTS:
            command = [os.path.join(root, script)] + ([build] if script == "tools/demo/run" else [])
            for option in ("-h", "--help"):
                code, out, err = run(command + [option], env, root)
                check(code == 0, "%s %s: exit code %s (%s)" % (script, option, code, err.strip()[-300:]))
                check("usage:" in out, "%s %s: no usage on standard output: %r" % (script, option, out[:200]))
                nothing_done("%s %s" % (script, option))
            code, out, err = run(command + ["--no-such-option"], env, root)
            check(code == 2, "%s --no-such-option: exit code %s" % (script, code))
            check("usage:" in err and out == "", "%s --no-such-option: usage not on standard error: %r %r" % (script, out, err))
            nothing_done("%s --no-such-option" % script)

        # A demo folder that is not empty is refused before the packages are checked or anything is built.
        occupied = os.path.join(folder, "occupied")
        os.makedirs(occupied)
        open(os.path.join(occupied, "kept.txt"), "w").close()
        for script in ("scripts/demo", "tools/demo/run"):
            command = [os.path.join(root, script)] + ([build] if script == "tools/demo/run" else [])
            code, out, err = run(command, dict(env, ZELVIK_DEMO_DIR=occupied), root)
            check(code == 2, "%s with a full ZELVIK_DEMO_DIR: exit code %s" % (script, code))
            check("ZELVIK_DEMO_DIR" in err, "%s with a full ZELVIK_DEMO_DIR: %r" % (script, err))
            check(os.listdir(occupied) == ["kept.txt"], "%s changed the occupied folder" % script)
            nothing_done("%s with a full ZELVIK_DEMO_DIR" % script)

        # Every command the README names: the scripts above from the checkout, the rest as they are.
        commands = readme_commands(source, build)
        for script in SCRIPTS:
            check(script in commands, "the README does not name %s" % script)
        for command in commands:
            if command in SCRIPTS:
                continue
            path = command if os.path.isabs(command) else os.path.join(source, command)
            for option in ("-h", "--help"):
                code, out, err = run([path, option], env, folder)
                check(code == 0, "%s %s: exit code %s (%s)" % (command, option, code, err.strip()[-300:]))
                check(out.strip() != "", "%s %s: nothing on standard output" % (command, option))
            check(not os.path.exists(calls), "%s: called %s" % (command, open(calls).read() if os.path.exists(calls) else ""))
            check(os.listdir(temporary) == [], "%s: left %s in TMPDIR" % (command, os.listdir(temporary)))
        print("checked: %s" % ", ".join(list(SCRIPTS) + [c for c in commands if c not in SCRIPTS]))

    for failure in failures:
        print("FAILED: " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1], sys.argv[2]))
