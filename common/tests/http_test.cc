/*
 * Runs the HTTP client and server against each other over loopback sockets. Tests register
 * handlers on the router, start the server, then send requests either through HttpClient or, where
 * framing matters, through a raw TCP connection. Handlers run on other threads than the test body,
 * so what they share with it is atomic, and helper threads are joined before the locals they refer
 * to go away. Timing checks use bounds well apart from the waits they measure.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <thread>

#include "common/http_client.h"
#include "common/http_server.h"
#include "tests/support/live_server.h"

using namespace common;
using namespace std::chrono_literals;

namespace {

using testing_support::LiveServer;

// Sends one request with a 5 s limit and a context nobody cancels. An error result means that no
// response arrived; statuses such as 404 and 405 come back as ordinary responses.
Result<HttpResponse> call(const std::string& method, const std::string& url, std::string body = "") {
  HttpRequest r;
  r.method = method;
  r.url = url;
  r.body = std::move(body);
  return HttpClient(5s).Do(Context(), r);
}

}  // namespace

TEST(HttpServer, RoutingTable) {
  LiveServer s;
  s.router.Handle("GET /task/{id}", [](http::Exchange& ex) { ex.res.body() = "task " + ex.Param("id"); });
  s.router.Handle("DELETE /file", [](http::Exchange& ex) { ex.res.result(204); });
  // The handler runs even when the body exceeds the limit and learns of it from bodyTooLarge, so
  // the status stays 200 unless the handler changes it.
  s.router.Handle("POST /echo",
                  [](http::Exchange& ex) { ex.res.body() = ex.bodyTooLarge ? "too large" : ex.req.body(); });
  s.router.Handle("GET /chunked", [](http::Exchange& ex) {
    ex.res.chunked(true);
    ex.res.body() = "in chunks";
  });
  // The limit is inclusive: the 10 bytes "0123456789" are echoed, while the 11 bytes "0123456789x"
  // set the flag.
  s.Start({.bodyLimit = 10});
  // The rows pin down the routing rules: {id} matches exactly one non-empty segment, a GET route
  // also answers HEAD but without a body, and a known path with the wrong method gives 405 with
  // the permitted methods in Allow.
  struct Case {
    std::string method, path, body;
    long status;
    std::string respBody, allow;
  } cases[] = {
      {"GET", "/task/abc", "", 200, "task abc", ""},
      {"HEAD", "/task/abc", "", 200, "", ""},
      {"GET", "/task/", "", 404, "404 page not found\n", ""},
      {"GET", "/task/a/b", "", 404, "404 page not found\n", ""},
      {"POST", "/task/abc", "", 405, "Method Not Allowed\n", "GET, HEAD"},
      {"GET", "/file", "", 405, "Method Not Allowed\n", "DELETE"},
      {"DELETE", "/file", "", 204, "", ""},
      {"POST", "/echo", "0123456789", 200, "0123456789", ""},
      {"POST", "/echo", "0123456789x", 200, "too large", ""},
      {"GET", "/chunked", "", 200, "in chunks", ""},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, s.base + c.path, c.body);
    // Stops the test here, since r holds no response to look at after a failure.
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(r->body, c.respBody) << c.method << " " << c.path;
    EXPECT_EQ(r->Header("Allow"), c.allow) << c.method << " " << c.path;
    // A missing header reads as an empty string, so this also checks that the other replies are
    // not chunked.
    EXPECT_EQ(r->Header("Transfer-Encoding"), c.path == "/chunked" ? "chunked" : "") << c.path;
  }
}

TEST(HttpServer, ShutdownWaitsForRunningRequestAndClosesIdle) {
  LiveServer s;
  // Set on a server thread and polled by the test, so that Shutdown starts only once the request
  // is inside the handler.
  std::atomic<bool> entered{false};
  s.router.Handle("GET /slow", [&](http::Exchange& ex) {
    entered = true;
    std::this_thread::sleep_for(300ms);
    ex.res.body() = "done";
  });
  s.Start();
  std::thread client([&] {
    auto r = call("GET", s.base + "/slow");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "done");
  });
  while (!entered) std::this_thread::sleep_for(5ms);
  // The 5 s limit is far above the handler's 300 ms, so Shutdown has to end without an error.
  auto [ctx, cancel] = WithTimeout(Context(), 5s);
  auto start = Clock::now();
  EXPECT_FALSE(s.server->Shutdown(ctx));
  // Less than the full 300 ms, because the handler has already slept for a while when the poll
  // notices it and start is taken.
  EXPECT_GE(Clock::now() - start, 200ms);
  client.join();
  EXPECT_FALSE(call("GET", s.base + "/slow")) << "no longer accepting";
}

TEST(HttpServer, ShutdownLimitPassesWhileRequestRuns) {
  LiveServer s;
  std::atomic<bool> entered{false};
  s.router.Handle("GET /stuck", [&](http::Exchange& ex) {
    entered = true;
    // Waits far beyond the 100 ms given to Shutdown, so the request is still running when that
    // limit passes.
    ex.ctx.WaitFor(10s);
  });
  s.Start();
  std::thread client([&] { (void)call("GET", s.base + "/stuck"); });
  while (!entered) std::this_thread::sleep_for(5ms);
  auto [ctx, cancel] = WithTimeout(Context(), 100ms);
  EXPECT_TRUE(Is(s.server->Shutdown(ctx), ErrDeadlineExceeded));
  // The client and the handler use s and entered, so the thread must end before they are
  // destroyed.
  client.join();
}

TEST(HttpClient, TimeoutCancellationAndBadURL) {
  LiveServer s;
  s.router.Handle("GET /slow", [](http::Exchange& ex) { ex.ctx.WaitFor(2s); });
  s.Start();
  HttpRequest r{"GET", s.base + "/slow", {}, ""};
  auto start = Clock::now();
  auto timedOut = HttpClient(100ms).Do(Context(), r);
  ASSERT_FALSE(timedOut);
  // The handler may hold the request for 2 s, so an answer within 1.5 s shows that the client gave
  // up by itself.
  EXPECT_LT(Clock::now() - start, 1500ms);
  EXPECT_EQ(FailureOf(timedOut.error()), FailureKind::Transient);

  auto [ctx, cancel] = WithCancel(Context());
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(50ms);
    c();
  });
  start = Clock::now();
  // The client's own limit of 10 s cannot pass here; the cancel after 50 ms has to end the call.
  auto cancelled = HttpClient(10s).Do(ctx, r);
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(FailureOf(cancelled.error()), FailureKind::Canceled);
  EXPECT_TRUE(Is(cancelled.error(), ErrCanceled)) << cancelled.error().Message();
  EXPECT_LT(Clock::now() - start, 1500ms);

  // One text that is no URL, one with a scheme other than HTTP, and one with neither scheme nor
  // host.
  for (const char* url : {"not a url", "ftp://127.0.0.1/x", "/box/api/token"}) {
    auto bad = HttpClient(1s).Do(Context(), HttpRequest{"GET", url, {}, ""});
    ASSERT_FALSE(bad) << url;
    EXPECT_EQ(FailureOf(bad.error()), FailureKind::Permanent) << url;
  }
}

TEST(HttpClient, ContentTypeOnlyWhenTheCallerSetsOne) {
  LiveServer s;
  s.router.Handle("POST /echo", [](http::Exchange& ex) {
    ex.res.body() = ex.HasHeader("Content-Type") ? ex.Header("Content-Type") : "none";
  });
  s.Start();
  // Checked with and without a body, since a client might add a default type only when there is
  // something to send.
  for (const std::string body : {"", "{}"}) {
    auto r = call("POST", s.base + "/echo", body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "none") << "body '" << body << "'";
  }
  auto typed = HttpClient(5s).Do(Context(), {"POST", s.base + "/echo", {{"Content-Type", "application/json"}}, "{}"});
  ASSERT_TRUE(typed);
  EXPECT_EQ(typed->body, "application/json");
}

namespace {

// A raw client connection, for framing that an HTTP client library hides.
struct RawConn {
  boost::asio::io_context io;
  // Built from io, so io must stay declared before it.
  boost::asio::ip::tcp::socket sock{io};
  explicit RawConn(uint16_t port) { sock.connect({boost::asio::ip::make_address("127.0.0.1"), port}); }
  void Send(std::string_view data) { boost::asio::write(sock, boost::asio::buffer(data)); }
  // Everything until the server closes the connection.
  std::string ReadToEnd() {
    std::string out;
    boost::system::error_code ec;
    char buf[65536];
    for (;;) {
      size_t n = sock.read_some(boost::asio::buffer(buf), ec);
      // End of stream and real errors both end the loop, and the bytes read so far are returned.
      // The last request sent must therefore make the server close, or this blocks.
      if (ec) return out;
      out.append(buf, n);
    }
  }
};

std::string post(const std::string& body, bool close) {
  return "POST /len HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         (close ? "Connection: close\r\n" : "") + "\r\n" + body;
}

size_t count(std::string_view hay, std::string_view needle) {
  size_t n = 0;
  // Moves on by one character after a match, so overlapping matches count too.
  for (size_t i = hay.find(needle); i != std::string_view::npos; i = hay.find(needle, i + 1)) ++n;
  return n;
}

}  // namespace

TEST(HttpServer, RequestBodiesArriveWhole) {
  LiveServer s;
  std::atomic<int> calls{0};
  // Answers with the body's length and a digest of its bytes, so that a lost,
  // doubled or shifted byte shows.
  s.router.Handle("POST /len", [&](http::Exchange& ex) {
    ++calls;
    const std::string& b = ex.req.body();
    uint64_t sum = 0;
    // The digest depends on byte order: "ab" gives 97 * 31 + 98 = 3105 and so "2:3105;", while
    // "ba" gives 3135. The cast keeps bytes above 127 from counting as negative.
    for (size_t i = 0; i < b.size(); ++i) sum = sum * 31 + uint8_t(b[i]);
    ex.res.body() = std::to_string(b.size()) + ":" + std::to_string(sum) + ";";
  });
  s.Start();
  // Must compute the same text as the handler above.
  auto expect = [](const std::string& b) {
    uint64_t sum = 0;
    for (size_t i = 0; i < b.size(); ++i) sum = sum * 31 + uint8_t(b[i]);
    return std::to_string(b.size()) + ":" + std::to_string(sum) + ";";
  };
  std::string big(3 << 20, '\0');
  // i * 7 alone repeats every 256 bytes; i / 4093 changes the pattern along the way, so that
  // displaced blocks differ.
  for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 7 + i / 4093);

  {
    // Pipelined on one connection: the second head and body follow the first
    // body in the same write.
    RawConn c(s.server->Port());
    // Only the last request asks for a close, so the connection carries all three and ReadToEnd
    // still returns.
    c.Send(post("first", false) + post("", false) + post("twenty bytes of body", true));
    std::string out = c.ReadToEnd();
    EXPECT_EQ(count(out, "HTTP/1.1 200"), 3u) << out;
    // The second status line directly after the first body shows that the replies are in order
    // with nothing between them.
    EXPECT_NE(out.find(expect("first") + "HTTP/1.1 200"), std::string::npos) << out;
    EXPECT_NE(out.find(expect("")), std::string::npos) << out;
    EXPECT_TRUE(out.ends_with(expect("twenty bytes of body"))) << out;
  }
  {
    // A large body in uneven pieces, the first glued to the head.
    RawConn c(s.server->Port());
    std::string req = post(big, true);
    // Pieces grow as 1000, 3017, 9068 and so on. off must advance by the old piece before piece is
    // enlarged; substr shortens the last one.
    for (size_t off = 0, piece = 1000; off < req.size(); off += piece, piece = piece * 3 + 17) {
      c.Send(std::string_view(req).substr(off, piece));
    }
    EXPECT_TRUE(c.ReadToEnd().ends_with(expect(big)));
  }
  {
    // Chunked framing still reaches the handler joined.
    RawConn c(s.server->Port());
    c.Send(
        "POST /len HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
        "3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n");
    EXPECT_TRUE(c.ReadToEnd().ends_with(expect("abcdefg")));
  }
  int before = calls;
  {
    // A body cut short by the client never reaches the handler.
    RawConn c(s.server->Port());
    c.Send("POST /len HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\nonly this");
    // Closes only the sending side: the server sees the stream end after 9 of 100000 bytes, while
    // the test can still read whatever it might answer.
    c.sock.shutdown(boost::asio::ip::tcp::socket::shutdown_send);
    EXPECT_EQ(c.ReadToEnd(), "");
  }
  EXPECT_EQ(calls, before);
}
