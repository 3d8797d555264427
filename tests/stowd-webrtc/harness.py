"""Starts the stand-in user API and stowd for the WebRTC peer tests, and
negotiates aiortc peer connections with stowd's offer endpoint.

Run inside netns.sh: the peers then meet over loopback only.
"""
import asyncio
import base64
import json
import os
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import reference_codec  # noqa: E402

BOX_ID = "5d0c3f5e-8a5b-4c61-9d36-0f6b2d1f0a11"
BOX_TOKEN = "box-token-1"
API_TOKEN = "api-token-1"


def build_dir():
    return os.environ["TESSORA_BUILD_DIR"]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.02)
    raise AssertionError("timed out waiting for " + what)


class Stowd:
    """tessora-devcloud's user API and a stowd publishing a fresh disk as /home."""

    def __init__(self, password="", idle="120s", env=None, nofile=None):
        self.dir = tempfile.mkdtemp(prefix="stowd-webrtc-")
        self.disk = os.path.join(self.dir, "disk")
        os.makedirs(self.disk)
        os.makedirs(os.path.join(self.dir, "tmp"))
        self.password = password
        self.cloud_log = open(os.path.join(self.dir, "devcloud.log"), "w+")
        self.cloud = subprocess.Popen(
            [os.path.join(build_dir(), "devcloud", "tessora-devcloud"), "-port", "0", "-discovery-port", "0",
             "-ui-port", "0", "-box-id", BOX_ID, "-box-token", BOX_TOKEN, "-api-token", API_TOKEN],
            stdout=self.cloud_log, stderr=subprocess.STDOUT)
        self.user_api = None

        def cloud_up():
            self.cloud_log.seek(0)
            for line in self.cloud_log.read().splitlines():
                if "listening on " in line:
                    self.user_api = line.split("listening on ", 1)[1].strip()
                    return True
            return False

        wait_for(cloud_up, 20, "tessora-devcloud")
        self.port = free_port()
        self.log = open(os.path.join(self.dir, "stowd.log"), "w+")
        child_env = dict(os.environ, BOX_TOKEN=BOX_TOKEN, DISK_PASSWORD=password, STOWD_WEBRTC_STUN="",
                         STOWD_WEBRTC_LOOPBACK="1", STOWD_WEBRTC_IDLE=idle)
        child_env.update(env or {})
        self.proc = subprocess.Popen(
            [os.environ.get("STOWD_BIN", os.path.join(build_dir(), "stowd", "stowd")), "-port", str(self.port),
             "-box-id", BOX_ID, "-parcelo-url", self.user_api, "-alias", "/home", "-disk", self.disk,
             "-tmp-dir", os.path.join(self.dir, "tmp")],
            stdout=self.log, stderr=subprocess.STDOUT, env=child_env,
            preexec_fn=(lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))) if nofile else None)

        def up():
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.2):
                    return True
            except OSError:
                return False

        wait_for(up, 20, "stowd")

    def stop(self, timeout=30):
        """SIGTERM; returns stowd's exit status."""
        status = None
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                status = self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        else:
            status = self.proc.returncode
        self.cloud.terminate()
        self.cloud.wait()
        return status

    def output(self):
        self.log.seek(0)
        return self.log.read()

    def cleanup(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def http(self, method, path, headers=None, body=None):
        """(status, headers, body bytes)."""
        h = {"X-Box-Api-Token": API_TOKEN}
        h.update(headers or {})
        req = urllib.request.Request(self.url(path), data=body, method=method, headers=h)
        try:
            with urllib.request.urlopen(req, timeout=60) as r:
                return r.status, r.headers, r.read()
        except urllib.error.HTTPError as e:
            return e.code, e.headers, e.read()

    def descriptors(self):
        """How many descriptors stowd has open."""
        return len(os.listdir("/proc/%d/fd" % self.proc.pid))

    def create_upload(self, client_path, size):
        meta = "filename " + base64.b64encode(client_path.encode()).decode()
        status, headers, _ = self.http("POST", "/files", {"Tus-Resumable": "1.0.0", "X-Upload-Length": str(size),
                                                          "Upload-Metadata": meta})
        assert status == 201, status
        return headers["Location"].rsplit("/", 1)[1]

    def encode(self, plain, iv, use_gzip=False):
        return reference_codec.encode(plain, self.password.encode(), iv, use_gzip)

    def decode(self, chunk, iv, use_gzip=False):
        return reference_codec.decode(chunk, self.password.encode(), iv, use_gzip)


def offer_sdp(sections=1):
    """A data-channel offer with this many media sections and no candidates:
    stowd answers it, and no connection can ever come of it."""
    ufrag = base64.b32encode(os.urandom(5)).decode().lower()
    pwd = base64.b64encode(os.urandom(18)).decode().replace("+", "a").replace("/", "b")
    fingerprint = ":".join("%02X" % b for b in os.urandom(32))
    lines = ["v=0", "o=- %d 2 IN IP4 127.0.0.1" % int.from_bytes(os.urandom(6), "big"), "s=-", "t=0 0",
             "a=group:BUNDLE " + " ".join(str(i) for i in range(sections)), "a=msid-semantic: WMS"]
    for i in range(sections):
        lines += ["m=application 9 UDP/DTLS/SCTP webrtc-datachannel", "c=IN IP4 0.0.0.0", "a=ice-ufrag:" + ufrag,
                  "a=ice-pwd:" + pwd, "a=fingerprint:sha-256 " + fingerprint, "a=setup:actpass", "a=mid:%d" % i,
                  "a=sctp-port:5000", "a=max-message-size:262144"]
    return "\r\n".join(lines) + "\r\n"


class Peer:
    """An aiortc peer connection to stowd with one data channel."""

    def __init__(self, server, label="files", **channel_options):
        from aiortc import RTCPeerConnection
        self.server = server
        self.pc = RTCPeerConnection()
        self.messages = asyncio.Queue()
        self.closed = asyncio.Event()
        self.channel = self.add_channel(label, **channel_options)

    def add_channel(self, label, **options):
        ch = self.pc.createDataChannel(label, **options)
        ch.on("message", lambda m: self.messages.put_nowait(m) if ch is self.channel else None)
        ch.on("close", lambda: self.closed.set() if ch is self.channel else None)
        return ch

    async def connect(self, timeout=20):
        offer = await self.pc.createOffer()
        await self.pc.setLocalDescription(offer)
        body = json.dumps({"type": "offer", "sdp": self.pc.localDescription.sdp}).encode()
        status, _, answer = await asyncio.to_thread(self.server.http, "POST", "/webrtc/offer",
                                                    {"Content-Type": "application/json"}, body)
        assert status == 200, (status, answer)
        answer = json.loads(answer)
        assert answer["type"] == "answer"
        from aiortc import RTCSessionDescription
        await self.pc.setRemoteDescription(RTCSessionDescription(answer["sdp"], answer["type"]))
        await self.wait_open(self.channel, timeout)
        return self

    @staticmethod
    async def wait_open(channel, timeout=20):
        deadline = time.monotonic() + timeout
        while channel.readyState != "open":
            if channel.readyState == "closed" or time.monotonic() > deadline:
                raise AssertionError("channel %s did not open: %s" % (channel.label, channel.readyState))
            await asyncio.sleep(0.02)

    def send(self, obj):
        self.channel.send(json.dumps(obj) if isinstance(obj, dict) else obj)

    async def recv(self, timeout=20):
        """The next message: dict for text, bytes for binary; None when the channel closed."""
        get = asyncio.ensure_future(self.messages.get())
        closed = asyncio.ensure_future(self.closed.wait())
        done, _ = await asyncio.wait({get, closed}, timeout=timeout, return_when=asyncio.FIRST_COMPLETED)
        if get in done:
            closed.cancel()
            m = get.result()
            return json.loads(m) if isinstance(m, str) else m
        get.cancel()
        closed.cancel()
        if closed in done:
            return None
        raise AssertionError("no message within %ss" % timeout)

    async def wait_closed(self, timeout=20):
        await asyncio.wait_for(self.closed.wait(), timeout)

    async def close(self):
        await self.pc.close()

    async def download(self, request_id, filename, start, end, iv, compression=""):
        """(download_start message, bytes, end message)."""
        self.send({"type": "download_chunk", "request_id": request_id, "filename": filename, "start": start,
                   "end": end, "iv": base64.b64encode(iv).decode(), "compression_type": compression})
        head = await self.recv()
        if not head or head.get("type") != "download_start":
            return head, b"", None
        data = b""
        sizes = []
        while len(data) < head["size"]:
            m = await self.recv()
            assert isinstance(m, bytes), m
            sizes.append(len(m))
            data += m
        self.last_sizes = sizes
        return head, data, await self.recv()

    async def upload_chunk(self, upload_id, chunk, iv, offset, compression=""):
        """The reply to upload_start if it is not upload_ready, else the reply to upload_end."""
        self.send({"type": "upload_start", "upload_id": upload_id, "size": len(chunk),
                   "iv": base64.b64encode(iv).decode(), "upload_offset": offset, "compression_type": compression})
        ready = await self.recv()
        if ready != {"type": "upload_ready"}:
            return ready
        for i in range(0, len(chunk), 16384):
            self.channel.send(chunk[i:i + 16384])
        self.send({"type": "upload_end"})
        return await self.recv()
