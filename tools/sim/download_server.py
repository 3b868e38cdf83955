#!/usr/bin/env python3
"""Plain HTTP downloads of the trust center: configuration, schemas, package, transformers and
certificates, served from a folder and recorded request by request.

URL paths map to files below the root folder: with url_down = http://HOST:PORT/zk the program
fetches /zk/config/zelvik.xml, /zk/schemas/zelvik.xsd, /zk/zk-schemas.zip, /zk/schemas/<name>,
/zk/transformers/<name>; with url_cert = http://HOST:PORT/zk/certs it fetches
/zk/certs/<recipient>.crt. A path that names no file below the root answers 404.

As a program it binds 127.0.0.1 on the given port (0: any free one), prints the port on the first
line of standard output and serves until standard input closes or it receives SIGTERM.

As a module, DownloadServer serves in a background thread and DownloadHandler.serve_download can
answer a download from another handler (the trust-center simulator serves the same files).
"""

import argparse
import http.server
import os
import signal
import sys
import threading
import urllib.parse

CONTENT_TYPES = {
    ".xml": "text/xml",
    ".xsd": "text/xml",
    ".xsl": "text/xml",
    ".zip": "application/zip",
    ".crt": "application/x-x509-ca-cert",
    ".pem": "application/x-pem-file",
}


class DownloadHandler(http.server.BaseHTTPRequestHandler):
    """Answers GET and HEAD from server.root; records every request on the server."""

    server_version = "zelvik-download-sim/1"
    protocol_version = "HTTP/1.0"

    def log_message(self, format, *args):  # keep standard error quiet
        pass

    def do_GET(self):
        self.server.record(self.command, self.path)
        self.serve_download(self.server.root, head_only=False)

    def do_HEAD(self):
        self.server.record(self.command, self.path)
        self.serve_download(self.server.root, head_only=True)

    def do_POST(self):
        self.server.record(self.command, self.path)
        length = int(self.headers.get("Content-Length") or 0)
        if length:
            self.rfile.read(length)
        self.send_plain(405, b"downloads only\n")

    def serve_download(self, root, head_only=False, prefix=""):
        """Sends the file that the request path names below root (after removing prefix)."""
        path = urllib.parse.unquote(urllib.parse.urlsplit(self.path).path)
        override = getattr(self.server, "overrides", {}).get(path)
        if override is not None:
            status, body = override
            self.send_plain(status, body, head_only)
            return
        if prefix and path.startswith(prefix):
            path = path[len(prefix):]
        target = resolve_below(root, path)
        if target is None:
            self.send_plain(404, b"not found\n", head_only)
            return
        with open(target, "rb") as handle:
            body = handle.read()
        content_type = CONTENT_TYPES.get(os.path.splitext(target)[1].lower(), "application/octet-stream")
        self.send_response(200)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if not head_only:
            self.wfile.write(body)

    def send_plain(self, status, body, head_only=False):
        self.send_response(status)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if not head_only:
            self.wfile.write(body)


def resolve_below(root, url_path):
    """The file below root that url_path names, or None (missing, a folder, or outside root)."""
    root = os.path.realpath(root)
    parts = [part for part in url_path.split("/") if part]
    if any(part in (".", "..") or "\\" in part for part in parts):
        return None
    target = os.path.realpath(os.path.join(root, *parts)) if parts else root
    if os.path.commonpath([root, target]) != root or not os.path.isfile(target):
        return None
    return target


class DownloadServer(http.server.ThreadingHTTPServer):
    """A download server on 127.0.0.1; requests are kept in order in .requests."""

    daemon_threads = True

    def __init__(self, root, port=0, log_path=None, handler=DownloadHandler):
        super().__init__(("127.0.0.1", port), handler)
        self.root = root
        self.requests = []
        self.overrides = {}  # URL path -> (status, body bytes)
        self._lock = threading.Lock()
        self._log = open(log_path, "a", encoding="utf-8") if log_path else None
        self._thread = None

    @property
    def port(self):
        return self.server_address[1]

    def base_url(self):
        return "http://127.0.0.1:%d" % self.port

    def record(self, method, path):
        with self._lock:
            self.requests.append((method, path))
            if self._log:
                self._log.write("%s %s\n" % (method, path))
                self._log.flush()

    def answer(self, url_path, status, body=b""):
        """Makes url_path answer with status and body instead of a file."""
        self.overrides[url_path] = (status, body)

    def start(self):
        self._thread = threading.Thread(target=self.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
        self._thread.start()
        return self

    def stop(self):
        self.shutdown()
        self.server_close()
        if self._log:
            self._log.close()


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--root", required=True, help="folder whose files are served")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--log", help="append one line 'METHOD PATH' per request to this file")
    parser.add_argument("--answer", action="append", default=[], metavar="PATH=STATUS",
                        help="answer PATH with STATUS and an empty body instead of a file")
    args = parser.parse_args(argv)

    server = DownloadServer(args.root, args.port, args.log)
    for item in args.answer:
        path, _, status = item.rpartition("=")
        server.answer(path, int(status))
    server.start()
    print(server.port, flush=True)

    stopped = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stopped.set())
    threading.Thread(target=lambda: (sys.stdin.read(), stopped.set()), daemon=True).start()
    try:
        stopped.wait()
    except KeyboardInterrupt:
        pass
    server.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
