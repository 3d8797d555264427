// burrowd as a black box, against the stand-in discovery API and tunnel
// server, with a small local HTTP server behind it.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "common/http_client.h"
#include "common/http_server.h"
#include "devcloud/discovery/registry.h"
#include "devcloud/tunnel/server.h"
#include "tests/support/process.h"
#include "tests/support/raw_conn.h"

using namespace std::chrono_literals;
using devcloud::discovery::Call;
using devcloud::discovery::Fault;
using testing_support::Process;

namespace {

// The id is also spelled out in the expected hello text and in the /box/box-1/ URLs, so it cannot
// be changed here alone.
constexpr const char* kBox = "box-1";

// Compares the whole operation, so "DELETE /burrowd" does not count "DELETE /burrowd/connection".
// The tests on the order of the two deletions rely on the same rule in find.
size_t count(const std::vector<Call>& calls, const std::string& op) {
  return size_t(std::count_if(calls.begin(), calls.end(), [&](const Call& c) { return c.Op() == op; }));
}

// Index of the first call of op at or after from; npos when none.
size_t find(const std::vector<Call>& calls, const std::string& op, size_t from = 0) {
  for (size_t i = from; i < calls.size(); ++i) {
    if (calls[i].Op() == op) return i;
  }
  return std::string::npos;
}

// What a handler saw of one request. All fields start empty, so an empty method means that nothing
// has been recorded yet.
struct SeenRequest {
  std::string method, target, host, custom, body;
  std::string remoteAddr;  // tells the local connections apart
};

// The local server that burrowd forwards to.
constexpr size_t kTrickled = 30 * 1024;

// Runs on a thread of its own from construction to destruction. Only the echo and redirect
// handlers record their request; after a call to another path, Last still returns the earlier one.
class LocalServer {
 public:
  LocalServer() {
    router_.Handle("GET /hello", [](common::http::Exchange& ex) { ex.res.body() = "hello"; });
    router_.Handle("POST /echo", [this](common::http::Exchange& ex) {
      record(ex);
      ex.res.body() = ex.req.body();
    });
    router_.Handle("GET /chunked", [](common::http::Exchange& ex) {
      ex.res.chunked(true);
      ex.res.body() = "streamed in chunks";
    });
    // A reply header with a line break in its value: the server refuses to
    // send it as it stands.
    router_.Handle("GET /inject", [](common::http::Exchange& ex) {
      ex.res.set("X-Archive-Path", "/home/a\r\nContent-Length: 3\r\nInjected: 1");
      ex.res.body() = "hello";
    });
    // A reply whose body comes slowly but steadily: 30 pieces of 1 KiB,
    // 150 ms apart.
    router_.Handle("GET /trickle", [](common::http::Exchange& ex) {
      // The length is given up front, so the client knows how much to expect while the pieces
      // arrive. 30 pieces at 150 ms each take about 4.5 s, longer than the limits the slow-body
      // test sets.
      ex.bodySource = common::http::Exchange::BodySource{
          .length = kTrickled, .read = [](char* p, size_t n) -> common::Result<size_t> {
            std::this_thread::sleep_for(150ms);
            // Caps each piece at 1 KiB even when the caller's buffer is larger; otherwise the body
            // could go out in a few large reads and finish early.
            n = std::min<size_t>(n, 1024);
            std::fill_n(p, n, 't');
            return n;
          }};
    });
    router_.Handle("GET /redirect", [this](common::http::Exchange& ex) {
      record(ex);
      ex.res.result(302);
      ex.res.set("Location", "/elsewhere");
    });
    server_ = std::make_unique<common::http::Server>([this](common::http::Exchange& ex) { router_(ex); });
    // Port 0 lets the system pick a free port; Addr reads the chosen one back.
    EXPECT_FALSE(server_->Listen("127.0.0.1", 0));
    // Serve keeps its thread busy until the server is shut down, hence a thread of its own.
    serving_ = std::thread([this] { (void)server_->Serve(); });
  }
  // Shutdown makes Serve return, and only then can the join finish. Destroying a thread that was
  // not joined would end the whole test program.
  ~LocalServer() {
    auto [ctx, cancel] = common::WithTimeout(common::Context(), 5s);
    (void)server_->Shutdown(ctx);
    serving_.join();
  }
  std::string Addr() const { return "http://127.0.0.1:" + std::to_string(server_->Port()); }
  // Returns a copy made under the lock, because the handlers write the record from the server's
  // side while the test reads it.
  SeenRequest Last() {
    std::lock_guard lk(mu_);
    return last_;
  }

