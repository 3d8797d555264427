#!/usr/bin/env python3
"""CLIENTS concurrent clients against one base URL for DURATION seconds, each on its
own keep-alive connection, taking turns at three requests: a folder listing
(GET /folder), a 4 MiB chunk download (GET /download) and a 10 MiB chunk
upload (POST /files, then one PATCH with the whole chunk). Meanwhile the
resident memory of the given processes is sampled; after the load it is read
again once they have been idle for SETTLE seconds.

  load.py <base-url> <token> <disk-dir> <password> <pid:name>...

Prints one JSON object: requests and errors per kind, throughput in file
bytes (4 MiB a download, 10 MiB an upload less 4 KiB when encoded so that
the body fits the limit), and
peak and settled RSS (MiB) per process.
"""
import base64
import json
import os
import random
import socket
import struct
import sys
import tempfile
import threading
import time
from urllib.parse import urlsplit

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "support"))
import reference_codec  # noqa: E402

CLIENTS = int(os.environ.get("CLIENTS", "64"))
DURATION = float(os.environ.get("DURATION", "60"))
SETTLE = float(os.environ.get("SETTLE", "10"))
DOWN_CHUNK = 4 << 20
UP_CHUNK = 10 << 20
DOWNLOAD_FILE = "/home/load/source.bin"  # DOWNLOAD_MIB MiB, made by run.sh
DOWNLOAD_MIB = int(os.environ.get("DOWNLOAD_MIB", "64"))
LISTED_FOLDER = "/home/load"


def b64(text):
    return base64.b64encode(text.encode()).decode()


class HTTPError(Exception):
    pass


class Conn:
    """One keep-alive HTTP/1.1 connection; bodies are counted, not kept."""

    def __init__(self, host, port, prefix):
        self.addr, self.prefix = (host, port), prefix
        self.sock, self.buf = None, b""

    def open(self):
        # A blocking socket (sendfile needs one) whose calls give up after
        # two minutes.
        self.sock = socket.create_connection(self.addr)
        limit = struct.pack("ll", 120, 0)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVTIMEO, limit)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDTIMEO, limit)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b""

    def close(self):
        if self.sock:
            self.sock.close()
        self.sock = None

    def request(self, method, path, headers, body=None):
        """body: None or (fd, offset, count). Returns (status, headers, body bytes)."""
        if self.sock is None:
            self.open()
        count = body[2] if body else 0
        head = "%s %s%s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n" % (method, self.prefix, path, count)
        head += "".join("%s: %s\r\n" % kv for kv in headers.items()) + "\r\n"
        self.sock.sendall(head.encode())
        if body:
            fd, offset, left = body
            while left:
                n = os.sendfile(self.sock.fileno(), fd, offset, left)
                if n == 0:
                    raise HTTPError("connection closed while sending")
                offset, left = offset + n, left - n
        status, h = self.head()
        size = self.body(h)
        if h.get("connection", "").lower() == "close":
            self.close()
        return status, h, size

    def head(self):
        while b"\r\n\r\n" not in self.buf:
            self.fill()
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split()[1])
        return status, {k.strip().lower(): v.strip() for k, v in (l.split(":", 1) for l in lines[1:])}

    def body(self, h):
        if h.get("transfer-encoding", "").lower() == "chunked":
            total = 0
            while (size := int(self.line().split(";")[0], 16)) > 0:
                self.take(size + 2)
                total += size
            while self.line():
                pass
            return total
        n = int(h.get("content-length", "0"))
        self.take(n)
        return n

    def fill(self):
        data = self.sock.recv(1 << 20)
        if not data:
            raise HTTPError("connection closed")
        self.buf += data

    def take(self, n):
        while n > len(self.buf):
            n -= len(self.buf)
            self.buf = b""
            self.fill()
        self.buf = self.buf[n:]

    def line(self):
        while b"\r\n" not in self.buf:
            self.fill()
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line.decode("latin-1")


class Stats:
    def __init__(self):
        self.lock = threading.Lock()
        self.count = {"list": 0, "download": 0, "upload": 0}
        self.errors = {"list": 0, "download": 0, "upload": 0}
        self.first_errors = []
        self.down_bytes = 0
        self.up_bytes = 0

    def ok(self, kind, down=0, up=0):
        with self.lock:
            self.count[kind] += 1
            self.down_bytes += down
            self.up_bytes += up

    def fail(self, kind, what):
        with self.lock:
            self.errors[kind] += 1
            if len(self.first_errors) < 5:
                self.first_errors.append("%s: %s" % (kind, what))


