"""stowd's WebRTC offer endpoint and data-channel file protocol, driven by an
independent peer (aiortc). Run inside netns.sh with TESSORA_BUILD_DIR set."""
import asyncio
import base64
import hashlib
import json
import os
import signal
import subprocess
import unittest

from harness import Peer, Stowd

IV = bytes(range(16))
B64_IV = base64.b64encode(IV).decode()


def write_disk(server, name, data):
    with open(os.path.join(server.disk, name), "wb") as f:
        f.write(data)


class Plain(unittest.IsolatedAsyncioTestCase):
    """A disk without password; connections idle out after 3 seconds."""

    @classmethod
    def setUpClass(cls):
        cls.server = Stowd(idle="3s")

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()

    async def asyncTearDown(self):
        for p in getattr(self, "peers", []):
            await p.close()

    async def peer(self, label="files", **options):
        p = Peer(self.server, label, **options)
        self.peers = getattr(self, "peers", []) + [p]
        return await p.connect()

    def test_offer_refused(self):
        cases = [
            ("not JSON", b"{"),
            ("an answer", json.dumps({"type": "answer", "sdp": "v=0\r\n"}).encode()),
            ("an unknown type", json.dumps({"type": "bogus", "sdp": ""}).encode()),
            ("an offer the stack cannot parse", json.dumps({"type": "offer", "sdp": "nonsense"}).encode()),
        ]
        for name, body in cases:
            with self.subTest(name):
                status, _, _ = self.server.http("POST", "/webrtc/offer", {"Content-Type": "application/json"}, body)
                self.assertEqual(status, 400)

    async def test_health_ping_pong_and_refusals(self):
        p = await self.peer("health")
        for _ in range(3):
            p.send({"type": "ping"})
            self.assertEqual(await p.recv(), {"type": "pong"})
        for name, message in [("not JSON", "ping"), ("another type", {"type": "pong"}), ("binary", b"\x01")]:
            with self.subTest(name):
                q = await self.peer("health")
                q.send(message)
                self.assertIsNone(await q.recv())

    async def test_idle_close_and_pings_keep_alive(self):
        kept = await self.peer("health")
        silent = await self.peer("health")
        for _ in range(5):  # 5 s, longer than the 3 s idle time
            kept.send({"type": "ping"})
            self.assertEqual(await kept.recv(), {"type": "pong"})
            await asyncio.sleep(1)
        self.assertTrue(silent.closed.is_set())
        self.assertFalse(kept.closed.is_set())

    async def test_channel_admission(self):
        # Refused channels close at once; the connection stays and admits a valid one.
        p = Peer(self.server, "files", ordered=False)
        self.peers = [p]
        other = p.add_channel("other")
        lossy = p.add_channel("health", maxRetransmits=0)
        offer = await p.pc.createOffer()
        await p.pc.setLocalDescription(offer)
        body = json.dumps({"type": "offer", "sdp": p.pc.localDescription.sdp}).encode()
        status, _, answer = await asyncio.to_thread(self.server.http, "POST", "/webrtc/offer", {}, body)
        self.assertEqual(status, 200)
        from aiortc import RTCSessionDescription
        answer = json.loads(answer)
        await p.pc.setRemoteDescription(RTCSessionDescription(answer["sdp"], answer["type"]))
        await p.wait_closed()
        for ch in (other, lossy):
            for _ in range(100):
                if ch.readyState == "closed":
                    break
                await asyncio.sleep(0.05)
            self.assertEqual(ch.readyState, "closed", ch.label)
        files = p.add_channel("files")
        p.channel, p.closed = files, asyncio.Event()
        await Peer.wait_open(files)
        # Only one channel per connection: a later "health" is closed.
        late = p.add_channel("health")
        for _ in range(100):
            if late.readyState == "closed":
                break
            await asyncio.sleep(0.05)
        self.assertEqual(late.readyState, "closed")
        write_disk(self.server, "admitted.bin", b"x" * 10)
        head, data, _ = await p.download("r", "/home/admitted.bin", 0, 10, IV)
        self.assertEqual(data, b"x" * 10)

    async def test_two_offers_in_parallel(self):
        write_disk(self.server, "a.txt", b"first file")
        write_disk(self.server, "b.txt", b"second file")
        p, q = await asyncio.gather(Peer(self.server).connect(), Peer(self.server).connect())
        self.peers = [p, q]
        (_, a, _), (_, b, _) = await asyncio.gather(p.download("1", "/home/a.txt", 0, 100, IV),
                                                    q.download("2", "/home/b.txt", 0, 100, IV))
        self.assertEqual((a, b), (b"first file", b"second file"))
        await p.close()
        q.send({"type": "download_chunk", "request_id": "3", "filename": "/home/b.txt", "start": 0, "end": 6,
                "iv": B64_IV})
        self.assertEqual((await q.recv())["type"], "download_start")

    async def test_download_messages(self):
        data = os.urandom(40000)
        write_disk(self.server, "d.bin", data)
        p = await self.peer()
        head, got, end = await p.download("r1", "/home/d.bin", 0, 40000, IV)
        self.assertEqual(head, {"type": "download_start", "request_id": "r1", "size": 40000})
        self.assertEqual(p.last_sizes, [16384, 16384, 7232])
        self.assertEqual(got, data)
        self.assertEqual(end, {"type": "download_end", "request_id": "r1"})
        # Past the end of the file: an empty chunk, no binary message.
        head, got, end = await p.download("r2", "/home/d.bin", 50000, 60000, IV)
        self.assertEqual((head["size"], got, end["type"]), (0, b"", "download_end"))
        # gzip: the chunk decompresses to the range.
        head, got, _ = await p.download("r3", "/home/d.bin", 100, 30000, IV, "gzip")
        self.assertEqual(self.server.decode(got, IV, True), data[100:30000])

    async def test_error_codes(self):
        write_disk(self.server, "e.bin", b"e" * 1000)
        upload_id = self.server.create_upload("/home/errors.bin", 100)
        start = {"type": "upload_start", "upload_id": upload_id, "size": 10, "iv": B64_IV}
        download = {"type": "download_chunk", "request_id": "r", "filename": "/home/e.bin", "start": 0, "end": 10,
                    "iv": B64_IV}
        cases = [
            ("size 0", [dict(start, size=0)], {"type": "error", "code": "invalid_upload"}),
            ("size past 4 MiB", [dict(start, size=4194305)], {"type": "error", "code": "invalid_upload"}),
            ("no upload id", [dict(start, upload_id="")], {"type": "error", "code": "invalid_upload"}),
            ("15-byte IV", [dict(start, iv=base64.b64encode(IV[:15]).decode())],
             {"type": "error", "code": "invalid_iv"}),
            ("IV not base64", [dict(download, iv="***")], {"type": "error", "request_id": "r", "code": "invalid_iv"}),
            ("binary before start", [b"\x00" * 10], None),
            ("upload_end one byte short", [start, b"\x00" * 9, {"type": "upload_end"}],
             {"type": "error", "code": "invalid_upload"}),
            ("another text while a chunk is pending", [start, download], {"type": "error", "code": "invalid_upload"}),
            ("more bytes than announced", [start, b"\x00" * 11], None),
            ("download without request_id", [dict(download, request_id="")],
             {"type": "error", "code": "unknown_request"}),
            ("unknown type", [{"type": "hello", "request_id": "x"}],
             {"type": "error", "request_id": "x", "code": "unknown_request"}),
            ("malformed JSON", ["{"], None),
            ("a value of the wrong type", [dict(download, start="0")], None),
            ("empty range", [dict(download, start=10, end=10)],
             {"type": "error", "request_id": "r", "code": "invalid_range"}),
            ("range past 4 MiB", [dict(download, end=4194305)],
             {"type": "error", "request_id": "r", "code": "invalid_range"}),
            ("missing file", [dict(download, filename="/home/none.bin")],
             {"type": "error", "request_id": "r", "code": "download_failed"}),
            ("unknown upload id", [dict(start, upload_id="0" * 8), b"\x00" * 10, {"type": "upload_end"}],
             {"type": "error", "code": "upload_failed"}),
        ]
        for name, messages, reply in cases:
            with self.subTest(name):
                p = await self.peer()
                for m in messages:
                    p.send(m)
                    if isinstance(m, dict) and m.get("type") == "upload_start" and len(messages) > 1:
                        self.assertEqual(await p.recv(), {"type": "upload_ready"})
                if reply is not None:
                    self.assertEqual(await p.recv(), reply)
                self.assertIsNone(await p.recv(), "the connection stays open")

    async def test_mode_switches(self):
        write_disk(self.server, "m.bin", b"m" * 100)
        upload_id = self.server.create_upload("/home/mode.bin", 20)
        p = await self.peer()
        self.assertEqual(await p.upload_chunk(upload_id, b"u" * 10, IV, 10), {"type": "upload_progress",
                                                                              "current_size": 10})
        p.send({"type": "download_chunk", "request_id": "r", "filename": "/home/m.bin", "start": 0, "end": 10,
                "iv": B64_IV})
        self.assertEqual(await p.recv(), {"type": "error", "request_id": "r", "code": "unknown_request"})
        self.assertIsNone(await p.recv())

        q = await self.peer()
        await q.download("r", "/home/m.bin", 0, 10, IV)
        self.assertEqual(await q.upload_chunk(upload_id, b"u" * 10, IV, 20), {"type": "error",
                                                                              "code": "invalid_upload"})
        self.assertIsNone(await q.recv())

    async def test_upload_offsets(self):
        upload_id = self.server.create_upload("/home/offsets.bin", 20)
        p = await self.peer()
        self.assertEqual(await p.upload_chunk(upload_id, b"a" * 20, IV, 20),
                         {"type": "upload_progress", "current_size": 20})
        # The upload is complete: a further chunk is not written and gets the same answer.
        self.assertEqual(await p.upload_chunk(upload_id, b"b" * 5, IV, 20),
                         {"type": "upload_progress", "current_size": 20})
        with open(os.path.join(self.server.disk, "offsets.bin"), "rb") as f:
            self.assertEqual(f.read(), b"a" * 20)
        # Another upload id on the same session is refused.
        other = self.server.create_upload("/home/offsets2.bin", 20)
        self.assertEqual(await p.upload_chunk(other, b"c" * 5, IV, 5), {"type": "error", "code": "invalid_upload"})

        third = self.server.create_upload("/home/offsets3.bin", 20)
        q = await self.peer()
        self.assertEqual(await q.upload_chunk(third, b"c" * 5, IV, 6), {"type": "error", "code": "invalid_offset"})
        self.assertIsNone(await q.recv())

    async def test_two_connections_claim_one_upload(self):
        upload_id = self.server.create_upload("/home/claimed.bin", 20)
        first = await self.peer()
        second = await self.peer()
        self.assertEqual(await first.upload_chunk(upload_id, b"1" * 10, IV, 10),
                         {"type": "upload_progress", "current_size": 10})
        start = {"type": "upload_start", "upload_id": upload_id, "size": 10, "iv": B64_IV, "upload_offset": 20}
        second.send(start)
        self.assertEqual(await second.recv(), {"type": "error", "code": "upload_conflict"})
        await first.close()
        for _ in range(100):  # the claim goes with the first session
            second.send(start)
            reply = await second.recv()
            if reply != {"type": "error", "code": "upload_conflict"}:
                break
            await asyncio.sleep(0.05)
        self.assertEqual(reply, {"type": "upload_ready"})
        second.channel.send(b"2" * 10)
        second.send({"type": "upload_end"})
        self.assertEqual(await second.recv(), {"type": "upload_progress", "current_size": 20})
        with open(os.path.join(self.server.disk, "claimed.bin"), "rb") as f:
            self.assertEqual(f.read(), b"1" * 10 + b"2" * 10)


