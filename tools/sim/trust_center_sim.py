#!/usr/bin/env python3
"""A stand-in for the trust center on the loopback host: its XML-RPC methods and its downloads.

XML-RPC (POST, HTTP/1.0, "text/xml"):
  zelvik.session.new(product, edition, service)      -> {session, url, url2}
  zelvik.session.close(session)                       -> true
  zelvik.querynewversion2(os, cpu, build, LANGUAGE)   -> {currentVersion, url, info}
  zelvik.queryminversion()                            -> {minDate, minVer}
  zelvik.replyvault.enum(product, edition)            -> [name, ...]            (reader URL)
  zelvik.replyvault.enum2(product, edition, filter)   -> [name matching filter] (reader URL)
  zelvik.replyvault.read(product, edition, name, ack) -> text; ack true takes the response away
  zelvik.dropvault.write2(session, base64 document)   -> [[level, class, origin, code, file, text]]
  zelvik.dropvault.write(session, string document)    -> the same                (write URL)
The write URL is /dropvault/write and the reader URL /replyvault/read; every other path takes
the session and version methods. Parameters are checked by count and type, sessions by id;
a wrong call is answered with a fault. Submitted documents are decoded and stored in the store
folder as document-N.xml (N from 1).

Downloads (GET, HEAD): the files below --download-root, served by download_server.py.

Test control, below /_sim/:
  GET  /_sim/calls      JSON list of the calls: path, method, params (base64 as {"$base64": ..}),
                        HTTP version, Content-Type, Accept, Via; failed decodes as method null
  GET  /_sim/downloads  JSON list of [method, path] of the downloads
  GET  /_sim/documents  JSON list of the stored documents' file names
  POST /_sim/check      JSON list of expected calls ({"method", optional "params", "path"}):
                        200 "ok" when the recorded calls match in order, else 409 and why
  POST /_sim/config     JSON object of knobs:
        fault     {method: [code, text]}    answer with a fault
        status    {method: [status, body]}  answer with that HTTP status and body
        raw       {method: body}            answer 200 with this body as it is
        answer    {method: value}           answer with this value (JSON; {"$base64": text})
        stall     {method: seconds}         wait that long before answering
        redirect  {method: hops}            redirect so often first (-1: always)
        short     {method: true}            announce a longer body than is sent (with no_length:
                                            send half the answer and close)
        no_length {method: true}            leave out Content-Length: the body ends at the close
        trickle   {method: seconds}         send the answer one byte at a time, so far apart
        trickle_body {method: seconds}      the same for the body only, behind a whole head
        linger    {method: seconds}         keep the connection open that long after answering
        nth       {method: n}               the method's other knobs act on its nth call only
                                            (counted from 1 since this knob was set); its
                                            other calls are answered as without them
        responses {name: text}              the responses waiting
        response_base64 true|false          read answers base64 instead of string
        messages  [[...6 items...], ...]    the write answer
        new_version [current, url, info]; min_version [date, ver]
        download_status {path: [status, body]}
        reset     true                      back to the start: no knobs, calls, sessions or
                                            documents (applied first); the documents stored so
                                            far move to reset-K/ in the store folder (K from 1),
                                            so those numbered from 1 again overwrite none
        forget    true                      forget the calls and documents so far only
      The method "*" stands for every method without a knob of its own.
  POST /_sim/shutdown   ends the simulator

The port is printed on the first line of standard output.
"""

import argparse
import base64
import fnmatch
import json
import os
import secrets
import shutil
import signal
import sys
import tempfile
import threading
import urllib.parse
import xmlrpc.client

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from download_server import DownloadHandler, DownloadServer  # noqa: E402

WRITE_PATH = "/dropvault/write"
READER_PATH = "/replyvault/read"