 private:
  // Runs before the handler fills in its reply, so a test that has received a reply from such a
  // handler also finds that request in Last.
  void record(common::http::Exchange& ex) {
    std::lock_guard lk(mu_);
    last_ = {ex.Method(),  std::string(ex.req.target()), ex.Header("Host"), ex.Header("X-Custom"), ex.req.body(),
             ex.remoteAddr};
  }
  common::http::Router router_;
  std::unique_ptr<common::http::Server> server_;
  std::thread serving_;
  std::mutex mu_;
  SeenRequest last_;
};

// Builds everything around one burrowd process: a discovery server, a tunnel server with a public
// port, and the local HTTP server. SetUp starts the servers but not burrowd; a test calls start,
// then waitConnected, and then leases a stream or goes through the public port. The registry
// records the calls burrowd makes, and most checks read that record.
class Burrowd : public ::testing::Test {
 public:
  void SetUp() override {
    registry_ = std::make_unique<devcloud::discovery::Registry>();
    discovery_ = std::make_unique<common::http::Server>(registry_->Handler());
    ASSERT_FALSE(discovery_->Listen("127.0.0.1", 0));
    discoveryServing_ = std::thread([this] { (void)discovery_->Serve(); });
    devcloud::tunnel::Options opts;
    opts.certFile = testing_support::DevCertificates() + "/server.pem";
    opts.keyFile = testing_support::DevCertificates() + "/server.key";
    opts.pingInterval = 0s;  // tests ping by hand
    opts.streamWait = 20s;
    // Links the two servers: when the tunnel server wants a connection for a box, the registry
    // notes the request, and burrowd finds it at its next poll.
    opts.requestConnection = [this](const std::string& box) { registry_->RequestConnection(box); };
    tunnel_ = std::make_unique<devcloud::tunnel::Server>(opts);
    ASSERT_FALSE(tunnel_->ListenTunnel("127.0.0.1", 0));
    ASSERT_FALSE(tunnel_->ListenPublic("127.0.0.1", 0));
    tunnelAddr_ = "127.0.0.1:" + std::to_string(tunnel_->TunnelPort());
    // The address is known only after the tunnel port is bound, and the registry needs it before
    // burrowd asks where to connect.
    registry_->AddServer({tunnelAddr_, "localhost"});
    tunnel_->Start();
  }

  // burrowd is stopped first, while discovery and tunnel still run, because it deletes its
  // registrations on the way out. The pointer is empty in a test that never started it or has
  // already dropped it.
  void TearDown() override {
    if (proc_ && proc_->Running()) {
      proc_->Signal(SIGINT);
      proc_->Wait(20s);
    }
    // The output goes with the process object, so it has to be printed before the reset below.
    if (HasFailure() && proc_) {
      std::cerr << "burrowd stdout:\n" << proc_->Stdout() << "\nburrowd stderr:\n" << proc_->Stderr() << "\n";
    }
    proc_.reset();
    tunnel_->Stop();
    auto [ctx, cancel] = common::WithTimeout(common::Context(), 5s);
    (void)discovery_->Shutdown(ctx);
    discoveryServing_.join();
  }

  // Starts burrowd with short periods; extra flags come last and win.
  void start(std::vector<std::string> extra = {}, std::string local = "") {
    // Chosen anew on every start, so read healthPort_ only after start has been called.
    healthPort_ = testing_support::FreePort();
    std::vector<std::string> args = {
        "-client-id",
        kBox,
        "-tunnel-discovery-addr",
        "http://127.0.0.1:" + std::to_string(discovery_->Port()),
        "-local",
        local.empty() ? local_.Addr() : local,
        "-streams",
        "2",
        "-healthcheck-port",
        std::to_string(healthPort_),
        "-log-level",
        "debug",
        "-local-read-timeout",
        "2s",
        "-burrowd-heartbeat-interval",
        "200ms",
        "-burrowd-connection-existence-check-interval",
        "200ms",
        "-burrowd-timeouts-check-period",
        "100ms",
        "-burrowd-connection-request-check-period",
        "100ms",
    };
    // A flag given twice takes its last value, so appending is enough to override a default from
    // the list above.
    args.insert(args.end(), extra.begin(), extra.end());
    Process::Options opts;
    opts.args = args;
    // Makes burrowd accept the tunnel server's certificate, which comes from the development CA
    // and not from a public one.
    opts.env = {{"SSL_CERT_FILE", testing_support::DevCertificates() + "/ca.pem"}};
    proc_ = std::make_unique<Process>(testing_support::BuiltProgram("burrowd/burrowd"), opts);
  }

  // Waits until the box has both of its streams idle on the tunnel server.
  void waitConnected() { ASSERT_TRUE(tunnel_->WaitForIdleStreams(kBox, 2, 20s)) << proc_->Stdout() << proc_->Stderr(); }

