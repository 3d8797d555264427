"""Connect / transfer / close cycles against stowd with an independent peer
(aiortc), printing stowd's resident memory as the cycles go. Each cycle opens
a peer connection with a "files" channel, downloads and uploads 1 MiB, pings
a second connection's "health" channel, and closes both.

    bench/webrtc/run-cycles.sh <build-dir> [cycles]   (runs this in a private network namespace)
STOWD_BIN picks another stowd (a sanitizer build, for example).
"""
import asyncio
import hashlib
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "stowd-webrtc"))
from harness import Peer, Stowd  # noqa: E402

IV = bytes(16)
MIB = 1 << 20


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


async def cycle(server, source, n):
    files = await Peer(server).connect()
    health = await Peer(server, "health").connect()
    try:
        head, data, end = await files.download("c%d" % n, "/home/source.bin", 0, MIB, IV)
        assert data == source and end["type"] == "download_end", (head, end)
        health.send({"type": "ping"})
        assert await health.recv() == {"type": "pong"}
        upload_id = await asyncio.to_thread(server.create_upload, "/home/up-%d.bin" % n, MIB)
        up = await Peer(server).connect()
        try:
            reply = await up.upload_chunk(upload_id, source, IV, MIB)
            assert reply == {"type": "upload_progress", "current_size": MIB}, reply
        finally:
            await up.close()
        os.remove(os.path.join(server.disk, "up-%d.bin" % n))
    finally:
        await files.close()
        await health.close()


async def main():
    cycles = int(sys.argv[1]) if len(sys.argv) > 1 else 200
    server = Stowd()
    try:
        source = os.urandom(MIB)
        with open(os.path.join(server.disk, "source.bin"), "wb") as f:
            f.write(source)
        pid = server.proc.pid
        marks = sorted({1, 10, cycles // 4, cycles // 2, 3 * cycles // 4, cycles})
        start = time.monotonic()
        for n in range(1, cycles + 1):
            await cycle(server, source, n)
            if n in marks:
                print("cycle %4d  stowd RSS %7d KiB  cpu %6.2f s  %.1f s" % (n, rss_kib(pid), cpu_seconds(pid),
                                                                        time.monotonic() - start), flush=True)
        await asyncio.sleep(1)
        print("after 1 s idle  stowd RSS %d KiB" % rss_kib(pid))
        status = server.stop()
        print("stowd exit status", status)
        out = server.output()
        for word in ("ERROR: AddressSanitizer", "WARNING: ThreadSanitizer", "runtime error", "LeakSanitizer"):
            if word in out:
                print("sanitizer report found:", word)
                print(out[-20000:])
                sys.exit(1)
        if status != 0:
            print(out[-5000:])
            sys.exit(1)
        print("no sanitizer report; sha256 of the source", hashlib.sha256(source).hexdigest()[:16])
    finally:
        server.cleanup()


asyncio.run(main())
