// The server's connection handling: what idle, slow, oversized and excess
// connections cost, and what a handler or gate that blocks or throws does to
// the others.
#include <gtest/gtest.h>

#include <atomic>
#include <dirent.h>
#include <future>
#include <thread>

#include "common/http_client.h"
#include "common/http_server.h"
#include "tests/support/live_server.h"
#include "tests/support/files.h"
#include "tests/support/raw_conn.h"

using namespace common;
using namespace std::chrono_literals;
using testing_support::RawConn;

namespace {

using testing_support::LiveServer;

Result<HttpResponse> get(const std::string& url, Headers headers = {}) {
  return HttpClient(10s).Do(Context(), HttpRequest{"GET", url, std::move(headers), ""});
}

// Linux lists each thread of the process as an entry in this directory; skipping names that start
// with a dot leaves out "." and "..". The count includes the test's own threads.
size_t threadCount() {
  size_t n = 0;
  DIR* d = opendir("/proc/self/task");
  while (auto* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

}  // namespace

TEST(HttpServerConnections, IdleConnectionsHoldNoThread) {
  LiveServer s;
  s.router.Handle("GET /hi", [](http::Exchange& ex) { ex.res.body() = "hi"; });
  s.Start();
  ASSERT_TRUE(get(s.base + "/hi"));  // the worker pool has started
  size_t before = threadCount();
  std::vector<std::unique_ptr<RawConn>> idle;
  // These connections send nothing. Both ends live in this process, so the test needs room for
  // more than 2000 open descriptors.
  for (int i = 0; i < 1000; ++i) idle.push_back(std::make_unique<RawConn>(s.server->Port()));
  // Without this wait the threads could be counted before the server has taken the connections in.
  ASSERT_TRUE(s.WaitConnections(1000)) << s.server->Connections();
  EXPECT_LE(threadCount(), before + 2) << "idle connections hold threads";
  auto r = get(s.base + "/hi");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->body, "hi");
}

TEST(HttpServerConnections, DeadlinesCutStalledClientsButNotSlowOnes) {
  LiveServer s;
  std::atomic<int> calls{0};
  s.router.Handle("POST /len", [&](http::Exchange& ex) {
    ++calls;
    ex.res.body() = std::to_string(ex.req.body().size());
  });
  s.Start({.headTimeout = 1s, .bodyTimeout = 1s, .idleTimeout = 1s});

  {
    // A head sent a byte every 50 ms: live, but slower than the head limit.
    RawConn c(s.server->Port());
    // The head is 104 bytes, so at 50 ms each it takes about 5.2 s, well past the 1 s limit,
    // although no single pause comes near it.
    std::string head = "POST /len HTTP/1.1\r\nHost: x\r\nX-Padding: " + std::string(60, 'p') + "\r\n\r\n";
    bool cut = false;
    for (char ch : head) {
      // The cut can show up either as a close seen from this side or as a failed send.
      if (c.ClosedByServer() || !c.Send(std::string_view(&ch, 1))) {
        cut = true;
        break;
      }
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(cut) << "a head trickling in for " << head.size() * 50 << " ms was never cut off";
  }
  {
    // Idle keep-alive and a body that stops: both closed without a reply.
    RawConn idle(s.server->Port());
    RawConn stalled(s.server->Port());
    // Promises 10 body bytes and sends 3, so the server is left waiting for the rest.
    stalled.Send("POST /len HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
    EXPECT_EQ(idle.ReadToEnd(), "");
    EXPECT_EQ(stalled.ReadToEnd(), "");
  }
  // Neither the unfinished head nor the unfinished body may have reached the handler.
  EXPECT_EQ(calls, 0);
  {
    // A body arriving slowly but steadily takes longer than any limit.
    RawConn c(s.server->Port());
    c.Send("POST /len HTTP/1.1\r\nHost: x\r\nContent-Length: 20\r\nConnection: close\r\n\r\n");
    // Twenty bytes at 100 ms take 2 s, twice the body limit. This passes only if the limit counts
    // the time without progress rather than the whole transfer.
    for (int i = 0; i < 20; ++i) {
      c.Send("x");
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(c.ReadToEnd().ends_with("\r\n\r\n20"));
  }
}

TEST(HttpServerConnections, CapRefusesAndRecovers) {
  LiveServer s;
  s.router.Handle("GET /hi", [](http::Exchange& ex) { ex.res.body() = "hi"; });
  s.Start({.maxConnections = 2});
  // Held by pointer so that it can be closed in mid-test, while b keeps its place until the end.
  auto a = std::make_unique<RawConn>(s.server->Port());
  RawConn b(s.server->Port());
  // Both places must be taken before the third connection is opened, or that one could be
  // admitted.
  ASSERT_TRUE(s.WaitConnections(2));
  RawConn refused(s.server->Port());
  refused.Send("GET /hi HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string out = refused.ReadToEnd();
  EXPECT_TRUE(out.starts_with("HTTP/1.1 503 ")) << out;
  EXPECT_TRUE(out.ends_with("too many connections\n")) << out;
  a.reset();
  // The server notices the close in its own time; asking before the count drops could meet the cap
  // again.
  ASSERT_TRUE(s.WaitConnections(1));
  auto r = get(s.base + "/hi");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 200);
}

TEST(HttpServerConnections, BadInputEndsOnlyItsRequest) {
  LiveServer s;
  s.router.Handle("GET /hi", [](http::Exchange& ex) { ex.res.body() = "hi"; });
  s.router.Handle("GET /throw", [](http::Exchange&) -> void { throw std::runtime_error("handler bug"); });
  s.router.Handle("POST /hi", [](http::Exchange& ex) { ex.res.body() = "got " + ex.req.body(); });
  // Written out as it is, this value would end its header line and start a second header named
  // Injected.
  s.router.Handle("GET /inject", [](http::Exchange& ex) { ex.res.set("X-Path", "/a\r\nInjected: 1"); });
  s.Start();
  struct Case {
    std::string name, request, statusLine;
  } cases[] = {
      {"long field value", "GET /hi HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(65534, 'v') + "\r\n\r\n",
       "HTTP/1.1 431 "},
      {"long field name", "GET /hi HTTP/1.1\r\nHost: x\r\n" + std::string(70000, 'n') + ": v\r\n\r\n", "HTTP/1.1 431 "},
      {"malformed head", "GET /hi HTTP/1.1\r\nHost x\r\n\r\n", "HTTP/1.1 400 "},
      {"handler throws", "GET /throw HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 500 "},
      // A body that is not understood must not be read as the next request.
      {"unknown transfer coding",
       "POST /hi HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\n"
       "GET /inject HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 501 "},
      {"chunked not last",
       "POST /hi HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n\r\n"
       "GET /inject HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 400 "},
      {"line break in a reply header", "GET /inject HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 500 "},
  };
  for (const auto& c : cases) {
    RawConn conn(s.server->Port());
    conn.Send(c.request);
    // No request here asks for the connection to be closed, so the read ends only when the server
    // closes it after the error.
    std::string reply = conn.ReadToEnd();
    EXPECT_TRUE(reply.starts_with(c.statusLine)) << c.name << ": " << reply.substr(0, 200);
    EXPECT_EQ(reply.find("Injected"), std::string::npos) << c.name;
    // A good request on another connection after every case shows that the damage stayed with the
    // bad one.
    auto r = get(s.base + "/hi");
    ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
    EXPECT_EQ(r->body, "hi") << c.name;
  }
}

TEST(HttpServerConnections, GateDecidesBeforeTheBody) {
  LiveServer s;
  std::atomic<int> bodies{0};
  s.router.Handle("POST /up", [&](http::Exchange& ex) {
    ++bodies;
    ex.res.body() = std::to_string(ex.req.body().size());
  });
  // Reply sends the response the gate has filled in and skips the handler; Pass lets the request
  // go on to it.
  s.Start({.gate = [](http::Exchange& ex, bool) {
    if (ex.Header("Token") == "ok") return http::Admit::Pass;
    ex.res.result(403);
    return http::Admit::Reply;
  }});
  // Ends without the blank line, which the sender adds. It announces 10 MiB that are never sent,
  // so a server that waited for the body would not answer.
  const std::string head = "POST /up HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 10485760\r\n";
  {
    // Refused: no "100 Continue", no body read, the connection closed.
    RawConn c(s.server->Port());
    c.Send(head + "\r\n");
    std::string out = c.ReadToEnd();
    EXPECT_TRUE(out.starts_with("HTTP/1.1 403 ")) << out;
    EXPECT_EQ(out.find("100 Continue"), std::string::npos) << out;
  }
  {
    // Refused while the body is already on its way: the reply still arrives.
    RawConn c(s.server->Port());
    c.Send("POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" + std::string(100000, 'b'));
    EXPECT_TRUE(c.ReadToEnd().starts_with("HTTP/1.1 403 "));
  }
  // Covers both refusals above: the handler ran for neither, whether the body was held back or
  // already sent.
  EXPECT_EQ(bodies, 0);
  {
    RawConn c(s.server->Port());
    c.Send(
        "POST /up HTTP/1.1\r\nHost: x\r\nToken: ok\r\nExpect: 100-continue\r\nContent-Length: 5\r\n"
        "Connection: close\r\n\r\n");
    // The client holds its five bytes until this interim reply, so the gate must have passed the
    // request on its head alone.
    EXPECT_EQ(c.ReadSome(), "HTTP/1.1 100 Continue\r\n\r\n");
    c.Send("12345");
    std::string out = c.ReadToEnd();
    EXPECT_TRUE(out.starts_with("HTTP/1.1 200 ") && out.ends_with("\r\n\r\n5")) << out;
  }
}

TEST(HttpServerConnections, BlockedWorkDoesNotDelayInlineRequests) {
  LiveServer s;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  s.router.Handle("GET /hi", [](http::Exchange& ex) { ex.res.body() = "hi"; });
  s.router.Handle("GET /health", [](http::Exchange&) {});
  std::atomic<bool> blocked{false};
  // With a single I/O thread, a gate that waited on it would stall the other requests too. The
  // gate therefore answers Blocking when it may not wait, and is asked again with mayBlock set.
  // The health path is marked to run inline, and the "cached" token passes at once.
  s.Start({
      .gate =
          [released, &blocked](http::Exchange& ex, bool mayBlock) {
            if (ex.Header("Token") != "slow") return http::Admit::Pass;
            if (!mayBlock) return http::Admit::Blocking;
            blocked = true;
            released.wait();  // an outside check that does not answer
            return http::Admit::Pass;
          },
      .runInline = [](const http::Exchange& ex) { return ex.path == "/health"; },
      .ioThreads = 1,
  });
  // Runs on a thread of its own, as the call cannot return before the release. The loop below then
  // waits until the gate is really stuck.
  auto slow = std::async(std::launch::async, [&] { return get(s.base + "/hi", {{"Token", "slow"}}); });
  while (!blocked) std::this_thread::sleep_for(5ms);
  auto healthy = get(s.base + "/health");
  auto other = get(s.base + "/hi", {{"Token", "cached"}});
  EXPECT_TRUE(healthy && healthy->status == 200);
  EXPECT_TRUE(other && other->body == "hi");
  // A zero wait only polls. It proves that both other replies came while the slow request was
  // still held.
  EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout) << "the blocked request was not blocked";
  // The checks above do not abort the test, so a failure still gets here. Leaving early would make
  // the destructor of slow wait for a request that nobody releases.
  release.set_value();
  auto r = slow.get();
  EXPECT_TRUE(r && r->body == "hi");
}

TEST(HttpServerConnections, WatchedHandlersSeeTheirClientLeave) {
  LiveServer s;
  std::promise<void> entered, left, release;
  std::shared_future<void> released = release.get_future().share();
  s.router.Handle("GET /wait", [&](http::Exchange& ex) {
    entered.set_value();
    // True means the ctx fired within 30 s, so left is set only when the client's leaving was
    // noticed. Both promises can be set once, so this path may be requested only once.
    if (ex.ctx.WaitFor(30s)) left.set_value();
  });
  // Answers whether its client seemed gone once released.
  s.router.Handle("GET /slow", [released](http::Exchange& ex) {
    released.wait();
    ex.res.body() = ex.ctx.Done() ? "gone" : "slow";
  });
  s.router.Handle("GET /hi", [](http::Exchange& ex) { ex.res.body() = ex.ctx.Done() ? "gone" : "hi"; });
  s.Start({.gate = [](http::Exchange& ex, bool) {
    // Watching is chosen per request, here by a header, and the gate decides it before the handler
    // runs.
    ex.watchClient = ex.Header("Watch") == "yes";
    return http::Admit::Pass;
  }});
  {
    // A handler waiting on its ctx is released when the client closes.
    auto c = std::make_unique<RawConn>(s.server->Port());
    c->Send("GET /wait HTTP/1.1\r\nHost: x\r\nWatch: yes\r\n\r\n");
    // The handler must be running before the client closes, otherwise the close would not test a
    // watched handler.
    ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
    c.reset();
    EXPECT_EQ(left.get_future().wait_for(10s), std::future_status::ready) << "the handler never saw its client leave";
  }
  {
    // A request pipelined behind a watched one is left for the next head
    // read, and so is one sent on the kept-alive connection afterwards.
    RawConn c(s.server->Port());
    c.Send("GET /slow HTTP/1.1\r\nHost: x\r\nWatch: yes\r\n\r\n");
    std::this_thread::sleep_for(100ms);  // the watch is waiting when the next request comes
    c.Send("GET /hi HTTP/1.1\r\nHost: x\r\nWatch: yes\r\n\r\n");
    std::this_thread::sleep_for(100ms);
    release.set_value();
    std::string out;
    // The two replies may arrive in pieces or together, so text is collected until the second body
    // shows up. An empty read means the connection ended too soon.
    while (out.find("\r\n\r\nhi") == std::string::npos) {
      std::string more = c.ReadSome();
      ASSERT_FALSE(more.empty()) << out;
      out += more;
    }
    // The answer must be "slow", not "gone": bytes of a next request are a sign of a live client,
    // not of one that left.
    EXPECT_NE(out.find("\r\n\r\nslow"), std::string::npos) << out;
    c.Send("GET /hi HTTP/1.1\r\nHost: x\r\nWatch: yes\r\nConnection: close\r\n\r\n");
    out = c.ReadToEnd();
    EXPECT_TRUE(out.starts_with("HTTP/1.1 200 ") && out.ends_with("\r\n\r\nhi")) << out;
  }
}

TEST(HttpServerConnections, StreamedBodiesArriveWholeOrFail) {
  LiveServer s;
  // Reads slowly at first, so that the server has to stop receiving while
  // the handler catches up; answers the body's length and a checksum.
  s.router.Handle("POST /sum", [](http::Exchange& ex) {
    if (!ex.BodyStreams()) return http::WriteText(ex.res, 500, "not streamed");
    uint64_t sum = 0, got = 0;
    char buf[100000];
    for (int i = 0;; ++i) {
      // The first five reads are delayed by 50 ms each, 250 ms in all, while the client keeps
      // sending.
      if (i < 5) std::this_thread::sleep_for(50ms);
      // An error means the body failed, and 0 means it ended; anything else is the number of bytes
      // now in buf.
      auto n = ex.ReadBody(buf, sizeof buf);
      if (!n) return http::WriteText(ex.res, 500, n.error().Message());
      if (*n == 0) break;
      // The sum depends on the order of the bytes, so swapped pieces show up as well as lost ones.
      // Unsigned overflow wraps, and the expected value below is computed the same way. For "abc"
      // it gives (97 * 31 + 98) * 31 + 99 = 96354.
      for (size_t k = 0; k < *n; ++k) sum = sum * 31 + uint8_t(buf[k]);
      got += *n;
    }
    ex.res.body() = std::to_string(got) + " " + std::to_string(sum);
  });
  // Answers once the server has stopped receiving for it, without reading.
  s.router.Handle("POST /skip", [](http::Exchange& ex) {
    std::this_thread::sleep_for(200ms);
    ex.res.body() = "skipped";
  });
  std::promise<std::string> cutResult;
  s.router.Handle("POST /cut", [&](http::Exchange& ex) {
    char buf[4096];
    for (;;) {
      auto n = ex.ReadBody(buf, sizeof buf);
      // Reports how the body ended: the error's text if it was cut, "end" if it came whole. The
      // promise takes one value, so the path is requested once.
      if (!n || *n == 0) return cutResult.set_value(n ? "end" : n.error().Message());
    }
  });
  // Works on past the body's inactivity limit once the body is in.
  s.router.Handle("POST /late", [](http::Exchange& ex) {
    char buf[65536];
    while (ex.ReadBody(buf, sizeof buf).value_or(0) > 0) {
    }
    // Longer than the 1 s body limit, which must no longer apply once the body has been read to
    // its end.
    std::this_thread::sleep_for(1500ms);
    ex.res.body() = "late";
  });
  s.router.Handle("GET /hi", [](http::Exchange& ex) { ex.res.body() = "hi"; });
  s.Start({.gate =
               [](http::Exchange& ex, bool) {
                 ex.streamBody = true;
                 return http::Admit::Pass;
               },
           .bodyTimeout = 1s});

  const std::string body = testing_support::RandomBytes(5 << 20, 7);
  uint64_t sum = 0;
  for (char c : body) sum = sum * 31 + uint8_t(c);
  auto post = [](const std::string& path, const std::string& b) {
    return "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(b.size()) + "\r\n\r\n" + b;
  };
  // Asks for a close, so that reading to the end stops after this second reply.
  const std::string last = "GET /hi HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  struct Case {
    std::string name, request, reply;
  } cases[] = {
      {"read in order", post("/sum", body), std::to_string(body.size()) + " " + std::to_string(sum)},
      {"left unread", post("/skip", body), "skipped"},
      {"came with the head", post("/sum", "abc"), "3 " + std::to_string((97 * 31 + 98) * 31 + 99)},
      {"answered after the body limit", post("/late", body), "late"},
  };
  for (const auto& c : cases) {
    // Each is followed by another request on the same connection.
    RawConn conn(s.server->Port());
    // Sends from another thread while this one reads. The 5 MiB body may not fit in the socket
    // buffers, so send can block for as long as the server has stopped receiving.
    auto sent = std::async(std::launch::async, [&] { return conn.Send(c.request + last); });
    std::string out = conn.ReadToEnd();
    EXPECT_TRUE(sent.get()) << c.name;
    EXPECT_TRUE(out.starts_with("HTTP/1.1 200 ")) << c.name << ": " << out.substr(0, 300);
    // The next status line must follow the first body directly. Bytes of an unread body taken for
    // a request would put something else there.
    EXPECT_NE(out.find("\r\n\r\n" + c.reply + "HTTP/1.1 200 "), std::string::npos) << c.name << ": " << out;
    EXPECT_TRUE(out.ends_with("\r\n\r\nhi")) << c.name;
  }

  {
    // Sends 300000 of the 1000000 bytes announced, then closes at the end of the block, so the
    // handler's read must fail rather than report an end.
    RawConn conn(s.server->Port());
    conn.Send("POST /cut HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n" + std::string(300000, 'c'));
  }
  // The handler may have set the result already; a promise keeps its value until the future is
  // taken.
  auto result = cutResult.get_future();
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(result.get(), "connection closed before the whole request body arrived");
}