class Encrypted(unittest.IsolatedAsyncioTestCase):
    """A disk with a password: chunks both ways are encrypted."""

    @classmethod
    def setUpClass(cls):
        cls.server = Stowd(password="correct horse")

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()

    async def test_thumbnails_decrypt_to_pictures_and_failures_leave_the_session_open(self):
        subprocess.run(["convert", "-size", "600x400", "gradient:red-blue", os.path.join(self.server.disk, "p.jpg")],
                       check=True)
        write_disk(self.server, "broken.jpg", b"\xff\xd8\xff\xe0" + b"\x00" * 200)
        write_disk(self.server, "notes.txt", b"not a picture")
        p = await Peer(self.server).connect()
        try:
            ask = {"type": "thumbnail", "request_id": "t", "filename": "/home/p.jpg", "size": 256, "iv": B64_IV,
                   "compression_type": ""}
            p.send(ask)
            head = await p.recv()
            self.assertEqual(head["type"], "download_start", head)
            data = b""
            while len(data) < head["size"]:
                data += await p.recv()
            self.assertEqual(await p.recv(), {"type": "download_end", "request_id": "t"})
            jpeg = self.server.decode(data, IV)
            size = subprocess.run(["identify", "-format", "%w %h", "jpeg:-"], input=jpeg, capture_output=True,
                                  check=True).stdout
            self.assertEqual(size, b"256 171")
            for name, filename, size, code in [
                ("a broken photo", "/home/broken.jpg", 256, "broken_picture"),
                ("not a picture", "/home/notes.txt", 256, "not_a_picture"),
                ("a missing file", "/home/none.jpg", 256, "not_found"),
                ("a size not offered", "/home/p.jpg", 300, "bad_request"),
            ]:
                with self.subTest(name):
                    p.send(dict(ask, request_id=name, filename=filename, size=size))
                    self.assertEqual(await p.recv(), {"type": "error", "request_id": name, "code": code})
            # The session is still there for the next request.
            write_disk(self.server, "after.bin", b"a" * 100)
            head, chunk, _ = await p.download("after", "/home/after.bin", 0, 100, IV)
            self.assertEqual(self.server.decode(chunk, IV), b"a" * 100)
        finally:
            await p.close()

    async def test_download_decrypts_to_the_file(self):
        data = os.urandom(3 * 1024 * 1024 + 123)
        write_disk(self.server, "big.bin", data)
        p = await Peer(self.server).connect()
        try:
            for compression in ("", "gzip"):
                with self.subTest(compression or "plain"):
                    got = b""
                    for start in range(0, len(data), 1 << 20):
                        head, chunk, end = await p.download("c%d" % start, "/home/big.bin", start, start + (1 << 20),
                                                            IV, compression)
                        self.assertEqual(end["type"], "download_end")
                        got += self.server.decode(chunk, IV, compression == "gzip")
                    self.assertEqual(hashlib.sha256(got).digest(), hashlib.sha256(data).digest())
            # The longest range that fits: a full padding block and the salt make 4194304 + 32 bytes.
            write_disk(self.server, "4m.bin", os.urandom(4194304))
            head, chunk, _ = await p.download("fits", "/home/4m.bin", 0, 4194287, IV)
            self.assertEqual(head["size"], 4194304)
            self.assertEqual(self.server.decode(chunk, IV), open(os.path.join(self.server.disk, "4m.bin"),
                                                                    "rb").read()[:4194287])
            head, _, _ = await p.download("big", "/home/4m.bin", 0, 4194304, IV)
            self.assertEqual(head, {"type": "error", "request_id": "big", "code": "chunk_too_large"})
        finally:
            await p.close()

    async def test_upload_matches_the_source(self):
        source = os.urandom(2 * 1024 * 1024 + 77)
        for compression in ("", "gzip"):
            with self.subTest(compression or "plain"):
                name = "up-%s.bin" % (compression or "plain")
                upload_id = self.server.create_upload("/home/" + name, len(source))
                p = await Peer(self.server).connect()
                try:
                    offset = 0
                    while offset < len(source):
                        piece = source[offset:offset + 1000000]
                        offset += len(piece)
                        chunk = self.server.encode(piece, IV, compression == "gzip")
                        self.assertEqual(await p.upload_chunk(upload_id, chunk, IV, offset, compression),
                                         {"type": "upload_progress", "current_size": offset})
                finally:
                    await p.close()
                with open(os.path.join(self.server.disk, name), "rb") as f:
                    self.assertEqual(hashlib.sha256(f.read()).digest(), hashlib.sha256(source).digest())


