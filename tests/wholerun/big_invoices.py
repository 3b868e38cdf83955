#!/usr/bin/env python3
"""The real server's size limits: an invoice just under the limit of the input folder goes through
every step and reaches the trust center whole; a stylesheet whose result grows beyond the limit of
a transformation's result fails its file at the transform step, with the server's memory bounded.

  big_invoices.py SOURCE_DIR BUILD_DIR
"""

import base64
import argparse
import os
import re
import subprocess
import sys
import tempfile

parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
parser.add_argument("source_dir", metavar="SOURCE_DIR")
parser.add_argument("build_dir", metavar="BUILD_DIR")
ARGS = parser.parse_args()
SOURCE, BUILD = ARGS.source_dir, ARGS.build_dir
sys.path.insert(0, os.path.join(SOURCE, "tools", "wholerun"))
import harness  # noqa: E402
from checks import check, drop_proxy_variables, outcome  # noqa: E402

R, A, S = (harness.ORIGINS[name] for name in ("reader", "anonymizer", "sender"))
ML_ERROR, MC_MODULE = 3, 2
INPUT_LIMIT = 64 * 1024 * 1024
RESULT_LIMIT = 128 * 1024 * 1024
# The server's peak while it fails a result of 200 MiB: its tree (within the transformation's
# memory limit) and at most the limit of the result's text, far below a text made whole.
PEAK_LIMIT = 768 * 1024 * 1024
# Under AddressSanitizer the server also holds its quarantine of freed blocks (256 MiB) and the
# red zones around each block: still far below a 200 MiB text made whole (1.7 GB without it).
if os.environ.get("ZELVIK_SANITIZED") == "1":
    PEAK_LIMIT = 1280 * 1024 * 1024



def files_under(folder):
    found = []
    for base, _, names in os.walk(folder):
        found += [os.path.relpath(os.path.join(base, n), folder) for n in names]
    return sorted(found)