  // Takes one idle stream out of the server's hands so that the test can speak on it directly. It
  // returns null after a timeout, with the failure already noted, so callers must check the
  // pointer before using it.
  std::unique_ptr<devcloud::tunnel::Server::Lease> lease() {
    auto l = tunnel_->Take(kBox, 20s);
    EXPECT_TRUE(l) << (l ? "" : l.error().Message());
    return l ? std::move(*l) : nullptr;
  }

  // Gives up after 20 s and returns false, which leaves it to the caller to turn that into a
  // failure.
  bool waitCalls(const std::function<bool(const std::vector<Call>&)>& pred) {
    return registry_->WaitForCalls(pred, 20s);
  }

  // The connection was torn down, deleted, and created anew skipping the
  // tunnel server.
  void expectSkippedRebuild() {
    // Compared as exact text, so the key, the spacing and the address all have to match what
    // burrowd sends.
    std::string skipBody = "{\"skip_server_address\":\"" + tunnelAddr_ + "\"}";
    auto rebuilt = [&](const std::vector<Call>& calls) {
      size_t del = find(calls, "DELETE /burrowd/connection");
      if (del == std::string::npos) return false;
      // The search starts at the deletion, so the connection made at start-up cannot pass for the
      // rebuilt one.
      size_t create = find(calls, "POST /burrowd/connection", del);
      return create != std::string::npos && calls[create].body == skipBody;
    };
    EXPECT_TRUE(waitCalls(rebuilt));
    auto calls = registry_->Calls();
    // The first creation has an empty body: nothing had failed yet, so there was no server to
    // skip.
    EXPECT_EQ(calls[find(calls, "POST /burrowd/connection")].body, "");
    EXPECT_TRUE(proc_->WaitForOutput("processing tunnel connection failed, restarting...", 10s));
    EXPECT_TRUE(proc_->Running());
  }

  std::unique_ptr<devcloud::discovery::Registry> registry_;
  std::unique_ptr<common::http::Server> discovery_;
  std::thread discoveryServing_;
  std::unique_ptr<devcloud::tunnel::Server> tunnel_;
  std::string tunnelAddr_;
  // Built with the fixture and not in SetUp, so it keeps its port and its last record when a test
  // runs TearDown and SetUp again between cases.
  LocalServer local_;
  uint16_t healthPort_ = 0;
  // Declared last and so destroyed first, before the servers the process talks to.
  std::unique_ptr<Process> proc_;
};

}  // namespace

TEST_F(Burrowd, HelloAndServerCommands) {
  start();
  waitConnected();
  auto hellos = tunnel_->Hellos();
  // One hello for each of the two streams that start asks for.
  ASSERT_EQ(hellos.size(), 2u);
  for (const auto& h : hellos) EXPECT_EQ(h, "client_message id=box-1");

  auto s = lease();
  ASSERT_TRUE(s);
  ASSERT_FALSE(s->Write("server_message ping"));
  EXPECT_EQ(s->Read(10s).value_or("<none>"), "client_message ping ok");
  // No answer to these; the stream keeps serving.
  for (const char* quiet : {"server_message connected", "server_message pingX"}) {
    ASSERT_FALSE(s->Write(quiet));
    // Silence is the expected result: the read has to run into its 300 ms timeout, and any message
    // is a failure. "pingX" shows that a command must match as a whole.
    auto r = s->Read(300ms);
    ASSERT_FALSE(r) << quiet << " answered " << *r;
    EXPECT_EQ(r.error().Message(), "timeout") << quiet;
  }
  ASSERT_FALSE(s->Write("server_message ping"));
  EXPECT_EQ(s->Read(10s).value_or("<none>"), "client_message ping ok");
}