class PlainUpload(unittest.IsolatedAsyncioTestCase):
    async def test_upload_without_password(self):
        server = Stowd()
        try:
            source = os.urandom(5 * 1024 * 1024)
            for compression in ("", "gzip"):
                name = "plain-%s.bin" % (compression or "raw")
                upload_id = server.create_upload("/home/" + name, len(source))
                p = await Peer(server).connect()
                try:
                    # gzip makes random bytes a little longer: stay below 4 MiB.
                    for offset in range(0, len(source), 4000000):
                        piece = source[offset:offset + 4000000]
                        chunk = server.encode(piece, IV, compression == "gzip")
                        reply = await p.upload_chunk(upload_id, chunk, IV, offset + len(piece), compression)
                        self.assertEqual(reply, {"type": "upload_progress", "current_size": offset + len(piece)})
                finally:
                    await p.close()
                with open(os.path.join(server.disk, name), "rb") as f:
                    self.assertEqual(hashlib.sha256(f.read()).digest(), hashlib.sha256(source).digest())
        finally:
            server.cleanup()


class Stop(unittest.IsolatedAsyncioTestCase):
    async def test_stop_closes_live_connections(self):
        server = Stowd()
        try:
            write_disk(server, "s.bin", os.urandom(1 << 20))
            files = await Peer(server).connect()
            health = await Peer(server, "health").connect()
            await files.download("r", "/home/s.bin", 0, 1 << 20, IV)
            server.proc.send_signal(signal.SIGTERM)
            self.assertEqual(await asyncio.to_thread(server.proc.wait, 20), 0)
            await files.wait_closed(10)
            await health.wait_closed(10)
            await files.close()
            await health.close()
        finally:
            server.cleanup()


if __name__ == "__main__":
    unittest.main(verbosity=2)
