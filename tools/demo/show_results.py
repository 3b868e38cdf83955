#!/usr/bin/env python3
"""Shows what a demo run left where, read back independently of the server.

  show_results.py --demo DIR --trust-center URL

Prints where each sample invoice ended (the folders of the work tree: archive, error folder, what
is left in the input folders), the documents the trust-center simulator stored (each compared byte
for byte with the server's archive copy of what it uploaded, and opened by `openssl cms -decrypt`
with the key of each recipient its datatransfer element names), the calls and downloads the
simulator saw, the requests that passed the HIN Client's proxy, the stored responses (compared with
what the simulator offered), the responses still waiting and the session log. Exit code 1 when an
invoice was not sent, a stored document has no identical archive copy or does not open, a response
is missing or differs, or the session log is missing.
"""

import argparse
import base64
import glob
import json
import os
import re
import subprocess
import sys
import tempfile
import urllib.request
import xmlrpc.client

HERE = os.path.dirname(os.path.abspath(__file__))
NO_PROXY = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def get_json(url):
    with NO_PROXY.open(url, timeout=10) as answer:
        return json.loads(answer.read().decode("utf-8"))


def read(path):
    with open(path, "rb") as handle:
        return handle.read()


def document_number(path):
    match = re.search(r"document-(\d+)\.xml$", path)
    return int(match.group(1)) if match else 0


MIME_HEADER = b"Content-Type: application/octet-stream\r\n\r\n"


def canonical(xml_bytes):
    """The canonical form of an XML text, indentation (whitespace-only text) aside."""
    import xml.etree.ElementTree as tree
    return tree.canonicalize(xml_bytes.decode("utf-8"), strip_text=True)


