"""The whole-run tests' shared bookkeeping: failed checks collected, the outcome as an exit code."""

import os

failures = []


def check(condition, text):
    if not condition:
        failures.append(text)
        print("FAIL " + text, flush=True)


def drop_proxy_variables():
    # The tests talk to the simulators on loopback, never through a proxy.
    for name in ("http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY"):
        os.environ.pop(name, None)


def outcome():
    if failures:
        print("%d failures" % len(failures))
        return 1
    print("all cases passed")
    return 0
