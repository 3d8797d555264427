#!/usr/bin/env python3
"""The plain TCP yardstick of the wide-area benchmark, no tunnel in between.

  anchor.py serve HOST PORT   HTTP on PORT: GET /bytes/N answers N bytes,
                              PUT or POST swallows the body and answers its
                              length; a TCP echo on PORT+1
  anchor.py rtt HOST PORT N   N one-byte round trips over one connection to
                              the echo; prints "median_ms p99_ms"
"""
import http.server
import socket
import socketserver
import statistics
import sys
import threading
import time

BLOCK = bytes(range(256)) * 1024  # 256 KiB


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'

    def log_message(self, *args):
        pass

    def do_GET(self):
        if not self.path.startswith('/bytes/'):
            self.send_error(404)
            return
        left = int(self.path[len('/bytes/'):])
        self.send_response(200)
        self.send_header('Content-Type', 'application/octet-stream')
        self.send_header('Content-Length', str(left))
        self.end_headers()
        while left > 0:
            n = min(left, len(BLOCK))
            self.wfile.write(BLOCK[:n])
            left -= n

    def do_PUT(self):
        left = int(self.headers.get('Content-Length', '0'))
        got = 0
        while left > 0:
            data = self.rfile.read(min(left, 1 << 20))
            if not data:
                break
            got += len(data)
            left -= len(data)
        body = f'{got}\n'.encode()
        self.send_response(200)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    do_POST = do_PUT


class Echo(socketserver.BaseRequestHandler):
    def handle(self):
        self.request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        while data := self.request.recv(4096):
            self.request.sendall(data)


def serve(host, port):
    http.server.ThreadingHTTPServer.daemon_threads = True
    web = http.server.ThreadingHTTPServer((host, port), Handler)
    socketserver.ThreadingTCPServer.allow_reuse_address = True
    socketserver.ThreadingTCPServer.daemon_threads = True
    echo = socketserver.ThreadingTCPServer((host, port + 1), Echo)
    threading.Thread(target=echo.serve_forever, daemon=True).start()
    print('anchor ready', flush=True)
    web.serve_forever()


def rtt(host, port, n):
    s = socket.create_connection((host, port + 1), timeout=60)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    times = []
    for _ in range(n):
        t0 = time.perf_counter()
        s.sendall(b'x')
        if not s.recv(1):
            raise SystemExit('the echo closed the connection')
        times.append((time.perf_counter() - t0) * 1000)
    times.sort()
    p99 = times[min(len(times) - 1, int(len(times) * 0.99))]
    print(f'{statistics.median(times):.2f} {p99:.2f}')


if __name__ == '__main__':
    cmd, host, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
    if cmd == 'serve':
        serve(host, port)
    elif cmd == 'rtt':
        rtt(host, port, int(sys.argv[4]))
    else:
        raise SystemExit(__doc__)