def decrypt_block(inst, document):
    """The content of the document's <block>, opened by `openssl cms` with a recipient's key."""
    block = re.search(rb"<block>([^<]*)</block>", document)
    if not block:
        return None
    with tempfile.TemporaryDirectory(prefix="zelvik-big-") as folder:
        der = os.path.join(folder, "block.der")
        with open(der, "wb") as out:
            out.write(base64.b64decode(block.group(1), validate=False))
        recipients = os.path.join(inst.folder, "recipients")
        opened = subprocess.run(["openssl", "cms", "-decrypt", "-binary", "-inform", "DER", "-in", der,
                                 "-recip", os.path.join(recipients, "tc.nord.1.crt"),
                                 "-inkey", os.path.join(recipients, "tc.nord.1.key")],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if opened.returncode != 0:
        print("openssl cms: " + opened.stderr.decode("utf-8", "replace")[-500:], flush=True)
        return None
    return opened.stdout


def case_just_under_the_input_limit():
    label = "invoice just under the input limit"
    with tempfile.TemporaryDirectory(prefix="zelvik-big-") as folder:
        # On a busy machine the trust center takes longer than the proxy's usual 30 s to answer.
        inst = harness.Installation(folder, BUILD, relay_silence=300)
        try:
            inst.start()
            # The bulk in an attribute the anonymisation keeps, as an attachment would be.
            plain = harness.invoice_text(1)
            provider = '<inv:provider ean="7601000000127"/>'
            assert provider in plain
            room = INPUT_LIMIT - len(plain.encode()) - len(' esr=""') - 1024
            bulk = "".join("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[i % 64]
                           for i in range(4096)) * (room // 4096)
            text = plain.replace(provider, provider[:-2] + ' esr="%s"/>' % bulk)
            name = "invoice_000001.xml"
            with open(os.path.join(inst.input_dir(), name), "w", encoding="utf-8") as out:
                out.write(text)
            inst.invoices.append(name)
            size = len(text.encode())
            ended, _, events = inst.run_pass(timeout=1200)
            check(ended, "%s: the pass did not end" % label)
            errors = [e[1:] for e in events if e[1] >= ML_ERROR]
            check(not errors, "%s: errors: %s" % (label, errors))
            if errors:
                for path in program_logs(inst):
                    print("".join(line for line in open(path, errors="replace") if "ERROR" in line)[-3000:])
            where = files_under(inst.work_dir())
            check(any(p.startswith("archive/") and p.endswith(name) for p in where),
                  "%s: %d bytes, not archived: %s" % (label, size, where))
            stored = [os.path.join(inst.store, n) for n in os.listdir(inst.store) if n.startswith("document-")]
            check(len(stored) == 1, "%s: the trust center stored %d documents" % (label, len(stored)))
            if len(stored) == 1:
                content = decrypt_block(inst, open(stored[0], "rb").read())
                check(content is not None, "%s: the stored block does not open" % label)
                if content is not None:
                    received = re.search(rb'esr="([^"]*)"', content)
                    check(received is not None and received.group(1) == bulk.encode(),
                          "%s: the invoice's bulk was not received whole (%s bytes of %d)" % (
                              label, len(received.group(1)) if received else None, len(bulk)))
                    check(b'id="R-9000001"' in content, "%s: the invoice's id is not in the block" % label)
            print("%s: %d bytes, the stored document %d bytes" % (
                label, size, os.path.getsize(stored[0]) if stored else 0), flush=True)
        finally:
            inst.stop()


LARGE_RESULT_RULE = """<rule version="invoice_large">
      <select>
        <regex expression="zelvik-test-large-result"/>
      </select>
      <validators>
        <validator name="invoice_v2.xsd"/>
      </validators>
      <transformers>
        <transformer name="large_result.xsl"/>
      </transformers>
      <duplicate_check>
        <transformer name="keys.xsl"/>
      </duplicate_check>
    </rule>"""


def large_result_stylesheet(chunks):
    """A result of chunks elements of 1 MiB of text each (a global string, made once)."""
    variables = "<xsl:variable name=\"v0\" select=\"'0123456789abcdef'\"/>" + "".join(
        "<xsl:variable name=\"v%d\" select=\"concat($v%d, $v%d)\"/>" % (i, i - 1, i - 1) for i in range(1, 17))
    return ('<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">%s'
            '<xsl:template match="/"><out><xsl:call-template name="emit"><xsl:with-param name="n" select="%d"/>'
            '</xsl:call-template></out></xsl:template>'
            '<xsl:template name="emit"><xsl:param name="n"/>'
            '<xsl:if test="$n &gt; 0"><c><xsl:value-of select="$v16"/></c><xsl:call-template name="emit">'
            '<xsl:with-param name="n" select="$n - 1"/></xsl:call-template></xsl:if></xsl:template>'
            '</xsl:stylesheet>') % (variables, chunks)


def program_logs(inst):
    home = os.path.join(inst.folder, "home")
    return [os.path.join(base, n) for base, _, names in os.walk(home) for n in names if n.startswith("zelvik.log")]


def peak_of(pid):
    try:
        with open("/proc/%d/status" % pid) as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return None


def case_result_beyond_the_result_limit():
    label = "result beyond the result limit"
    with tempfile.TemporaryDirectory(prefix="zelvik-big-") as folder:
        stylesheet = os.path.join(folder, "large_result.xsl")
        with open(stylesheet, "w", encoding="utf-8") as out:
            out.write(large_result_stylesheet(200))
        inst = harness.Installation(os.path.join(folder, "inst"), BUILD,
                                    first_rules=[(LARGE_RESULT_RULE, {"large_result.xsl": stylesheet})])
        os.makedirs(inst.folder)
        try:
            inst.start()
            name = "invoice_000001.xml"
            text = harness.invoice_text(1).replace("<inv:request", "<!-- zelvik-test-large-result -->\n<inv:request", 1)
            with open(os.path.join(inst.input_dir(), name), "w", encoding="utf-8") as out:
                out.write(text)
            inst.invoices.append(name)
            peaks = []

            def on_event(event):
                if event[3] == A and event[2] == MC_MODULE and event[4] == 1:  # the transform step's end
                    peaks.extend(p for p in map(peak_of, inst.server_pids()) if p)
            ended, _, events = inst.run_pass(timeout=600, on_event=on_event)
            check(ended, "%s: the pass did not end" % label)
            check(any(e[3] == A and e[4] == 15 and e[5] == name for e in events),
                  "%s: no code 15 for the file: %s" % (label, [e[1:] for e in events if e[3] == A]))
            where = files_under(inst.work_dir())
            check(any(p.startswith("err/") and p.endswith(name) for p in where), "%s: not in err: %s" % (label, where))
            check(not inst.received(), "%s: sent: %s" % (label, inst.received()))
            logs = program_logs(inst)
            named = any("larger than the limit of %d bytes" % RESULT_LIMIT in open(p, errors="replace").read()
                        for p in logs)
            check(named, "%s: the program log (%s) does not name the limit" % (label, logs))
            check(peaks and max(peaks) < PEAK_LIMIT, "%s: the server's peak memory %s" % (label, peaks))
            print("%s: the server's peak %s MiB" % (label, [p >> 20 for p in peaks]), flush=True)
        finally:
            inst.stop()


def main():
    drop_proxy_variables()
    case_result_beyond_the_result_limit()
    case_just_under_the_input_limit()
    return outcome()


if __name__ == "__main__":
    sys.exit(main())