def prepare_bodies(password):
    """Four distinct upload chunks of random bytes in a file, encoded as the
    server expects them. An encoded chunk must fit the server's 10 MiB chunk
    limit, so with a password the file bytes are a little fewer (gzip and
    the cipher add a few hundred bytes to random data)."""
    plain_size = UP_CHUNK - 4096 if password else UP_CHUNK
    bodies = tempfile.TemporaryFile()
    parts = []  # (iv, offset, length)
    for _ in range(4):
        plain = os.urandom(plain_size)
        iv = os.urandom(16)
        body = reference_codec.encode(plain, password, iv, True) if password else plain
        assert len(body) <= UP_CHUNK, len(body)
        parts.append((base64.b64encode(iv).decode(), bodies.tell(), len(body)))
        bodies.write(body)
    bodies.flush()
    return bodies, parts, plain_size


def client(n, url, token, disk, password, parts, plain_size, fd, stop, stats):
    u = urlsplit(url)
    conn = Conn(u.hostname, u.port, u.path.rstrip("/"))
    rng = random.Random(n)
    auth = {"X-Box-Api-Token": token}
    i = n
    while not stop.is_set():
        kind = ("list", "download", "upload")[i % 3]
        i += 1
        try:
            if kind == "list":
                status, _, _ = conn.request("GET", "/folder", {**auth, "x-folder-path": b64(LISTED_FOLDER)})
                if status != 200:
                    raise HTTPError("HTTP %d" % status)
                stats.ok(kind)
            elif kind == "download":
                first = rng.randrange(DOWNLOAD_MIB // 4) * DOWN_CHUNK
                h = {**auth, "x-file-path": b64(DOWNLOAD_FILE), "X-Initialization-Vector": parts[0][0],
                     "range": "bytes=%d-%d" % (first, first + DOWN_CHUNK - 1)}
                if password:
                    h["x-accept-encoding"] = "gzip"
                status, _, size = conn.request("GET", "/download", h)
                if status not in (200, 206) or (not password and size != DOWN_CHUNK):
                    raise HTTPError("HTTP %d, %d bytes" % (status, size))
                stats.ok(kind, down=DOWN_CHUNK)
            else:
                name = "/home/up/c%02d-%d.bin" % (n, i)
                status, h, _ = conn.request("POST", "/files", {**auth, "X-Upload-Length": str(plain_size),
                                                              "Upload-Metadata": "filename " + b64(name)})
                if status != 201:
                    raise HTTPError("create: HTTP %d" % status)
                location = h["location"]
                iv, at, length = parts[i % len(parts)]
                ph = {**auth, "Upload-Offset": "0", "X-Initialization-Vector": iv}
                if password:
                    ph["X-Content-Encoding"] = "gzip"
                status, _, _ = conn.request("PATCH", location[location.index("/files/"):], ph, (fd, at, length))
                if status != 204:
                    raise HTTPError("PATCH: HTTP %d" % status)
                stats.ok(kind, up=plain_size)
                # Keeps the disk from filling up; the server is done with it.
                try:
                    os.remove(os.path.join(disk, name[len("/home/"):]))
                except FileNotFoundError:
                    pass
        except (OSError, HTTPError, ValueError, KeyError) as e:
            stats.fail(kind, repr(e))
            conn.close()
    conn.close()


def rss_mib(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return 0.0


def main():
    url, token, disk, password = sys.argv[1:5]
    procs = [(int(p), name) for p, name in (a.split(":", 1) for a in sys.argv[5:])]
    password = password.encode()
    bodies, parts, plain_size = prepare_bodies(password)
    before = {name: rss_mib(pid) for pid, name in procs}
    peak = dict(before)
    stats, stop = Stats(), threading.Event()
    args = (url, token, disk, password, parts, plain_size, bodies.fileno(), stop, stats)
    threads = [threading.Thread(target=client, args=(n, *args)) for n in range(CLIENTS)]
    start = time.monotonic()
    for t in threads:
        t.start()
    while time.monotonic() - start < DURATION:
        time.sleep(0.2)
        for pid, name in procs:
            peak[name] = max(peak[name], rss_mib(pid))
    stop.set()
    for t in threads:
        t.join()
    elapsed = time.monotonic() - start
    for pid, name in procs:
        peak[name] = max(peak[name], rss_mib(pid))
    time.sleep(SETTLE)
    settled = {name: rss_mib(pid) for pid, name in procs}
    print(json.dumps({
        "clients": CLIENTS, "seconds": round(elapsed, 1),
        "requests": stats.count, "errors": stats.errors, "first_errors": stats.first_errors,
        "requests_per_s": round(sum(stats.count.values()) / elapsed, 1),
        "download_mib_per_s": round(stats.down_bytes / elapsed / 1048576, 1),
        "upload_mib_per_s": round(stats.up_bytes / elapsed / 1048576, 1),
        "rss_mib": {name: {"before": round(before[name]), "peak": round(peak[name]), "settled": round(settled[name])}
                    for _, name in procs},
    }))


if __name__ == "__main__":
    main()
