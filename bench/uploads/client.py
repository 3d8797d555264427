#!/usr/bin/env python3
"""Uploads SIZE bytes in CHUNK-byte PATCH requests over one keep-alive
connection and prints the rate in MiB/s.

  client.py stowd <port> <token> <size> <chunk> [password]
  client.py tus <port> <size> <chunk>

stowd: the server's tus dialect; with a password every chunk is gzipped and
encrypted by the independent codec of the tests (a few distinct encoded
chunks are prepared first and sent in turn, outside the timing).
tus: standard tus 1.0.0 creation + PATCH.
"""
import base64
import http.client
import os
import sys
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
    bodies = []
    for k in range(4):
        plain = text_chunk(chunk, k * 1000003) if password else os.urandom(chunk)
        iv = os.urandom(16)
        body = reference_codec.encode(plain, password, iv, True) if password else plain
        bodies.append((base64.b64encode(iv).decode(), body))

    conn = http.client.HTTPConnection("127.0.0.1", port)
    name = "/home/up-%d.bin" % os.getpid()
    if kind == "stowd":
        headers = {"X-Box-Api-Token": token, "X-Upload-Length": str(size),
                   "Upload-Metadata": "filename " + base64.b64encode(name.encode()).decode()}
    else:
        headers = {"Tus-Resumable": "1.0.0", "Upload-Length": str(size)}
    start = time.monotonic()
    conn.request("POST", "/files", headers=headers)
    r = conn.getresponse()
    r.read()
    if r.status != 201:
        sys.exit("create: HTTP %d" % r.status)
    location = r.getheader("Location")
    path = location[location.index("/files/"):]
    offset, k = 0, 0
    while offset < size:
        iv, body = bodies[k % len(bodies)]
        k += 1
        n = min(chunk, size - offset)
        if not password:
            body = body[:n]
        if kind == "stowd":
            h = {"X-Box-Api-Token": token, "Upload-Offset": str(offset), "X-Initialization-Vector": iv}
            if password:
                h["X-Content-Encoding"] = "gzip"
        else:
            h = {"Tus-Resumable": "1.0.0", "Upload-Offset": str(offset),
                 "Content-Type": "application/offset+octet-stream"}
        conn.request("PATCH", path, body=body, headers=h)
        r = conn.getresponse()
        r.read()
        if r.status != 204:
            sys.exit("PATCH at %d: HTTP %d" % (offset, r.status))
        offset += n
    elapsed = time.monotonic() - start
    print("%.1f" % (size / elapsed / 1048576))


if __name__ == "__main__":
    main()
