/*
 * Tests WebRTC offers at two levels. The handler tests put a fake manager behind the HTTP handler
 * and check how each result becomes a status and a body. The manager tests use the real manager
 * with a fixed offer and look at answers, refusals, the limits on size and peers, and closing.
 * Some of them compare the process's thread count before and after, so a manager has to be closed
 * and released before the second count.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "stowd/app/internal/transport/web/p2p.h"
#include "stowd/app/internal/transport/webrtc/manager.h"

namespace stowd {
namespace {

using namespace std::chrono_literals;
using webrtc::SessionDescription;

// A data-channel offer as a browser-like peer makes it.
const std::string kOfferSDP =
    "v=0\r\no=- 4006322014 4006322014 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
    "a=msid-semantic:WMS *\r\nm=application 59651 DTLS/SCTP 5000\r\nc=IN IP4 127.0.0.2\r\na=mid:0\r\n"
    "a=sctpmap:5000 webrtc-datachannel 65535\r\na=max-message-size:65536\r\n"
    "a=candidate:4001cb5a8cfccf96c7f813f5813aab59 1 udp 2130706431 127.0.0.2 59651 typ host\r\n"
    "a=end-of-candidates\r\na=ice-ufrag:qJc4\r\na=ice-pwd:hlV81FY0TATlPnPNYUiyd0\r\n"
    "a=fingerprint:sha-256 DE:1A:99:05:C3:F1:54:EA:AB:5F:38:97:3E:83:EC:63:18:C4:F0:71:53:CC:61:58:2F:B0:F9:DB:12:"
    "9F:4E:D9\r\na=setup:actpass\r\n";

// Reads the count from Linux's /proc. The text after the 8 characters of "Threads:" starts with
// blanks, which stoi skips; -1 means that no such line was found.
int threadCount() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

// Returns a result set beforehand and keeps the last offer, so a test can see what the handler
// passed on after parsing.
struct fakeManager : webrtc::WebRTCManager {
  common::Result<SessionDescription> result;
  SessionDescription seen;
  common::Result<SessionDescription> AcceptOffer(const common::Context&, const SessionDescription& offer) override {
    seen = offer;
    return result;
  }
};

common::http::Exchange offerRequest(const std::string& body) {
  common::http::Exchange ex;
  ex.req.method(boost::beast::http::verb::post);
  ex.req.body() = body;
  // The status starts at 200 with an empty body. The "client gone" case expects just that, so for
  // a cancelled request the handler must not write an error.
  ex.res.result(200);
  return ex;
}

TEST(WebRTCHandler, Replies) {
  const auto answer = SessionDescription{"answer", "v=0 answer"};
  struct tc {
    const char* name;
    std::string body;
    common::Result<SessionDescription> result;
    unsigned status;
    std::string reply;
  };
  // The bad bodies are paired with a manager that would answer, so their 400 has to come from the
  // handler. The closed manager's error is wrapped, which means it must be matched through the
  // chain and not by its text.
  const tc cases[] = {
      {"answer", R"({"type":"OFFER","sdp":"v=0"})", answer, 200, "{\"type\":\"answer\",\"sdp\":\"v=0 answer\"}\n"},
      {"not JSON", "{", answer, 400, ""},
      {"unknown type", R"({"type":"hello","sdp":"v=0"})", answer, 400, ""},
      {"sdp not text", R"({"type":"offer","sdp":1})", answer, 400, ""},
      {"refused by the manager", R"({"type":"answer","sdp":"v=0"})", common::Fail(webrtc::ErrInvalidWebRTCOffer), 400,
       ""},
      {"manager closed", R"({"type":"offer","sdp":"v=0"})",
       common::Fail(common::Error::Wrap("accept: %w", webrtc::ErrWebRTCManagerClosed)), 503, "service unavailable\n"},
      {"client gone", R"({"type":"offer","sdp":"v=0"})", common::Fail(common::ErrCanceled), 200, ""},
      {"peer cap", R"({"type":"offer","sdp":"v=0"})", common::Fail(webrtc::ErrTooManyWebRTCPeers), 503,
       "service unavailable\n"},
      {"negotiation too long", R"({"type":"offer","sdp":"v=0"})", common::Fail(webrtc::ErrWebRTCNegotiationTimeout),
       503, "service unavailable\n"},
      {"body past 64 KiB", R"({"type":"offer","sdp":")" + std::string(65536, 'a') + R"("})", answer, 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake for each case keeps one case's result and offer out of the next.
    auto m = std::make_shared<fakeManager>();
    m->result = c.result;
    web::webRTCHandler h{m};
    auto ex = offerRequest(c.body);
    h.Offer(ex);
    EXPECT_EQ(ex.res.result_int(), c.status);
    EXPECT_EQ(ex.res.body(), c.reply);
  }
  auto m = std::make_shared<fakeManager>();
  m->result = answer;
  auto ex = offerRequest(R"({"type":"Offer","sdp":"v=0 offer"})");
  web::webRTCHandler{m}.Offer(ex);
  // The type was sent as "Offer" and arrives in lower case, while the SDP arrives unchanged.
  EXPECT_EQ(m->seen.type, "offer");
  EXPECT_EQ(m->seen.sdp, "v=0 offer");
}

class ManagerTest : public ::testing::Test {
 protected:
  // ThreadSanitizer's runtime starts a thread of its own along with the
  // process's first one: started here, it is in every count a test takes.
  void SetUp() override {
    std::thread([] {}).join();
  }

  // Loopback is forced on whatever options a test passes, because the offer's only candidate is a
  // loopback address. The manager also gets the fixture's stop context, which a test can cancel to
  // close it.
  std::shared_ptr<webrtc::Manager> start(webrtc::Options o = {}) {
    o.loopback = true;
    auto m = webrtc::NewManager(stop, nullptr, nullptr, nullptr, o);
    EXPECT_TRUE(m.has_value());
    return m ? *m : nullptr;
  }
  std::pair<common::Context, common::CancelFunc> stopPair = common::WithCancel(common::Context());
  // Refers into the pair above, so the pair has to be declared first.
  common::Context& stop = stopPair.first;
};

TEST_F(ManagerTest, AnswersAnOfferAndLeavesNoThreadBehind) {
  // Taken before the manager exists, so that its threads all count as extra until it is gone.
  int before = threadCount();
  auto m = start();
  for (int i = 0; i < 3; ++i) {
    auto answer = m->AcceptOffer(common::Context(), SessionDescription{"offer", kOfferSDP});
    ASSERT_TRUE(answer.has_value()) << answer.error().Message();
    EXPECT_EQ(answer->type, "answer");
    EXPECT_NE(answer->sdp.find("m=application"), std::string::npos);
    EXPECT_NE(answer->sdp.find("a=candidate:"), std::string::npos) << "gathered candidates are in the answer";
  }
  EXPECT_FALSE(m->Close());
  // Drops the test's reference before the second count, so that the manager's destructor has run
  // if this was the last one.
  m.reset();
  EXPECT_EQ(threadCount(), before);
}

TEST_F(ManagerTest, RefusedOffers) {
  auto m = start();
  auto [gone, leave] = common::WithCancel(common::Context());
  // Cancelled before the call, so the offer is refused although it is well formed.
  leave();
  auto r = m->AcceptOffer(gone, SessionDescription{"offer", kOfferSDP});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(common::Is(r.error(), common::ErrCanceled));

  r = m->AcceptOffer(common::Context(), SessionDescription{"answer", kOfferSDP});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(common::Is(r.error(), webrtc::ErrInvalidWebRTCOffer));

  // The type is right but the text is no SDP. The test only rules out one error, that of a closed
  // manager.
  r = m->AcceptOffer(common::Context(), SessionDescription{"offer", "nonsense"});
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(common::Is(r.error(), webrtc::ErrWebRTCManagerClosed)) << r.error().Message();
}

TEST_F(ManagerTest, OffersPastTheLimitsAreRefusedUnread) {
  auto m = start();
  std::string fiveSections = kOfferSDP;
  // One section from the original offer and four added here make five.
  for (int i = 0; i < 4; ++i) fiveSections += "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n";
  // The padding alone is as long as the limit, so the whole offer is past it whatever the rest
  // adds.
  const std::string tooLong = kOfferSDP + "a=x-padding:" + std::string(webrtc::kMaxOfferSize, 'p') + "\r\n";
  for (const auto& sdp : {fiveSections, tooLong}) {
    auto r = m->AcceptOffer(common::Context(), SessionDescription{"offer", sdp});
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(common::Is(r.error(), webrtc::ErrInvalidWebRTCOffer)) << r.error().Message();
  }
}

// The offer's candidate leads nowhere: its peers never connect.
TEST_F(ManagerTest, PeersAreCappedAndFreedWhenTheyNeverConnect) {
  // Two peers fill the cap, and 300 ms is how long each may take to connect before its slot should
  // come back.
  auto m = start(webrtc::Options{.maxPeers = 2, .connectTimeout = 300ms});
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(m->AcceptOffer(common::Context(), SessionDescription{"offer", kOfferSDP}).has_value());
  auto r = m->AcceptOffer(common::Context(), SessionDescription{"offer", kOfferSDP});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(common::Is(r.error(), webrtc::ErrTooManyWebRTCPeers)) << r.error().Message();

  // Far longer than the 300 ms the peers have, so a slow machine does not fail the test. The loop
  // ends with the first offer that is accepted.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  do {
    r = m->AcceptOffer(common::Context(), SessionDescription{"offer", kOfferSDP});
    if (r) break;
    std::this_thread::sleep_for(50ms);
  } while (std::chrono::steady_clock::now() < deadline);
  EXPECT_TRUE(r.has_value()) << "a slot comes back once a peer has missed its deadline";
}

TEST_F(ManagerTest, StopSignalClosesTheManager) {
  int before = threadCount();
  auto m = start();
  ASSERT_TRUE(m->AcceptOffer(common::Context(), SessionDescription{"offer", kOfferSDP}).has_value());
  // Cancels the stop context. Offers may still be accepted for a moment, which is why the loop
  // below repeats until one is refused.
  stopPair.second();
  // Close runs on the manager's own thread; offers are refused from then on.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  common::Result<SessionDescription> r;
  do {
    r = m->AcceptOffer(common::Context(), SessionDescription{"offer", kOfferSDP});
    if (!r) break;
    std::this_thread::sleep_for(10ms);
  } while (std::chrono::steady_clock::now() < deadline);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(common::Is(r.error(), webrtc::ErrWebRTCManagerClosed));

  // The same closed manager behind the real handler must give the 503 that the fake one gave
  // above.
  auto ex = offerRequest(R"({"type":"offer","sdp":"v=0"})");
  web::webRTCHandler{m}.Offer(ex);
  EXPECT_EQ(ex.res.result_int(), 503u);
  EXPECT_EQ(ex.res.body(), "service unavailable\n");

  EXPECT_FALSE(m->Close()) << "a second Close is no error";
  m.reset();
  EXPECT_EQ(threadCount(), before);
}

}  // namespace
}  // namespace stowd