def decrypt(document, key, certificate):
    """The MIME part in the <block> of an uploaded document, as `openssl cms -decrypt` opens it."""
    block = re.search(rb"<block>([^<]*)</block>", document)
    if not block:
        raise ValueError("no <block> in the document")
    with tempfile.TemporaryDirectory(prefix="demo-decrypt-") as folder:
        der = os.path.join(folder, "block.der")
        with open(der, "wb") as handle:
            handle.write(base64.b64decode(block.group(1), validate=False))
        opened = subprocess.run(["openssl", "cms", "-decrypt", "-binary", "-inform", "DER", "-in", der,
                                 "-recip", certificate, "-inkey", key],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if opened.returncode != 0:
        raise ValueError("openssl cms -decrypt: " + opened.stderr.decode("utf-8", "replace").strip())
    return opened.stdout


def named_recipients(document):
    """The recipients the document's datatransfer element names (its rcpt, split at commas)."""
    element = re.search(rb"<zelvik:datatransfer\b[^>]*\brcpt=\"([^\"]*)\"", document)
    if not element:
        return []
    return [item.strip() for item in element.group(1).decode("utf-8", "replace").split(",") if item.strip()]


def check_decrypts(demo, document):
    """Problems (empty when none) of opening the document with the key of every recipient it names
    (the keys of all trust centers lie in recipients/); the opened part must be a well-formed XML
    document."""
    import xml.etree.ElementTree as tree
    problems = []
    recipients = named_recipients(document)
    if not recipients:
        problems.append("names no recipient")
    for recipient in recipients:
        key = os.path.join(demo, "recipients", recipient + ".key")
        if not os.path.exists(key):
            problems.append("%s: no key in recipients/" % recipient)
            continue
        try:
            part = decrypt(document, key, key[:-4] + ".crt")
        except (ValueError, OSError) as error:
            problems.append("%s: %s" % (recipient, error))
            continue
        if not part.startswith(MIME_HEADER):
            problems.append("%s: not an octet-stream MIME part" % recipient)
            continue
        try:
            tree.fromstring(part[len(MIME_HEADER):])
        except tree.ParseError as error:
            problems.append("%s: opens to no XML document: %s" % (recipient, error))
    return problems


def files_below(folder):
    out = []
    for base, _, names in os.walk(folder):
        out.extend(os.path.join(base, name) for name in names)
    return sorted(out)


def show_folders(demo, problems):
    work = os.path.join(demo, "work")
    print("\n== where the invoices are now")
    invoices = sorted(os.listdir(os.path.join(HERE, "..", "..", "tests", "fixtures", "config", "invoices")))
    folders = [("input folder", os.path.join(demo, "input"))] + [
        (name, os.path.join(work, name)) for name in ("input", "valid", "output", "archive", "err")]
    for label, folder in folders:
        found = [os.path.relpath(path, demo) for path in files_below(folder)]
        print("%-13s %s" % (label + ":", ", ".join(found) if found else "-"))
    archived = [os.path.basename(path) for path in files_below(os.path.join(work, "archive"))]
    for invoice in invoices:
        if not any(name == invoice or name.startswith(invoice[:-4] + ".") for name in archived):
            problems.append("%s was not archived as sent" % invoice)


def show_documents(demo, problems):
    print("\n== stored by the trust center (%s)" % os.path.join(demo, "trust-center", "store"))
    stored = sorted(glob.glob(os.path.join(demo, "trust-center", "store", "document-*.xml")), key=document_number)
    # The archive copy is written in text mode (CR LF).
    archive = {path: read(path).replace(b"\r\n", b"\n") for path in files_below(os.path.join(demo, "work", "archive"))}
    if not stored:
        problems.append("the trust center stored no document")
    for path in stored:
        data = read(path)
        header = re.search(rb"<header [^>]*/>", data)
        same = [name for name, archived in archive.items() if archived == data]
        print("%s  %5d bytes  %s" % (os.path.basename(path), len(data),
                                     "identical to the archive copy %s (stored there with CR LF)" % os.path.relpath(same[0], demo) if same
                                     else "NO identical archive copy"))
        if header:
            print("    " + header.group(0).decode("utf-8", "replace"))
        if not same:
            problems.append("%s has no identical archive copy" % os.path.basename(path))
        if b"<payload" in data:
            problems.append("%s holds the plaintext" % os.path.basename(path))
        opened = check_decrypts(demo, data)
        print("    %s" % ("openssl cms -decrypt opens it with the key of each recipient it names (%s)"
                          % ", ".join(named_recipients(data)) if not opened else "; ".join(opened)))
        problems.extend("%s: %s" % (os.path.basename(path), problem) for problem in opened)


def show_trust_center(trust_center):
    print("\n== what the trust center saw")
    for call in get_json(trust_center + "/_sim/calls"):
        print("call      %-26s %s" % (call["method"], call["path"]))
    for method, path in get_json(trust_center + "/_sim/downloads"):
        print("download  %-26s %s" % (method, path))


def show_hin(demo):
    print("\n== the HIN Client (simulator started through HIN_CLIENT_INFO)")
    try:
        port = int(read(os.path.join(demo, "hin", "port")).strip())
        stats = get_json("http://127.0.0.1:%d/_sim/stats" % port)
    except (OSError, ValueError) as error:
        print("not reachable: %s" % error)
        return
    print("API port %d; API requests: %s" % (port, ", ".join(
        "%s x%d" % (request, count) for request, count in sorted(stats["counts"].items()))))
    print("requests through its proxy: %d" % stats["proxied"])


def show_responses(demo, trust_center, problems):
    folder = os.path.join(demo, "work", "responses")
    print("\n== responses stored (%s)" % folder)
    offered = read(os.path.join(HERE, "sample_response.xml"))
    files = sorted(glob.glob(os.path.join(folder, "*.xml")))
    if not files:
        problems.append("no response stored")
    for path in files:
        data = read(path)
        same = data.replace(b"\r\n", b"\n") == offered
        print("%s  %d bytes  %s" % (os.path.basename(path), len(data),
                                    "as the trust center offered it (stored with CR LF)" if same else "DIFFERS"))
        if not same:
            problems.append("response %s differs from the one offered" % os.path.basename(path))
    reader = xmlrpc.client.ServerProxy(trust_center + "/replyvault/read")
    waiting = reader.zelvik.replyvault.enum("zelvik", "dorvan")
    print("still waiting at the trust center: %s" % (", ".join(waiting) if waiting else "none (acknowledged)"))


def show_session_log(demo, problems):
    logs = sorted(glob.glob(os.path.join(demo, "work", "logs", "*.log")))
    print("\n== session log (%s)" % (logs[-1] if logs else os.path.join(demo, "work", "logs")))
    if not logs:
        problems.append("no session log")
    for path in logs:
        for line in read(path).decode("latin-1").split("\r\n"):
            if line:
                print(line)
    program_log = os.path.join(demo, "home", ".config", "Velnor", "zelvik-dorvan", "zelvik.log")
    if os.path.exists(program_log):
        print("(program log: %s)" % program_log)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--demo", required=True)
    parser.add_argument("--trust-center", required=True)
    options = parser.parse_args()
    problems = []
    show_folders(options.demo, problems)
    show_documents(options.demo, problems)
    show_trust_center(options.trust_center)
    show_hin(options.demo)
    show_responses(options.demo, options.trust_center, problems)
    show_session_log(options.demo, problems)
    for problem in problems:
        print("PROBLEM: " + problem)
    return 1 if problems else 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        sys.exit(130)