TEST_F(Burrowd, RequestsPassThroughUnchanged) {
  start();
  waitConnected();
  auto s = lease();
  ASSERT_TRUE(s);

  // Several requests, one after the other, on the same stream.
  auto r = s->RoundTrip("GET /redirect?a=1 HTTP/1.1\r\nHost: box-1.example\r\nX-Custom: kept\r\n\r\n");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->starts_with("HTTP/1.1 302 Found\r\n")) << *r;
  EXPECT_NE(r->find("Location: /elsewhere\r\n"), std::string::npos) << *r;
  auto seen = local_.Last();
  // Remembered to show below that the second request used the same local connection.
  const std::string firstConn = seen.remoteAddr;
  EXPECT_EQ(seen.target, "/redirect?a=1");
  EXPECT_EQ(seen.host, "box-1.example");
  EXPECT_EQ(seen.custom, "kept");

  r = s->RoundTrip("POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 11\r\n\r\nhello world");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->starts_with("HTTP/1.1 200 OK\r\n")) << *r;
  // The reply passes through with its length as it was, not turned into chunks.
  EXPECT_NE(r->find("Content-Length: 11\r\n"), std::string::npos) << *r;
  EXPECT_TRUE(r->ends_with("\r\n\r\nhello world")) << *r;
  // The local connection of a finished exchange serves the next request.
  EXPECT_EQ(local_.Last().remoteAddr, firstConn);

  r = s->RoundTrip(
      "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
  ASSERT_TRUE(r) << r.error().Message();
  // Chunks of 5 and 6 bytes arrive at the local server as one body of 11 bytes.
  EXPECT_EQ(local_.Last().body, "hello world");
  EXPECT_TRUE(r->ends_with("hello world")) << *r;

  r = s->RoundTrip("GET /chunked HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_NE(r->find("Transfer-Encoding: chunked\r\n"), std::string::npos) << *r;
  EXPECT_NE(r->find("streamed in chunks"), std::string::npos) << *r;
  // The chunked reply must come with its closing zero-length chunk, because the next request
  // follows on the same stream.
  EXPECT_TRUE(r->ends_with("0\r\n\r\n")) << *r;

  // A body far larger than any buffer on the way.
  std::string big(5 << 20, 'x');
  // 5 MiB of one letter would hide blocks that changed places. The first byte of each 4 KiB block
  // is therefore set to a letter that runs from a to z and round again.
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = char('a' + (i / 4096) % 26);
  r = s->RoundTrip("POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" +
                   big);
  ASSERT_TRUE(r) << r.error().Message();
  // Checked without printing the reply, which would put 5 MiB into the test output on a failure.
  EXPECT_TRUE(r->ends_with("\r\n\r\n" + big));
  EXPECT_TRUE(local_.Last().body == big);

  r = s->RoundTrip("HEAD /hello HTTP/1.1\r\nHost: h\r\n\r\n", true);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_NE(r->find("Content-Length: 5\r\n"), std::string::npos) << *r;
  // A HEAD reply names a length of 5 but has no body, so it has to end with the blank line. A
  // proxy that waited for those 5 bytes would hang the stream.
  EXPECT_TRUE(r->ends_with("\r\n\r\n")) << *r;
}

// The stream's limits run from the last piece of a body that moved: bodies
// that take longer than the limit in all, but keep moving, go through both
// ways (a long transfer over a slow uplink).
TEST_F(Burrowd, SlowButMovingBodiesOutliveTheLimits) {
  // These three replace or add to the short defaults of start; the local read timeout stays at 2
  // s.
  start({"-remote-write-timeout", "1s", "-remote-read-timeout", "1s", "-local-write-timeout", "1s"});
  waitConnected();
  auto s = lease();
  ASSERT_TRUE(s);
  // Collects messages until the head and at least bodySize bytes after it are there; the 4 is the
  // length of the blank line that ends the head. On a timeout or a closed stream it returns what
  // it has with the error in angle brackets, so a failed check shows how far the reply got.
  auto readResponse = [&](size_t bodySize) {
    std::string got;
    for (;;) {
      size_t head = got.find("\r\n\r\n");
      if (head != std::string::npos && got.size() - head - 4 >= bodySize) return got;
      auto r = s->Read(10s);
      if (!r) return got + "<" + r.error().Message() + ">";
      got += *r;
    }
  };

  // 4.5 s of reply against 1 s + 2 s.
  ASSERT_FALSE(s->Write("GET /trickle HTTP/1.1\r\nHost: h\r\n\r\n"));
  std::string r = readResponse(kTrickled);
  EXPECT_TRUE(r.starts_with("HTTP/1.1 200 OK\r\n")) << r;
  EXPECT_TRUE(r.ends_with("\r\n\r\n" + std::string(kTrickled, 't'))) << r.size();

  // 4.5 s of request body against 1 s + 1 s, on the same stream.
  const std::string piece(1024, 'u');
  // Announces 30 x 1024 = 30720 bytes. The head goes out alone, so burrowd has to start on the
  // request while its body is still on the way.
  ASSERT_FALSE(s->Write("POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(30 * piece.size()) +
                        "\r\n\r\n"));
  for (int i = 0; i < 30; ++i) {
    // The pause comes before each piece: 30 of them make 4.5 s, while no single gap comes near the
    // 1 s limit.
    std::this_thread::sleep_for(150ms);
    ASSERT_FALSE(s->Write(piece)) << "piece " << i;
  }
  r = readResponse(30 * piece.size());
  EXPECT_TRUE(r.starts_with("HTTP/1.1 200 OK\r\n")) << r;
  EXPECT_EQ(local_.Last().body.size(), 30 * piece.size());
  // Also rules out a proxy error that burrowd logged while the replies still looked right.
  EXPECT_EQ(proc_->Stdout().find("failed to proxy request"), std::string::npos);
}

TEST_F(Burrowd, PublicRequestReachesLocalServer) {
  start();
  waitConnected();
  common::HttpClient http(20s);
  std::string base = "http://127.0.0.1:" + std::to_string(tunnel_->PublicPort());
  auto r = http.Do(common::Context(), {"GET", base + "/box/box-1/hello", {}, ""});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello");
  r = http.Do(common::Context(), {"POST", base + "/box/box-1/echo", {{"X-Custom", "c"}}, "payload"});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->body, "payload");
  // The /box/box-1 prefix picks the box and is removed before the request reaches the local
  // server.
  EXPECT_EQ(local_.Last().target, "/echo");
}

