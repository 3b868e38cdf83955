#!/usr/bin/env python3
"""Shows what a demo run left where, read back independently of the program.

  show_results.py --demo DIR --trust-center URL

Prints the documents the trust-center simulator stored (each compared byte for byte with the copy
the program kept of what it uploaded, and opened with each recipient's key by `openssl cms -decrypt`
to compare with the program's copy of the plaintext), the calls and downloads the simulator saw, the requests
that passed the HIN Client's proxy, the stored responses (compared with what the simulator
offered), the responses still waiting and the session log. Exit code 1 when a stored document
differs from what was sent or does not open to the plaintext, a response is missing or differs, or the session log is missing.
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


def check_decrypts(demo, document, plain_path):
    """Problems (empty when none) of opening the document with every recipient's key."""
    problems = []
    plain = canonical(read(plain_path))
    keys = sorted(glob.glob(os.path.join(demo, "recipients", "*.key")))
    if not keys:
        problems.append("no recipient key")
    for key in keys:
        recipient = os.path.basename(key)[:-4]
        try:
            part = decrypt(document, key, key[:-4] + ".crt")
        except (ValueError, OSError) as error:
            problems.append("%s: %s" % (recipient, error))
            continue
        if not part.startswith(MIME_HEADER):
            problems.append("%s: not an octet-stream MIME part" % recipient)
        elif canonical(part[len(MIME_HEADER):]) != plain:
            problems.append("%s: opens to something else than %s" % (recipient, os.path.basename(plain_path)))
    return problems


def show_documents(demo, problems):
    print("\n== stored by the trust center (%s)" % os.path.join(demo, "trust-center", "store"))
    stored = sorted(glob.glob(os.path.join(demo, "trust-center", "store", "document-*.xml")), key=document_number)
    sent = sorted(glob.glob(os.path.join(demo, "sent", "*")))
    plain = sorted(glob.glob(os.path.join(demo, "plain", "*")))
    if len(plain) != len(sent):
        problems.append("%d documents sent, %d plaintext copies" % (len(sent), len(plain)))
    if not stored:
        problems.append("the trust center stored no document")
    if len(stored) != len(sent):
        problems.append("%d documents sent, %d stored" % (len(sent), len(stored)))
    for index, path in enumerate(stored):
        data = read(path)
        header = re.search(rb"<header [^>]*/>", data)
        same = index < len(sent) and read(sent[index]) == data
        print("%s  %5d bytes  %s" % (os.path.basename(path), len(data),
                                     "identical to what was sent (%s)" % os.path.basename(sent[index]) if same
                                     else "DIFFERS from what was sent"))
        if header:
            print("    " + header.group(0).decode("utf-8", "replace"))
        if not same:
            problems.append("%s differs from what was sent" % os.path.basename(path))
        if index < len(plain):
            opened = check_decrypts(demo, data, plain[index])
            print("    %s" % ("openssl cms -decrypt with each recipient's key gives %s (as XML)" %
                              os.path.basename(plain[index]) if not opened else "; ".join(opened)))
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
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--demo", required=True)
    parser.add_argument("--trust-center", required=True)
    options = parser.parse_args()
    problems = []
    show_documents(options.demo, problems)
    show_trust_center(options.trust_center)
    show_hin(options.demo)
    show_responses(options.demo, options.trust_center, problems)
    show_session_log(options.demo, problems)
    print("\n== the input folder (%s)" % os.path.join(options.demo, "input"))
    print("%s  (left in place: the read step that moves them is not built yet)" %
          ", ".join(sorted(os.listdir(os.path.join(options.demo, "input")))))
    for problem in problems:
        print("PROBLEM: " + problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