# Parameter types per method; the path a method must be sent to (None: any other path).
METHODS = {
    "zelvik.session.new": ([str, str, str], None),
    "zelvik.session.close": ([str], None),
    "zelvik.querynewversion2": ([str, str, str, str], None),
    "zelvik.queryminversion": ([], None),
    "zelvik.replyvault.enum": ([str, str], READER_PATH),
    "zelvik.replyvault.enum2": ([str, str, str], READER_PATH),
    "zelvik.replyvault.read": ([str, str, str, bool], READER_PATH),
    "zelvik.dropvault.write2": ([str, xmlrpc.client.Binary], WRITE_PATH),
    "zelvik.dropvault.write": ([str, str], WRITE_PATH),
}

KNOBS_BY_METHOD = ("fault", "status", "raw", "answer", "stall", "redirect", "short", "no_length", "trickle",
                   "trickle_body", "linger", "nth")


class CallFault(Exception):
    def __init__(self, code, text):
        super().__init__(text)
        self.code = code
        self.text = text


def to_json(value):
    """A decoded XML-RPC value in JSON form."""
    if isinstance(value, xmlrpc.client.Binary):
        return {"$base64": base64.b64encode(value.data).decode("ascii")}
    if isinstance(value, xmlrpc.client.DateTime):
        return {"$datetime": value.value}
    if isinstance(value, (list, tuple)):
        return [to_json(item) for item in value]
    if isinstance(value, dict):
        return {key: to_json(item) for key, item in value.items()}
    return value


def from_json(value):
    """A JSON value as the XML-RPC value to send."""
    if isinstance(value, dict):
        if set(value) == {"$base64"}:
            return xmlrpc.client.Binary(value["$base64"].encode("latin-1"))
        return {key: from_json(item) for key, item in value.items()}
    if isinstance(value, list):
        return [from_json(item) for item in value]
    return value


class State:
    def __init__(self, options):
        self.lock = threading.Lock()
        self.store_dir = options.store_dir
        self.initial_responses = {}
        for item in options.response:
            name, _, path = item.partition("=")
            with open(path, "rb") as handle:
                self.initial_responses[name] = handle.read().decode("utf-8")
        self.download_overrides = {}  # shared with the download server's overrides
        self.stopping = threading.Event()
        self.resets = 0
        self.reset()

    def reset(self):
        """Back to the state at start: no knobs, no calls, no sessions, no documents."""
        self.knobs = {name: {} for name in KNOBS_BY_METHOD}
        self.responses = dict(self.initial_responses)
        self.response_base64 = False
        self.messages = None
        self.new_version = ["4.2.0", "http://127.0.0.1/qmv-setup.exe", "a newer client is available"]
        self.min_version = ["2020-01-01", "3.0.0"]
        self.download_overrides.clear()
        self.sessions = set()
        self.calls = []
        self.documents = []
        self.redirected = {}
        self.counted = {}  # calls per method since the nth knob was set

    def set_documents_aside(self):
        """Moves the documents stored since the last reset below the store folder's reset-K/."""
        if not self.store_dir or not self.documents:
            return
        # A folder of its own, also where an earlier simulator on this store left reset-K/ folders.
        while True:
            self.resets += 1
            folder = os.path.join(self.store_dir, "reset-%d" % self.resets)
            try:
                os.makedirs(folder)
                break
            except FileExistsError:
                continue
        for name in self.documents:
            path = os.path.join(self.store_dir, name)
            if os.path.exists(path):
                os.replace(path, os.path.join(folder, name))

    def configure(self, changes):
        with self.lock:
            if changes.get("reset"):
                self.set_documents_aside()
                self.reset()
            for key, value in changes.items():
                if key in KNOBS_BY_METHOD:
                    self.knobs[key] = dict(value)
                    if key == "redirect":
                        self.redirected = {}
                    elif key == "nth":
                        self.counted = {}
                elif key == "responses":
                    self.responses = {str(name): str(text) for name, text in value.items()}
                elif key == "response_base64":
                    self.response_base64 = bool(value)
                elif key == "messages":
                    self.messages = list(value)
                elif key in ("new_version", "min_version"):
                    setattr(self, key, list(value))
                elif key == "download_status":
                    self.download_overrides.clear()
                    self.download_overrides.update(
                        {path: (int(pair[0]), str(pair[1]).encode("utf-8")) for path, pair in value.items()})
                elif key == "reset":
                    pass
                elif key == "forget":
                    if value:
                        self.calls = []
                        self.documents = []
                else:
                    raise KeyError(key)

    def counts_call(self, method):
        """Counts a call of method; false when an nth knob leaves this call without knobs."""
        wanted = self.knob("nth", method)
        if wanted is None:
            return True
        self.counted[method] = self.counted.get(method, 0) + 1
        return self.counted[method] == int(wanted)

    def knob(self, name, method, applies=True):
        if not applies:
            return None
        table = self.knobs[name]
        if method in table:
            return table[method]
        return table.get("*")

    def store_document(self, data):
        name = "document-%d.xml" % (len(self.documents) + 1)
        if self.store_dir:
            temporary = os.path.join(self.store_dir, name + ".tmp")
            with open(temporary, "wb") as out:
                out.write(data)
            os.replace(temporary, os.path.join(self.store_dir, name))
        self.documents.append(name)
        return name


