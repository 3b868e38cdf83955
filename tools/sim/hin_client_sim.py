#!/usr/bin/env python3
"""A stand-in for the HIN Client on the loopback host.

It offers the local API below http://127.0.0.1:PORT/clientapi:
  GET  /status            <status><version/><httpPort/><connected/></status>
  GET  /identities        <identities><identity><name/></identity>...</identities>
  GET  /active_identity   <identity><name/><authenticated/></identity>
  POST /active_identity   form body name=NAME&authenticate=true: makes NAME active; it becomes
                          authenticated after --login-after polls of GET /active_identity
                          (0: at once, -1: never)
and an HTTP proxy that forwards plain http requests to their destination. The API port is printed
on the first line of standard output (and written to --port-file).

Test control, outside /clientapi:
  GET  /_sim/stats        JSON: request counts by "METHOD path", the bodies posted, proxied count
  POST /_sim/config       JSON object with any of the option names below (dashes as underscores),
                          and proxy_listening: false closes the proxy's listening socket (new
                          connections are refused, those open go on), true listens again on its port;
                          relay_silence: as --relay-silence
  POST /_sim/shutdown     ends the simulator
"""

import argparse
import json
import os
import select
import signal
import socket
import socketserver
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class State:
    def __init__(self, options):
        self.lock = threading.Lock()
        self.version = options.version
        self.http_port = options.http_port
        self.connected = options.connected
        self.identities = options.identity if options.identity else ["alice", "bob"]
        self.login_after = options.login_after
        self.active = options.active
        self.authenticated = options.authenticated
        self.fail = {}
        for item in options.fail:
            path, _, status = item.partition("=")
            self.fail[path] = int(status)
        self.no_content_length = options.no_content_length
        self.polls_since_post = 0
        self.counts = {}
        self.posts = []
        self.proxied = 0
        self.relay_silence = options.relay_silence
        self.proxy_listener = None

    def configure(self, changes):
        with self.lock:
            for key, value in changes.items():
                if key == "proxy_listening" and self.proxy_listener:
                    self.proxy_listener.listen(bool(value))
                elif key == "relay_silence":
                    self.relay_silence = float(value)
                elif key == "fail":
                    self.fail = {path: int(status) for path, status in value.items()}
                elif key == "identity":
                    self.identities = list(value)
                elif key in ("version", "http_port", "connected", "login_after", "active",
                             "authenticated", "no_content_length"):
                    setattr(self, key, value)
                else:
                    raise KeyError(key)


def element(tag, value):
    return "" if value is None else "<%s>%s</%s>" % (tag, value, tag)


class ApiHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"
    server_version = "HinClientSim/1.0"

    def log_message(self, format, *args):
        pass

    def reply(self, status, body, content_type="text/xml"):
        data = body.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        if not self.server.state.no_content_length:
            self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def handle_request(self, method):
        state = self.server.state
        path = urllib.parse.urlsplit(self.path).path
        body = self.read_body()
        if path.startswith("/_sim/"):
            return self.control(method, path, body)
        with state.lock:
            key = "%s %s" % (method, path)
            state.counts[key] = state.counts.get(key, 0) + 1
            if method == "POST":
                state.posts.append(body.decode("latin-1"))
            if not path.startswith("/clientapi/"):
                return self.reply(404, "<error>unknown path</error>")
            api_path = path[len("/clientapi"):]
            failure = state.fail.get(api_path)
            if failure:
                return self.reply(failure, "<error>simulated failure %d</error>" % failure)
            if method == "GET" and api_path == "/status":
                return self.reply(200, "<status>%s%s%s</status>" % (
                    element("version", state.version),
                    element("httpPort", state.http_port),
                    element("connected", state.connected)))
            if method == "GET" and api_path == "/identities":
                names = "".join("<identity>%s</identity>" % element("name", name)
                                for name in state.identities)
                return self.reply(200, "<identities>%s</identities>" % names)
            if api_path == "/active_identity":
                if method == "POST":
                    return self.post_login(state, body)
                if method == "GET":
                    return self.get_active(state)
            return self.reply(405, "<error>not supported</error>")

    def post_login(self, state, body):
        form = urllib.parse.parse_qs(body.decode("utf-8", "replace"), keep_blank_values=True)
        name = (form.get("name") or [""])[0]
        if name not in state.identities or (form.get("authenticate") or [""])[0] != "true":
            return self.reply(400, "<error>unknown identity</error>")
        state.active = name
        state.authenticated = state.login_after == 0
        state.polls_since_post = 0
        return self.reply(200, "<identity>%s%s</identity>" % (
            element("name", name), element("authenticated", "false")))

    def get_active(self, state):
        if state.active is not None and not state.authenticated and state.login_after > 0:
            state.polls_since_post += 1
            if state.polls_since_post >= state.login_after:
                state.authenticated = True
        if state.active is None:
            return self.reply(200, "<identity></identity>")
        return self.reply(200, "<identity>%s%s</identity>" % (
            element("name", state.active),
            element("authenticated", "true" if state.authenticated else "false")))

    def control(self, method, path, body):
        state = self.server.state
        if method == "GET" and path == "/_sim/stats":
            with state.lock:
                stats = {"counts": state.counts, "posts": state.posts, "proxied": state.proxied}
                return self.reply(200, json.dumps(stats), "application/json")
        if method == "POST" and path == "/_sim/config":
            try:
                state.configure(json.loads(body or b"{}"))
            except (ValueError, KeyError, TypeError) as error:
                return self.reply(400, json.dumps({"error": str(error)}), "application/json")
            return self.reply(200, "{}", "application/json")
        if method == "POST" and path == "/_sim/shutdown":
            self.reply(200, "{}", "application/json")
            threading.Thread(target=self.server.shutdown, daemon=True).start()
            return None
        return self.reply(404, "{}", "application/json")

    def do_GET(self):
        self.handle_request("GET")

    def do_POST(self):
        self.handle_request("POST")


class ProxyHandler(socketserver.BaseRequestHandler):
    """Forwards one plain http request, given with an absolute URL, to its destination."""

    def handle(self):
        client = self.request
        client.settimeout(30)
        head = b""
        try:
            while b"\r\n\r\n" not in head and len(head) < 65536:
                chunk = client.recv(4096)
                if not chunk:
                    return
                head += chunk
        except OSError:
            return
        head_text, _, rest = head.partition(b"\r\n\r\n")
        lines = head_text.split(b"\r\n")
        parts = lines[0].split(b" ")
        if len(parts) != 3:
            return self.refuse(b"400 Bad Request")
        method, target, version = parts
        url = urllib.parse.urlsplit(target.decode("latin-1"))
        if url.scheme != "http" or not url.hostname:
            return self.refuse(b"400 Bad Request")
        path = (url.path or "/") + ("?" + url.query if url.query else "")
        try:
            upstream = socket.create_connection((url.hostname, url.port or 80), timeout=30)
        except OSError:
            return self.refuse(b"502 Bad Gateway")
        with self.server.state.lock:
            self.server.state.proxied += 1
        kept = [line for line in lines[1:] if not line.lower().startswith(b"proxy-")]
        request = b" ".join([method, path.encode("latin-1"), version])
        upstream.sendall(b"\r\n".join([request] + kept) + b"\r\n\r\n" + rest)
        with self.server.state.lock:
            silence = self.server.state.relay_silence
        self.relay(client, upstream, silence)

    def refuse(self, status):
        try:
            self.request.sendall(b"HTTP/1.0 " + status + b"\r\nContent-Length: 0\r\n\r\n")
        except OSError:
            pass

    @staticmethod
    def relay(client, upstream, silence):
        sockets = [client, upstream]
        open_ends = {client: True, upstream: True}
        try:
            while open_ends[upstream]:
                readable, _, _ = select.select([s for s in sockets if open_ends[s]], [], [], silence)
                if not readable:
                    break
                for source in readable:
                    data = source.recv(65536)
                    target = upstream if source is client else client
                    if data:
                        target.sendall(data)
                    else:
                        open_ends[source] = False
                        if source is client:
                            upstream.shutdown(socket.SHUT_WR)
        except OSError:
            pass
        finally:
            upstream.close()