// An orderly shutdown by the server is not a failure, so the new connection may go to the same
// server again.
TEST_F(Burrowd, ShutdownRebuildsWithoutSkip) {
  start();
  waitConnected();
  {
    auto s = lease();
    ASSERT_TRUE(s);
    ASSERT_FALSE(s->Write("server_message shutdown"));
    EXPECT_TRUE(s->WaitClosed(10s));
  }
  EXPECT_TRUE(waitCalls([](const std::vector<Call>& calls) {
    size_t del = find(calls, "DELETE /burrowd/connection");
    // Both calls must be there in this order: first the old connection is deleted, then a new one
    // is created.
    return del != std::string::npos && find(calls, "POST /burrowd/connection", del) != std::string::npos;
  }));
  // Checks all creations, the first and the rebuilt one: an empty body means that no server is to
  // be skipped.
  for (const auto& c : registry_->Calls()) {
    if (c.Op() == "POST /burrowd/connection") {
      EXPECT_EQ(c.body, "");
    }
  }
  EXPECT_TRUE(proc_->WaitForOutput("server sent shutdown", 10s));
  waitConnected();
}

// Runs different failures through one path: each has to end in a rebuilt connection that skips the
// tunnel server, with the process still alive and the cause in its log.
TEST_F(Burrowd, FailuresTearDownDeleteAndSkipTheServer) {
  struct Case {
    std::string name;
    // For failures that have to be in place before burrowd makes its first call; null when the
    // case needs none.
    std::function<void(Burrowd&)> before;  // before burrowd starts
    // For failures caused on a working stream; null when the one set up beforehand happens without
    // help.
    std::function<void(Burrowd&)> act;     // once connected
    std::string local;
    std::string logged;
  } cases[] = {
      {"forbidden", nullptr,
       [](Burrowd& t) {
         auto s = t.lease();
         ASSERT_TRUE(s);
         ASSERT_FALSE(s->Write("server_message forbidden"));
         EXPECT_TRUE(s->WaitClosed(10s));
       },
       "", "stream failed: server forbidden"},
      {"stream open refused", [](Burrowd& t) { t.tunnel_->RefuseStreams(1); }, nullptr, "",
       "failed to open remote conn: tls handshake error: "},
      {"existence answered 404",
       [](Burrowd& t) {
         t.registry_->InjectFault("GET /burrowd/connection/exist", Fault{404, 0s, 1});
       },
       nullptr, "",
       "connection existence check failed: failed to check connection existence: unexected status code: 404"},
      {"invalid request head", nullptr,
       [](Burrowd& t) {
         auto s = t.lease();
         ASSERT_TRUE(s);
         ASSERT_FALSE(s->Write("THIS IS NOT HTTP\r\n\r\n"));
         EXPECT_TRUE(s->WaitClosed(10s));
       },
       "", "failed to proxy request: failed to read http request: "},
      {"unreachable local address", nullptr,
       [](Burrowd& t) {
         auto s = t.lease();
         ASSERT_TRUE(s);
         ASSERT_FALSE(s->Write("GET /hello HTTP/1.1\r\nHost: h\r\n\r\n"));
         EXPECT_TRUE(s->WaitClosed(10s));
       },
       "http://127.0.0.1:" + std::to_string(testing_support::FreePort()),
       "failed to proxy request: failed to round trip request: dial tcp 127.0.0.1:"},
  };
  bool first = true;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp has already run for the first case. Later ones need a fresh registry, as old deletions
    // and creations would satisfy the checks at once.
    if (!first) {
      TearDown();  // a fresh stand-in for each case
      SetUp();
    }
    first = false;
    if (c.before) c.before(*this);
    start({}, c.local);
    // Cases without an action may fail while the connection is still being made, so waiting for
    // two idle streams there would be unreliable.
    if (c.act) {
      waitConnected();
      c.act(*this);
    }
    expectSkippedRebuild();
    EXPECT_TRUE(proc_->WaitForOutput(c.logged, 10s)) << proc_->Stdout();
  }
}

