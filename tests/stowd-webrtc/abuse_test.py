"""stowd's WebRTC offer endpoint under abuse: offers whose peers never
connect, oversized offers, more peers than the cap. Run inside netns.sh with
TESSORA_BUILD_DIR set (STOWD_BIN picks another stowd binary).

The flood's size can be raised for a measurement, for example
ABUSE_OFFERS=2000 ABUSE_SECONDS=60 ABUSE_CONNECT= ABUSE_RECOVER=60 (an
empty ABUSE_CONNECT keeps stowd's own connect deadline)."""
import base64
import concurrent.futures
import http.client
import json
import os
import threading
import time
import unittest

from harness import API_TOKEN, Stowd, offer_sdp


def env_number(name, default):
    return float(os.environ.get(name) or default)


OFFERS = int(env_number("ABUSE_OFFERS", 400))
SECONDS = env_number("ABUSE_SECONDS", 10)
CONNECT = os.environ.get("ABUSE_CONNECT", "3s")
RECOVER = env_number("ABUSE_RECOVER", 30)


def request(server, method, path, body=None, headers=None, timeout=30):
    """(status, body, seconds); status "error" when the connection failed."""
    h = {"X-Box-Api-Token": API_TOKEN}
    h.update(headers or {})
    began = time.monotonic()
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=timeout)
    try:
        conn.request(method, path, body=body, headers=h)
        r = conn.getresponse()
        return r.status, r.read(), time.monotonic() - began
    except OSError as e:
        return "error", str(e).encode(), time.monotonic() - began
    finally:
        conn.close()


def post_offer(server, sdp, timeout=30):
    body = json.dumps({"type": "offer", "sdp": sdp}).encode()
    return request(server, "POST", "/webrtc/offer", body, {"Content-Type": "application/json"}, timeout)


def list_home(server):
    return request(server, "GET", "/folder", headers={"x-folder-path": base64.b64encode(b"/home").decode()},
                   timeout=10)


def count(statuses):
    out = {}
    for s in statuses:
        out[s] = out.get(s, 0) + 1
    return out


class NeverConnected(unittest.TestCase):
    def test_flood_leaves_the_http_side_working_and_descriptors_return(self):
        env = {"STOWD_WEBRTC_CONNECT": CONNECT} if CONNECT else {}
        server = Stowd(env=env, nofile=1024)
        try:
            self.assertEqual(list_home(server)[0], 200)  # the token is cached from here on
            start = server.descriptors()

            listings = []
            flooding = threading.Event()
            flooding.set()

            def watch():
                while flooding.is_set():
                    listings.append(list_home(server)[0])
                    time.sleep(0.05)

            watcher = threading.Thread(target=watch)
            watcher.start()
            began = time.monotonic()

            def offer(i):
                delay = began + i * SECONDS / OFFERS - time.monotonic()
                if delay > 0:
                    time.sleep(delay)
                return post_offer(server, offer_sdp())[0]

            peak = start
            with concurrent.futures.ThreadPoolExecutor(16) as pool:
                pending = [pool.submit(offer, i) for i in range(OFFERS)]
                while not all(f.done() for f in pending):
                    peak = max(peak, server.descriptors())
                    time.sleep(0.1)
                offers = [f.result() for f in pending]
            flood_took = time.monotonic() - began

            last = time.monotonic()
            while server.descriptors() > start + 8 and time.monotonic() - last < RECOVER:
                peak = max(peak, server.descriptors())
                time.sleep(0.2)
            recovered = time.monotonic() - last
            end = server.descriptors()
            flooding.clear()
            watcher.join()
            print("\n%d offers in %.1f s: %s; GET /folder: %s; descriptors %d at start, %d at most, %d %.1f s "
                  "after the last offer" % (OFFERS, flood_took, count(offers), count(listings), start, peak, end,
                                            recovered), flush=True)
            self.assertEqual(set(offers) - {200, 503}, set(), "offers are answered or refused as busy")
            self.assertIn(200, offers)
            self.assertEqual(set(listings), {200}, "every listing during the flood")
            self.assertLessEqual(end, start + 8, "descriptors back within %.0f s" % RECOVER)
        finally:
            server.cleanup()

    def test_descriptors_are_kept_for_the_http_side_whatever_the_cap(self):
        server = Stowd(env={"STOWD_WEBRTC_CONNECT": "3s", "STOWD_WEBRTC_MAX_PEERS": "1000"}, nofile=320)
        try:
            self.assertEqual(list_home(server)[0], 200)
            offers = [post_offer(server, offer_sdp())[0] for _ in range(100)]
            listing = list_home(server)[0]
            print("\n100 offers under a limit of 320 descriptors: %s; descriptors %d; GET /folder %s" %
                  (count(offers), server.descriptors(), listing), flush=True)
            self.assertEqual(set(offers), {200, 503})
            self.assertEqual(listing, 200)
            self.assertLess(server.descriptors(), 320 - 200)
        finally:
            server.cleanup()


class OfferChecks(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Stowd(env={"STOWD_WEBRTC_CONNECT": "3s", "STOWD_WEBRTC_MAX_PEERS": "4"})

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()

    def test_oversized_offer_is_refused_at_once_and_blocks_no_other(self):
        big = offer_sdp(2000)
        with concurrent.futures.ThreadPoolExecutor(2) as pool:
            refused = pool.submit(post_offer, self.server, big, 15)
            time.sleep(1)  # by then a big offer that reached the stack would hold up every other
            normal = pool.submit(post_offer, self.server, offer_sdp(), 15)
            (big_status, _, big_took), (status, answer, took) = refused.result(), normal.result()
        print("\n%d sections (%d bytes): %s in %.3f s; a normal offer 1 s later: %s in %.3f s" %
              (2000, len(big), big_status, big_took, status, took), flush=True)
        self.assertEqual(big_status, 400)
        self.assertLess(big_took, 2)
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(answer)["type"], "answer")
        self.assertLess(took, 5)

    def test_offer_limits(self):
        padded = offer_sdp().replace("s=-\r\n", "s=-\r\n" + "a=x-padding:%s\r\n" % ("p" * 100) * 700)
        cases = [
            ("one data channel", offer_sdp(), 200),
            ("five media sections", offer_sdp(5), 400),
            ("an offer of 70 kB", padded, 400),
        ]
        for name, sdp, want in cases:
            with self.subTest(name):
                self.assertEqual(post_offer(self.server, sdp)[0], want)

    def test_peer_cap(self):
        # Peers of the other tests are gone once their connect deadline passed.
        deadline = time.monotonic() + 20
        while post_offer(self.server, offer_sdp())[0] != 200:
            self.assertLess(time.monotonic(), deadline, "a free slot")
            time.sleep(0.5)
        time.sleep(3.5)
        statuses = [post_offer(self.server, offer_sdp()) for _ in range(5)]
        self.assertEqual([s[0] for s in statuses], [200] * 4 + [503])
        self.assertEqual(statuses[4][1], b"service unavailable\n")
        time.sleep(4)  # the four never connect: their slots come back
        self.assertEqual(post_offer(self.server, offer_sdp())[0], 200)


if __name__ == "__main__":
    unittest.main(verbosity=2)