class ProxyServer(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


class ProxyListener:
    """The proxy's listening socket, which can be closed and opened again on the same port."""

    def __init__(self, state, port):
        self.state = state
        self.port = port
        self.server = None

    def listen(self, on):
        if on and self.server is None:
            self.server = ProxyServer(("127.0.0.1", self.port), ProxyHandler)
            self.server.state = self.state
            self.port = self.server.server_address[1]
            threading.Thread(target=self.server.serve_forever, args=(0.1,), daemon=True).start()
        elif not on and self.server is not None:
            self.server.shutdown()
            self.server.server_close()
            self.server = None


def write_atomically(path, text):
    temporary = path + ".tmp"
    with open(temporary, "w") as out:
        out.write(text)
    os.replace(temporary, path)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--port", type=int, default=0, help="API port (0: any free one)")
    parser.add_argument("--proxy-port", type=int, default=0, help="proxy port (0: any free one)")
    parser.add_argument("--no-proxy", action="store_true", help="start no proxy")
    parser.add_argument("--http-port", help="httpPort text of /status (default: the proxy port)")
    parser.add_argument("--no-http-port", action="store_true", help="leave httpPort out")
    parser.add_argument("--version", default="1.5.3", help="version text of /status")
    parser.add_argument("--no-version", action="store_true", help="leave version out")
    parser.add_argument("--connected", default="true", help="connected text of /status")
    parser.add_argument("--identity", action="append", default=[], help="an identity name")
    parser.add_argument("--login-after", type=int, default=0,
                        help="polls after a login request until authenticated; -1 never")
    parser.add_argument("--active", help="identity active at start")
    parser.add_argument("--authenticated", action="store_true", help="the active one is logged in")
    parser.add_argument("--fail", action="append", default=[], metavar="PATH=STATUS",
                        help="answer PATH (e.g. /status) with STATUS")
    parser.add_argument("--no-content-length", action="store_true",
                        help="API answers without Content-Length: each body ends when the connection closes")
    parser.add_argument("--port-file", help="write the API port here")
    parser.add_argument("--pid-file", help="write the process id here")
    parser.add_argument("--lifetime", type=float, default=0, help="end after so many seconds")
    parser.add_argument("--relay-silence", type=float, default=30,
                        help="seconds a relayed exchange may stay silent before the proxy closes it")
    options = parser.parse_args()
    if options.no_version:
        options.version = None

    state = State(options)
    proxy = None
    if not options.no_proxy:
        proxy = ProxyListener(state, options.proxy_port)
        proxy.listen(True)
        state.proxy_listener = proxy
    if options.no_http_port:
        state.http_port = None
    elif state.http_port is None:
        state.http_port = str(proxy.port) if proxy else "5016"

    api = ThreadingHTTPServer(("127.0.0.1", options.port), ApiHandler)
    api.daemon_threads = True
    api.state = state
    port = api.server_address[1]
    if options.pid_file:
        write_atomically(options.pid_file, "%d\n" % os.getpid())
    if options.port_file:
        write_atomically(options.port_file, "%d\n" % port)
    signal.signal(signal.SIGTERM, lambda *_: threading.Thread(target=api.shutdown).start())
    if options.lifetime > 0:
        timer = threading.Timer(options.lifetime, api.shutdown)
        timer.daemon = True
        timer.start()
    sys.stdout.write("%d\n" % port)
    sys.stdout.flush()
    api.serve_forever(poll_interval=0.1)
    if proxy:
        proxy.listen(False)


if __name__ == "__main__":
    main()