TEST_F(Burrowd, IdleCycleClosesPollsAndReconnectsOnRequest) {
  // The connection is marked inactive after 300 ms without traffic and closed after 800 ms, so the
  // whole cycle passes in about a second.
  start({"-burrowd-inactivity-timeout", "300ms", "-burrowd-connection-close-timeout", "800ms"});
  waitConnected();
  EXPECT_TRUE(proc_->WaitForOutput("closing tunnel connection due to timeout", 20s));
  // Two polls, not one, show that burrowd goes on asking while it has no connection.
  EXPECT_TRUE(waitCalls(
      [](const std::vector<Call>& calls) { return count(calls, "GET /burrowd/actions/connection-request") >= 2; }));
  auto calls = registry_->Calls();
  size_t on = find(calls, "PATCH /burrowd/connection");
  ASSERT_NE(on, std::string::npos);
  EXPECT_EQ(calls[on].body, "{\"is_active\":true}");
  // Starts one past the first PATCH, since both have the same operation and the search would
  // otherwise find the same call again.
  size_t off = find(calls, "PATCH /burrowd/connection", on + 1);
  ASSERT_NE(off, std::string::npos);
  EXPECT_EQ(calls[off].body, "{\"is_active\":false}");
  size_t del = find(calls, "DELETE /burrowd/connection", off);
  ASSERT_NE(del, std::string::npos);
  // Each search began where the last one ended, which proves the order: active, inactive, deleted,
  // polling.
  EXPECT_NE(find(calls, "GET /burrowd/actions/connection-request", del), std::string::npos);

  // A request for the idle box asks for a connection; burrowd comes back.
  common::HttpClient http(30s);
  // The box has no stream at this point. The request has to wait until burrowd sees the connection
  // request at a poll and reconnects, hence the long client timeout.
  auto r = http.Do(common::Context(),
                   {"GET", "http://127.0.0.1:" + std::to_string(tunnel_->PublicPort()) + "/box/box-1/hello", {}, ""});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello");
  EXPECT_TRUE(proc_->WaitForOutput("got connection request, establishing", 10s));
  // One creation at the start and one after the request, so nothing reconnected during the idle
  // time.
  EXPECT_EQ(count(registry_->Calls(), "POST /burrowd/connection"), 2u);
}

TEST_F(Burrowd, HeartbeatFailureEndsWithStatus2AfterBothDeletions) {
  start();
  waitConnected();
  // Planted once burrowd is connected, so start-up is not affected; with a heartbeat every 200 ms
  // the next one fails soon.
  registry_->InjectFault("POST /burrowd/heartbeat", Fault{500});
  auto status = proc_->Wait(20s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 2);
  EXPECT_NE(proc_->Stderr().find("heartbeat failed: failed to send heartbeat request: unexected status code: 500"),
            std::string::npos)
      << proc_->Stderr();
  auto calls = registry_->Calls();
  size_t delConn = find(calls, "DELETE /burrowd/connection");
  size_t delClient = find(calls, "DELETE /burrowd");
  ASSERT_NE(delConn, std::string::npos);
  ASSERT_NE(delClient, std::string::npos);
  // The connection goes before the client it belongs to, and both are deleted even though the
  // process ends with an error.
  EXPECT_LT(delConn, delClient);
}

TEST_F(Burrowd, HealthCheckThenSigintDeregistersAndExits0) {
  start();
  waitConnected();
  common::HttpClient http(5s);
  std::string health = "http://127.0.0.1:" + std::to_string(healthPort_);
  // The health check looks at neither method nor path: both pairs must get an empty 200.
  for (auto [method, path] : {std::pair{"GET", "/anything"}, std::pair{"POST", "/"}}) {
    auto r = http.Do(common::Context(), {method, health + path, {}, ""});
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "");
  }
  proc_->Signal(SIGINT);
  auto status = proc_->Wait(20s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  auto calls = registry_->Calls();
  size_t delConn = find(calls, "DELETE /burrowd/connection");
  size_t delClient = find(calls, "DELETE /burrowd");
  ASSERT_NE(delConn, std::string::npos);
  ASSERT_NE(delClient, std::string::npos);
  EXPECT_LT(delConn, delClient);
  std::string out = proc_->Stdout();
  size_t stopped = out.find("\"msg\":\"tunnel client is stopped\"");
  ASSERT_NE(stopped, std::string::npos) << out;
  // Searching from the first message on proves the order: the health check goes down after the
  // tunnel client.
  EXPECT_NE(out.find("\"msg\":\"healthcheck server is stopped\"", stopped), std::string::npos);
  EXPECT_NE(out.find("\"version\":"), std::string::npos);
}

