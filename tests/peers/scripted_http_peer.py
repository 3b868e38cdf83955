#!/usr/bin/env python3
"""A scripted HTTP peer for tests.

Binds 127.0.0.1 on port 0, prints "PORT <n>" and answers one connection after the other from a
JSON script:

    {"steps": [{"count": 1, "read": "full", "reply": "HTTP/1.0 200 OK\\r\\n\\r\\nhi",
                "body_size": 0, "stall": 0, "close": "normal"}]}

read       "full" (head and Content-Length body), "head" (up to the empty line) or "none"
reply      bytes to send (each character one byte, Latin-1); "{port}" becomes the own port
body_size  that many more bytes ("x") sent behind the reply
trickle    after the reply, these bytes one at a time, "trickle_interval" seconds apart, over and
           over, for up to "trickle_for" seconds (default 30), "trickle_count" bytes (default no
           limit) or until the client closes
stall      after the reply, keep the connection open for up to that many seconds, or until the
           client closes it
close      "normal" or "reset" (abortive close, the client sees a connection reset)
count      how many connections the step answers

The exact bytes of each request are written to <record-dir>/request-<k>.bin (k from 0) before
the answer is sent. The peer exits after the last step.
"""
import argparse
import json
import os
import select
import socket
import struct
import sys
import time

ACCEPT_TIMEOUT = 60


def find_head_end(data):
    for marker in (b"\r\n\r\n", b"\n\n"):
        index = data.find(marker)
        if index >= 0:
            return index + len(marker)
    return -1


def content_length(head):
    for line in head.split(b"\n"):
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            try:
                return int(value.strip())
            except ValueError:
                return 0
    return 0


def read_request(conn, mode):
    data = b""
    if mode == "none":
        return data
    while find_head_end(data) < 0:
        chunk = conn.recv(65536)
        if not chunk:
            return data
        data += chunk
    if mode == "head":
        return data
    end = find_head_end(data)
    wanted = end + content_length(data[:end])
    while len(data) < wanted:
        chunk = conn.recv(65536)
        if not chunk:
            break
        data += chunk
    return data


def stall(conn, seconds):
    deadline = time.monotonic() + seconds
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return
        readable, _, _ = select.select([conn], [], [], left)
        if readable:
            try:
                if not conn.recv(65536):
                    return
            except OSError:
                return


def client_closed(conn):
    readable, _, _ = select.select([conn], [], [], 0)
    if not readable:
        return False
    try:
        return not conn.recv(65536)
    except OSError:
        return True


def trickle(conn, data, interval, seconds, count):
    deadline = time.monotonic() + seconds
    index = 0
    sent = 0
    while data and time.monotonic() < deadline and (count < 0 or sent < count):
        if client_closed(conn):
            return
        conn.sendall(data[index:index + 1])
        sent += 1
        index = (index + 1) % len(data)
        time.sleep(interval)


def serve(step, conn, port, record_path):
    request = read_request(conn, step.get("read", "full"))
    with open(record_path + ".part", "wb") as record:
        record.write(request)
    os.replace(record_path + ".part", record_path)
    reply = step.get("reply", "").replace("{port}", str(port)).encode("latin-1")
    reply += b"x" * int(step.get("body_size", 0))
    try:
        if reply:
            conn.sendall(reply)
        if step.get("trickle"):
            trickle(conn, step["trickle"].encode("latin-1"), float(step.get("trickle_interval", 0.5)),
                    float(step.get("trickle_for", 30)), int(step.get("trickle_count", -1)))
        if step.get("stall"):
            stall(conn, float(step["stall"]))
    except OSError:
        pass
    if step.get("close") == "reset":
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    else:
        try:
            conn.shutdown(socket.SHUT_WR)
        except OSError:
            pass
    conn.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--script", required=True)
    parser.add_argument("--record-dir", required=True)
    args = parser.parse_args()
    with open(args.script, encoding="utf-8") as source:
        steps = json.load(source)["steps"]

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    listener.settimeout(ACCEPT_TIMEOUT)
    port = listener.getsockname()[1]
    print("PORT %d" % port, flush=True)

    number = 0
    for step in steps:
        for _ in range(int(step.get("count", 1))):
            try:
                conn, _ = listener.accept()
            except socket.timeout:
                return 1
            conn.settimeout(ACCEPT_TIMEOUT)
            serve(step, conn, port, os.path.join(args.record_dir, "request-%d.bin" % number))
            number += 1
    listener.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
