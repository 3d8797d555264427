#!/usr/bin/env python3
"""Uploads SIZE bytes in CHUNK-byte PATCH requests over one keep-alive
connection and prints the rate in MiB/s.

  client.py stowd <port> <token> <size> <chunk> [password]
  client.py tus <port> <size> <chunk>

stowd: the server's tus dialect; with a password every chunk is gzipped and
encrypted by the independent codec of the tests. tus: standard tus 1.0.0
creation + PATCH.

A few distinct bodies are prepared in a file before the timing starts and
sent in turn with sendfile(2), so the client costs next to nothing and the
figure is the server's.
"""
import base64
import os
import socket
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "support"))
import reference_codec  # noqa: E402


def text_chunk(n, seed):
    out, i = [], seed
    size = 0
    while size < n:
        line = b"%08d the quick brown fox jumps over the lazy dog, field=%d;\n" % (i, i * 7919 % 10007)
        out.append(line)
        size += len(line)
        i += 1
    return b"".join(out)[:n]


class Conn:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b""

    def request(self, method, path, headers, body=None):
        """body: None or (fd, offset, count). Returns (status, headers)."""
        count = body[2] if body else 0
        head = "%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n" % (method, path, count)
        head += "".join("%s: %s\r\n" % kv for kv in headers.items()) + "\r\n"
        self.sock.sendall(head.encode())
        if body:
            fd, offset, left = body
            while left:
                n = os.sendfile(self.sock.fileno(), fd, offset, left)
                offset, left = offset + n, left - n
        return self.response()

    def response(self):
        while b"\r\n\r\n" not in self.buf:
            self.fill(len(self.buf) + 1)
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split()[1])
        headers = {k.strip().lower(): v.strip() for k, v in (l.split(":", 1) for l in lines[1:])}
        if headers.get("transfer-encoding", "").lower() == "chunked":
            # The body is dropped; a zero-size chunk ends it, then trailers
            # and an empty line.
            while (size := int(self.line().split(";")[0], 16)) > 0:
                self.take(size + 2)
            while self.line():
                pass
        else:
            self.take(int(headers.get("content-length", "0")))
        return status, headers

    def fill(self, n):
        while len(self.buf) < n:
            data = self.sock.recv(65536)
            if not data:
                sys.exit("connection closed")
            self.buf += data

    def take(self, n):
        self.fill(n)
        self.buf = self.buf[n:]

    def line(self):
        while b"\r\n" not in self.buf:
            self.fill(len(self.buf) + 1)
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line.decode("latin-1")


def main():
    kind = sys.argv[1]
    port = int(sys.argv[2])
    if kind == "stowd":
        token, size, chunk = sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
        password = sys.argv[6].encode() if len(sys.argv) > 6 else b""
    else:
        token, size, chunk, password = "", int(sys.argv[3]), int(sys.argv[4]), b""

    if password:
        size -= size % chunk  # an encoded chunk cannot be cut short
    bodies = tempfile.TemporaryFile()
    parts = []  # (iv, offset, length)
    for k in range(4):
        plain = text_chunk(chunk, k * 1000003) if password else os.urandom(chunk)
        iv = os.urandom(16)
        body = reference_codec.encode(plain, password, iv, True) if password else plain
        parts.append((base64.b64encode(iv).decode(), bodies.tell(), len(body)))
        bodies.write(body)
    bodies.flush()
    fd = bodies.fileno()

    conn = Conn(port)
    name = "/home/up-%d.bin" % os.getpid()
    if kind == "stowd":
        headers = {"X-Box-Api-Token": token, "X-Upload-Length": str(size),
                   "Upload-Metadata": "filename " + base64.b64encode(name.encode()).decode()}
    else:
        headers = {"Tus-Resumable": "1.0.0", "Upload-Length": str(size)}
    start = time.monotonic()
    status, h = conn.request("POST", "/files", headers)
    if status != 201:
        sys.exit("create: HTTP %d" % status)
    location = h["location"]
    path = location[location.index("/files/"):]
    offset, k = 0, 0
    while offset < size:
        iv, at, length = parts[k % len(parts)]
        k += 1
        n = min(chunk, size - offset)
        if not password:
            length = n
        if kind == "stowd":
            h = {"X-Box-Api-Token": token, "Upload-Offset": str(offset), "X-Initialization-Vector": iv}
            if password:
                h["X-Content-Encoding"] = "gzip"
        else:
            h = {"Tus-Resumable": "1.0.0", "Upload-Offset": str(offset),
                 "Content-Type": "application/offset+octet-stream"}
        status, _ = conn.request("PATCH", path, h, (fd, at, length))
        if status != 204:
            sys.exit("PATCH at %d: HTTP %d" % (offset, status))
        offset += n
    elapsed = time.monotonic() - start
    print("%.1f" % (size / elapsed / 1048576))


if __name__ == "__main__":
    main()