// The stop must not depend on which thread the signal lands on, even while
// the connection's threads are ending and the next connection is being built.
TEST_F(Burrowd, StopSignalRightAfterAConnectionEndedExits0) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    start();
    waitConnected();
    {
      auto s = lease();
      ASSERT_TRUE(s);
      ASSERT_FALSE(s->Write("server_message shutdown"));
      // Waits only for the log line, not for the rebuild, so the signal falls into the time when
      // the old connection ends and the next one begins.
      ASSERT_TRUE(proc_->WaitForOutput("server sent shutdown", 10s));
    }
    proc_->Signal(sig);
    auto status = proc_->Wait(20s);
    ASSERT_TRUE(status) << "no exit 20 s after the signal";
    EXPECT_EQ(*status, 0);
    EXPECT_NE(proc_->Stdout().find("\"msg\":\"tunnel client is stopped\""), std::string::npos);
    EXPECT_EQ(proc_->Stderr(), "");
    // Dropped here so that the next round starts a new process; after the last round TearDown
    // finds no process and skips its own signal.
    proc_.reset();
  }
}

TEST_F(Burrowd, BadInputFromTheTunnelNeverCrashesOrHangs) {
  // Holds zero bytes in the middle, so the case below passes the length as well. sizeof less one
  // keeps those and leaves out only the terminator.
  static const char kGarbage[] = "\x16\x03\x01\x00\xff garbage \x00\x01";
  start();
  struct Case {
    std::string name;
    std::string bytes;
    // Set for input that merely stops early, where burrowd would be right to wait for more. In the
    // other cases burrowd itself has to end the stream.
    bool closeAfter;  // the tunnel server drops the stream right after
    std::string logged = "";
  } cases[] = {
      {"garbage", std::string(kGarbage, sizeof kGarbage - 1), false},
      {"oversized head", "GET / HTTP/1.1\r\nX-Big: " + std::string(2 << 20, 'a') + "\r\n\r\n", false},
      {"long field value", "GET /hello HTTP/1.1\r\nHost: h\r\nX-Long: " + std::string(65534, 'v') + "\r\n\r\n", false,
       "failed to read http request: field value too large"},
      {"long field name", "GET /hello HTTP/1.1\r\nHost: h\r\n" + std::string(70000, 'n') + ": v\r\n\r\n", false,
       "failed to read http request: field name too large"},
      // A body that is not understood is not forwarded as if there were none.
      {"unknown transfer coding",
       "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: xchunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", false,
       "unsupported transfer encoding: xchunked"},
      {"chunked not last",
       "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, identity\r\n\r\n5\r\nhello\r\n0\r\n\r\n", false,
       "unsupported transfer encoding: chunked, identity"},
      {"half-sent body", "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\nonly ten b", true},
      {"dropped mid-head", "GET /hello HTTP/1.1\r\nHo", true},
      {"short message then close", "0123456789", true},
  };
  // Counts the creations to wait for: the first case needs one, the second two, and so on. Without
  // it, waitConnected could be satisfied by streams of the connection that the last case has just
  // broken.
  size_t connections = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The streams of the connection the last case ended are gone.
    ASSERT_TRUE(waitCalls([&](const auto& calls) { return count(calls, "POST /burrowd/connection") >= connections; }));
    ++connections;
    waitConnected();
    auto s = lease();
    ASSERT_TRUE(s);
    (void)s->Write(c.bytes);  // may fail once burrowd gave up on an oversized head
    if (c.closeAfter)
      s->Close();
    else
      EXPECT_TRUE(s->WaitClosed(20s));
    // Gives the lease back before the checks on the process, and before the next case asks for two
    // idle streams.
    s.reset();
    // The whole connection is rebuilt, the process lives on.
    EXPECT_TRUE(proc_->Running());
    if (!c.logged.empty()) {
      EXPECT_TRUE(proc_->WaitForOutput(c.logged, 10s));
    }
  }
  // Three of the cases aim at /echo, which records what it gets, so the empty method shows that
  // none of them was handled there.
  EXPECT_EQ(local_.Last().method, "") << "a request reached the local server";
  waitConnected();
  auto r = common::HttpClient(5s).Do(common::Context(),
                                     {"GET", "http://127.0.0.1:" + std::to_string(healthPort_) + "/", {}, ""});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  // Ends with an ordinary request on a new stream, to show that burrowd still does its work after
  // all the cases and is not merely running.
  auto again = lease();
  ASSERT_TRUE(again);
  auto rt = again->RoundTrip("GET /hello HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(rt) << rt.error().Message();
  EXPECT_TRUE(rt->ends_with("hello"));
}