def check_calls(calls, expected):
    """Why the calls differ from the expected ones, or None."""
    if len(calls) != len(expected):
        return "expected %d calls, got %d: %s" % (
            len(expected), len(calls), [call["method"] for call in calls])
    for index, (call, wanted) in enumerate(zip(calls, expected)):
        for key, value in wanted.items():
            if call.get(key) != value:
                return "call %d (%s): %s is %s, expected %s" % (
                    index, call["method"], key, json.dumps(call.get(key)), json.dumps(value))
    return None


class TrustCenterHandler(DownloadHandler):
    server_version = "TrustCenterSim/1.0"
    protocol_version = "HTTP/1.0"

    # ---- plumbing ----

    # How the XML-RPC answer of this request goes out: (no Content-Length, seconds per byte,
    # whether the head goes at once, seconds to keep the connection open afterwards).
    delivery = (False, 0, False, 0)

    def send_bytes(self, status, body, content_type="text/xml", headers=(), announce=None):
        no_length, trickle, body_only, linger = self.delivery
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        if not no_length:
            self.send_header("Content-Length", str(len(body) if announce is None else announce))
        for name, value in headers:
            self.send_header(name, value)
        if not trickle:
            self.end_headers()
            self.wfile.write(body)
        else:
            if body_only:
                self.end_headers()
                data = body
            else:
                self._headers_buffer.append(b"\r\n")
                data = b"".join(self._headers_buffer) + body
                self._headers_buffer = []
            for index in range(len(data)):
                self.wfile.write(data[index:index + 1])
                if self.server.state.stopping.wait(float(trickle)):
                    return
        if linger:
            self.wfile.flush()
            self.server.state.stopping.wait(float(linger))

    def send_json(self, status, value):
        self.send_bytes(status, json.dumps(value).encode("utf-8"), "application/json")

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    # ---- HTTP methods ----

    def do_GET(self):
        path = urllib.parse.urlsplit(self.path).path
        if path.startswith("/_sim/"):
            return self.control("GET", path, b"")
        return DownloadHandler.do_GET(self)

    def do_POST(self):
        path = urllib.parse.urlsplit(self.path).path
        body = self.read_body()
        if path.startswith("/_sim/"):
            return self.control("POST", path, body)
        return self.xmlrpc_call(path, body)

    # ---- XML-RPC ----

    def xmlrpc_call(self, path, body):
        state = self.server.state
        call = {
            "path": path,
            "method": None,
            "params": None,
            "version": self.request_version,
            "content_type": self.headers.get("Content-Type"),
            "accept": self.headers.get("Accept"),
            "via": self.headers.get("Via"),
        }
        try:
            params, method = xmlrpc.client.loads(body, use_builtin_types=False)
        except Exception as error:  # noqa: BLE001 - any decoding failure is the caller's fault
            with state.lock:
                state.calls.append(call)
            return self.send_fault(-32700, "not an XML-RPC call: %s" % error)
        call["method"] = method
        call["params"] = to_json(list(params))
        with state.lock:
            state.calls.append(call)
            applies = state.counts_call(method)

            def knob(name):
                return state.knob(name, method, applies)
            stall = knob("stall")
            hops = knob("redirect")
            self.delivery = (bool(knob("no_length")) or self.server.no_content_length,
                             knob("trickle") or knob("trickle_body") or 0,
                             knob("trickle") is None, knob("linger") or 0)
            redirect = False
            if hops is not None:
                done = state.redirected.get(method, 0)
                if hops < 0 or done < hops:
                    state.redirected[method] = done + 1
                    redirect = True
        if stall:
            if state.stopping.wait(float(stall)):
                return None
        if redirect:
            query = urllib.parse.urlsplit(self.path).query
            hop = int(urllib.parse.parse_qs(query).get("hop", ["0"])[0]) + 1
            return self.send_bytes(302, b"moved\n", "text/plain",
                                   [("Location", self.server.base_url() + path + "?hop=%d" % hop)])
        with state.lock:
            status = knob("status")
            raw = knob("raw")
            fault = knob("fault")
            answer = knob("answer")
            short = knob("short")
        if status is not None:
            return self.send_bytes(int(status[0]), str(status[1]).encode("utf-8"), "text/plain")
        if raw is not None:
            return self.send_bytes(200, raw.encode("utf-8"), "text/xml")
        if fault is not None:
            return self.send_fault(int(fault[0]), str(fault[1]))
        try:
            value = from_json(answer) if answer is not None else self.dispatch(path, method, list(params))
        except CallFault as failure:
            return self.send_fault(failure.code, failure.text)
        data = xmlrpc.client.dumps((value,), methodresponse=True, allow_none=False).encode("utf-8")
        if short:
            return self.send_bytes(200, data[: len(data) // 2], announce=len(data))
        return self.send_bytes(200, data)

    def send_fault(self, code, text):
        data = xmlrpc.client.dumps(xmlrpc.client.Fault(code, text), methodresponse=True)
        self.send_bytes(200, data.encode("utf-8"))

    def dispatch(self, path, method, params):
        if method not in METHODS:
            raise CallFault(-32601, "unknown method %s" % method)
        types, endpoint = METHODS[method]
        if endpoint is not None and path != endpoint:
            raise CallFault(-32600, "%s is served at %s, not at %s" % (method, endpoint, path))
        if endpoint is None and path in (WRITE_PATH, READER_PATH):
            raise CallFault(-32600, "%s is not served at %s" % (method, path))
        if len(params) != len(types) or not all(type(value) is kind for value, kind in zip(params, types)):
            raise CallFault(-32602, "wrong parameters for %s" % method)
        handler = getattr(self, "call_" + method.replace("zelvik.", "").replace(".", "_"))
        with self.server.state.lock:
            return handler(self.server.state, *params)

    def call_session_new(self, state, product, edition, service):
        if (product, edition, service) != ("zelvik", "dorvan", "Dropvault"):
            raise CallFault(1, "unknown product %s/%s/%s" % (product, edition, service))
        session = "S-%d-%s" % (len(state.sessions) + 1, secrets.token_hex(8))
        state.sessions.add(session)
        base = self.server.base_url()
        return {"session": session, "url": base + WRITE_PATH, "url2": base + READER_PATH}

    def call_session_close(self, state, session):
        state.sessions.discard(session)
        return True

    def call_querynewversion2(self, state, system, cpu, build, language):
        current, url, info = state.new_version
        return {"currentVersion": current, "url": url, "info": info}

    def call_queryminversion(self, state):
        date, version = state.min_version
        return {"minDate": date, "minVer": version}

    def call_replyvault_enum(self, state, product, edition):
        return sorted(state.responses)

    def call_replyvault_enum2(self, state, product, edition, pattern):
        return sorted(name for name in state.responses if fnmatch.fnmatchcase(name, pattern))

    def call_replyvault_read(self, state, product, edition, name, acknowledge):
        if name not in state.responses:
            raise CallFault(3, "no response %s" % name)
        text = state.responses[name]
        if acknowledge:
            del state.responses[name]
        return xmlrpc.client.Binary(text.encode("utf-8")) if state.response_base64 else text

    def write(self, state, session, data):
        if session not in state.sessions:
            raise CallFault(2, "unknown session")
        name = state.store_document(data)
        if state.messages is not None:
            return from_json(state.messages)
        return [[1, 2, 6, 0, name, "document accepted"]]

    def call_dropvault_write2(self, state, session, document):
        return self.write(state, session, document.data)

    def call_dropvault_write(self, state, session, document):
        return self.write(state, session, document.encode("utf-8"))

    # ---- control ----

    def control(self, method, path, body):
        state = self.server.state
        if method == "GET" and path == "/_sim/calls":
            with state.lock:
                return self.send_json(200, state.calls)
        if method == "GET" and path == "/_sim/downloads":
            with self.server._lock:
                return self.send_json(200, [list(item) for item in self.server.requests])
        if method == "GET" and path == "/_sim/documents":
            with state.lock:
                return self.send_json(200, state.documents)
        if method == "POST" and path == "/_sim/check":
            try:
                expected = json.loads(body or b"[]")
            except ValueError as error:
                return self.send_bytes(400, str(error).encode("utf-8"), "text/plain")
            with state.lock:
                problem = check_calls(state.calls, expected)
            if problem:
                return self.send_bytes(409, problem.encode("utf-8"), "text/plain")
            return self.send_bytes(200, b"ok", "text/plain")
        if method == "POST" and path == "/_sim/config":
            try:
                state.configure(json.loads(body or b"{}"))
            except (ValueError, KeyError, TypeError, IndexError, AttributeError) as error:
                return self.send_json(400, {"error": repr(error)})
            return self.send_json(200, {})
        if method == "POST" and path == "/_sim/shutdown":
            self.send_json(200, {})
            threading.Thread(target=self.server.stop_serving, daemon=True).start()
            return None
        return self.send_json(404, {"error": "unknown control path"})


class TrustCenterServer(DownloadServer):
    def __init__(self, options, root):
        super().__init__(root, options.port, handler=TrustCenterHandler)
        self.state = State(options)
        self.overrides = self.state.download_overrides
        self.no_content_length = options.no_content_length

    def handle_error(self, request, client_address):
        # A client that gave up (a stalled answer) is no error of the simulator.
        error = sys.exc_info()[1]
        if not isinstance(error, (BrokenPipeError, ConnectionResetError)):
            super().handle_error(request, client_address)

    def stop_serving(self):
        self.state.stopping.set()
        self.shutdown()


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--port", type=int, default=0, help="port (0: any free one)")
    parser.add_argument("--download-root", help="folder whose files are downloaded (default: none)")
    parser.add_argument("--store-dir", help="folder for the submitted documents")
    parser.add_argument("--response", action="append", default=[], metavar="NAME=FILE",
                        help="a response waiting, its text from FILE (UTF-8)")
    parser.add_argument("--config", help="JSON object of knobs applied at start (those of POST /_sim/config above)")
    parser.add_argument("--lifetime", type=float, default=0, help="end after so many seconds")
    parser.add_argument("--no-content-length", action="store_true",
                        help="XML-RPC answers without Content-Length: each body ends when the connection closes")
    options = parser.parse_args(argv)

    empty_root = None
    root = options.download_root
    if root is None:
        empty_root = tempfile.mkdtemp(prefix="trust-center-sim-")
        root = empty_root
    server = TrustCenterServer(options, root)
    if options.config:
        server.state.configure(json.loads(options.config))
    signal.signal(signal.SIGTERM, lambda *_: threading.Thread(target=server.stop_serving).start())
    if options.lifetime > 0:
        timer = threading.Timer(options.lifetime, server.stop_serving)
        timer.daemon = True
        timer.start()
    sys.stdout.write("%d\n" % server.port)
    sys.stdout.flush()
    try:
        server.serve_forever(poll_interval=0.05)
    finally:
        server.state.stopping.set()
        server.server_close()
        if empty_root:
            shutil.rmtree(empty_root, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