// A reply the local server cannot send as it stands costs that request,
// never the stream it came on.
TEST_F(Burrowd, InjectedReplyHeaderKeepsTheStream) {
  start();
  waitConnected();
  auto s = lease();
  ASSERT_TRUE(s);
  auto r = s->RoundTrip("GET /inject HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->starts_with("HTTP/1.1 500 ")) << *r;
  // The text after the line break must not turn up anywhere in the reply, neither as a header nor
  // in the body.
  EXPECT_EQ(r->find("Injected"), std::string::npos) << *r;
  // Sent on the same lease, so it passes only if the failed reply left the stream in step.
  r = s->RoundTrip("GET /hello HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->ends_with("hello")) << *r;
  // A single creation means the connection was never rebuilt behind the test's back.
  EXPECT_EQ(count(registry_->Calls(), "POST /burrowd/connection"), 1u);
}

// The stand-in's public port and burrowd's health port answer hostile heads
// and keep serving.
TEST_F(Burrowd, PublicAndHealthPortsSurviveHostileHeads) {
  start();
  waitConnected();
  // The value alone is 65534 bytes. One header serves both ports, so the two servers are held to
  // the same limit.
  const std::string longValue = "X-Long: " + std::string(65534, 'v') + "\r\n";
  struct Case {
    std::string name;
    uint16_t port;
    std::string request, statusLine;
  } cases[] = {
      {"public: long field value", tunnel_->PublicPort(),
       "GET /box/box-1/hello HTTP/1.1\r\nHost: h\r\n" + longValue + "\r\n", "HTTP/1.1 431 "},
      {"public: long field name", tunnel_->PublicPort(),
       "GET /box/box-1/hello HTTP/1.1\r\nHost: h\r\n" + std::string(70000, 'n') + ": v\r\n\r\n", "HTTP/1.1 431 "},
      {"public: unknown transfer coding", tunnel_->PublicPort(),
       "POST /box/box-1/echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: xchunked\r\n\r\n0\r\n\r\n", "HTTP/1.1 501 "},
      {"health: long field value", healthPort_, "GET / HTTP/1.1\r\nHost: h\r\n" + longValue + "\r\n", "HTTP/1.1 431 "},
  };
  for (const auto& c : cases) {
    // Written as raw bytes on a new connection for each case, so the head reaches the port exactly
    // as it is spelled above.
    testing_support::RawConn conn(c.port);
    conn.Send(c.request);
    std::string reply = conn.ReadToEnd();
    EXPECT_TRUE(reply.starts_with(c.statusLine)) << c.name << ": " << reply.substr(0, 120);
  }
  EXPECT_TRUE(proc_->Running());
  // Afterwards a normal request has to work on each port, which a server stuck on one of the bad
  // heads would not manage.
  common::HttpClient http(20s);
  auto r = http.Do(common::Context(),
                   {"GET", "http://127.0.0.1:" + std::to_string(tunnel_->PublicPort()) + "/box/box-1/hello", {}, ""});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->body, "hello");
  r = http.Do(common::Context(), {"GET", "http://127.0.0.1:" + std::to_string(healthPort_) + "/", {}, ""});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 200);
}

// Needs none of the servers, since every case must end before burrowd connects anywhere. The
// discovery address is given in two cases only to get past the check for the required flag and
// reach the next one.
TEST(BurrowdCommandLine, StartUpErrors) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string stderrHas;
  } cases[] = {
      {{}, 2, "flag '-tunnel-discovery-addr' is required"},
      {{"-print-systemd"}, 2, "flag '-tunnel-discovery-addr' is required"},
      {{"-tunnel-discovery-addr", "http://127.0.0.1:1", "-log-level", "INFO"}, 2, "unknown log level: INFO"},
      {{"-tunnel-discovery-addr", "http://127.0.0.1:1", "-streams", "0"}, 2, "-streams"},
      {{"-no-such-flag"}, 2, "flag provided but not defined: -no-such-flag"},
      {{"-help"}, 0, "Usage:\n  burrowd [flags]\n"},
  };
  for (const auto& c : cases) {
    Process::Options opts;
    opts.args = c.args;
    Process p(testing_support::BuiltProgram("burrowd/burrowd"), opts);
    auto status = p.Wait(10s);
    // No status within 10 s means that burrowd started up for real instead of stopping at its
    // flags.
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, c.status);
    EXPECT_NE(p.Stderr().find(c.stderrHas), std::string::npos) << p.Stderr();
    // Errors and even the help text belong on stderr, so stdout stays empty also where the status
    // is 0.
    EXPECT_EQ(p.Stdout(), "");
  }
}
