/*
 * Exercises the password challenge of the vault, both on the service itself and through its HTTP
 * handler on a live server. An exchange has two steps: a challenge hands out a nonce and a session
 * id, and an unlock returns a keyed hash of the password together with that id. A session is good
 * for one checked answer, so the tests take a new challenge for each attempt that gets as far as
 * the password. The later tests run the sweep of old sessions on a thread of their own, which ends
 * when its context is cancelled, and fill the service past its limit on open sessions.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/base64.h"
#include "common/uuid.h"
#include "stowd/app/internal/errs/errs.h"
#include "stowd/app/internal/transport/web/password_auth_handler.h"
#include "stowd/app/internal/vault/vault.h"
#include "stowd/tests/web_support.h"
#include "tests/support/captured_log.h"

using namespace std::chrono_literals;
using stowd::testing::B64;

namespace {

// The nonce is the HMAC key and the password is the message, so an empty password still gives a
// full 32-byte digest. The nonce goes in as the text the server sent, not decoded to raw bytes.
std::string answer(const std::string& nonce, const std::string& password) {
  unsigned char mac[32];
  unsigned len = 0;
  HMAC(EVP_sha256(), nonce.data(), int(nonce.size()), reinterpret_cast<const unsigned char*>(password.data()),
       password.size(), mac, &len);
  // The digest may hold zero bytes, so the string is built from the length that HMAC reported, not
  // from a terminator.
  return common::Base64Encode(std::string(reinterpret_cast<char*>(mac), len));
}

// Timeout, check period and cap are parameters so that a test can shrink just the one it is about:
// 1 ms sessions for the sweep, or a cap of 2 for eviction.
std::shared_ptr<stowd::vault::Service> newVault(stowd::path::Path paths, stowd::password::Service passwords,
                                                common::Duration timeout, common::Duration checkPeriod,
                                                common::Logger logger,
                                                size_t maxOpenSessions = stowd::vault::Service::kMaxOpenSessions) {
  return std::make_shared<stowd::vault::Service>(stowd::vault::Service::Deps{
      .sessionTimeout = timeout,
      .sessionCheckPeriod = checkPeriod,
      .path = std::make_shared<const stowd::path::Path>(std::move(paths)),
      .passwordService = std::make_shared<const stowd::password::Service>(std::move(passwords)),
      .logger = std::move(logger),
      .maxOpenSessions = maxOpenSessions,
  });
}

// /home on /srv/box with a password, /open on /srv/open without one, and
// /lost on a disk that has no password entry.
struct VaultFixture {
  // Must stay above the vault: members are built in declaration order, and the vault's initialiser
  // already asks this log for a logger. It is also destroyed after the vault.
  testing_support::CapturedLog log{testing_support::CapturedLog::Format::Json};
  std::shared_ptr<stowd::vault::Service> vault = newVault(
      *stowd::path::New({{"/home", "/srv/box"}, {"/open", "/srv/open"}, {"/lost", "/var/lost"}}),
      *stowd::password::New({{"/srv/box", "s3cret pässword"}, {"/srv/open", ""}}), 30s, 60s, log.Logger());
};

}  // namespace

TEST(Vault, ChallengeAndUnlockOverHTTP) {
  VaultFixture f;
  stowd::testing::LiveServer s;
  stowd::web::initPasswordAuthHandler(s.router, f.vault);
  s.Start();

  // Each call opens a new session. The nonce must be a UUID, while the session id is passed back
  // as it came, without any check of its form.
  auto challenge = [&] {
    auto r = s.Call("GET", "/auth/challenge");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    auto j = nlohmann::json::parse(r.body);
    EXPECT_TRUE(common::IsUUID(j["nonce"].get<std::string>()));
    return std::make_pair(j["nonce"].get<std::string>(), j["session"].get<std::string>());
  };
  // An empty folder leaves the x-folder-path header out altogether, which is how the first case
  // below gets a request without one.
  auto unlock = [&](const std::string& folder, const std::string& body) {
    common::Headers h;
    if (!folder.empty()) h.push_back({"x-folder-path", B64(folder)});
    return s.Call("POST", "/auth/challenge", h, body).status;
  };
  // The extra key is there on purpose: a body with an unknown field must still be accepted.
  auto body = [](const std::string& response, const std::string& session) {
    return nlohmann::json{{"response", response}, {"session", session}, {"extra", 1}}.dump();
  };

  // The right answer once, then the session is used up.
  auto [nonce, session] = challenge();
  EXPECT_EQ(unlock("/home", body(answer(nonce, "s3cret pässword"), session)), 204);
  // The same correct answer now gets 404 and not 401, because the session is gone before the
  // password matters.
  EXPECT_EQ(unlock("/home", body(answer(nonce, "s3cret pässword"), session)), 404);

  // A wrong answer uses the session up too.
  std::tie(nonce, session) = challenge();
  // The folder is below /home, so it is checked against the password of the disk behind /home.
  EXPECT_EQ(unlock("/home/photos", body(answer(nonce, "guess"), session)), 401);
  EXPECT_EQ(unlock("/home/photos", body(answer(nonce, "s3cret pässword"), session)), 404);

  // Failures before the session is looked at leave it open.
  std::tie(nonce, session) = challenge();
  struct Case {
    std::string folder, body;
    long status;
  } cases[] = {
      {"", body(answer(nonce, "s3cret pässword"), session), 400},                 // no x-folder-path
      {"/home", "{not json", 400},                                                // body not JSON
      {"/home", "[1]", 400},                                                      // not an object
      {"/home", body("not base64!", session), 400},                               // response not base64
      {"/elsewhere/x", body(answer(nonce, "s3cret pässword"), session), 400},     // outside every alias
      {"/lost", body(answer(nonce, "s3cret pässword"), session), 500},            // disk without entry
      {"/home", body(answer(nonce, "s3cret pässword"), common::NewUUID()), 404},  // never issued
  };
  // Six of the seven cases name the same open session; the last one names an id made up on the
  // spot. The 204 after the loop holds only if none of the six used the session up.
  for (const auto& c : cases) EXPECT_EQ(unlock(c.folder, c.body), c.status) << c.folder << " " << c.body;
  EXPECT_EQ(unlock("/home", body(answer(nonce, "s3cret pässword"), session)), 204);
  EXPECT_EQ(f.log.Count({"\"WARN\"", "path correct error", "\"err\""}), 1);
  // The log names the disk path, /var/lost, and not the alias /lost that the request carried.
  EXPECT_EQ(f.log.Count({"\"ERROR\"", "failed to find password for disk", "\"filename\":\"/var/lost\""}), 1);

  // A disk without password accepts the HMAC of the empty message.
  std::tie(nonce, session) = challenge();
  EXPECT_EQ(unlock("/open", body(answer(nonce, ""), session)), 204);
  // A truncated HMAC is simply wrong.
  std::tie(nonce, session) = challenge();
  // The answer is decoded, cut from 32 bytes to 31 and encoded again. It is therefore still valid
  // base64 and must fail as a wrong password (401), not as a malformed body (400).
  EXPECT_EQ(unlock("/home", body(B64(common::Base64Decode(answer(nonce, "s3cret pässword"))->substr(0, 31)), session)),
            401);
}

// The reply is the status alone: 200 when the folder needs a password, 204 when its password is
// empty, 400 for a header that is missing, undecodable or not an absolute path, and 500 when the
// disk has no entry.
TEST(Vault, PasswordRequiredOverHTTP) {
  VaultFixture f;
  stowd::testing::LiveServer s;
  stowd::web::initPasswordAuthHandler(s.router, f.vault);
  s.Start();
  struct Case {
    common::Headers headers;
    long status;
  } cases[] = {
      {{{"x-folder-path", B64("/home")}}, 200},   {{{"x-folder-path", B64("/home/a/b.txt")}}, 200},
      {{{"x-folder-path", B64("/open")}}, 204},   {{}, 400},
      {{{"x-folder-path", "%%%"}}, 400},          {{{"x-folder-path", B64("home")}}, 400},
      {{{"x-folder-path", B64("/lost/x")}}, 500},
  };
  for (const auto& c : cases) {
    auto r = s.Call("GET", "/auth/password/required", c.headers);
    // The case without headers needs the check, since reading headers[0] of an empty list would be
    // undefined.
    EXPECT_EQ(r.status, c.status) << (c.headers.empty() ? "" : c.headers[0].second);
    EXPECT_EQ(r.body, "");
  }
  EXPECT_EQ(f.log.Count({"failed to find password for disk", "\"folder_path\":\"/lost/x\""}), 1);
}

// Of several answers racing for one session, exactly one succeeds.
TEST(Vault, ParallelAnswersForOneSession) {
  VaultFixture f;
  // A race may hide in a single run, so it is tried 20 times, each with a session of its own.
  for (int round = 0; round < 20; ++round) {
    auto [nonce, session] = f.vault->Challenge();
    std::string a = answer(nonce, "s3cret pässword");
    std::atomic<int> ok{0}, gone{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      // The threads share the answer and the counters by reference, so they must be joined before
      // the round ends and those locals go away.
      threads.emplace_back([&] {
        auto err = f.vault->Unlock("/home", a, session);
        if (!err)
          ++ok;
        else if (common::Is(err, stowd::errs::ErrNotFound))
          ++gone;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 1);
    // 1 and 7 add up to the 8 threads. An answer that failed with some other error would be in
    // neither counter and break the sum.
    EXPECT_EQ(gone.load(), 7);
  }
}

TEST(Vault, ParallelAnswersOverHTTP) {
  VaultFixture f;
  stowd::testing::LiveServer s;
  stowd::web::initPasswordAuthHandler(s.router, f.vault);
  s.Start();
  auto [nonce, session] = f.vault->Challenge();
  std::string body = nlohmann::json{{"response", answer(nonce, "s3cret pässword")}, {"session", session}}.dump();
  std::vector<long> statuses(6);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < statuses.size(); ++i) {
    // The index is captured by value because the loop goes on changing it. Each thread writes its
    // own element of a vector that no longer grows, so no lock is needed.
    threads.emplace_back([&, i] {
      statuses[i] = s.Call("POST", "/auth/challenge", {{"x-folder-path", B64("/home")}}, body).status;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 204), 1);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 404), 5);
}

// With a check every 1 ms and a timeout of 30 s, the sweep gets many chances in 50 ms to drop a
// session that is still young.
TEST(Vault, SweepKeepsSessionsYoungerThanTheTimeout) {
  auto vault = newVault(*stowd::path::New({{"/home", "/srv/box"}}), *stowd::password::New({{"/srv/box", "pw"}}), 30s,
                        1ms, common::Logger());
  auto [nonce, session] = vault->Challenge();
  auto [ctx, cancel] = common::WithCancel(common::Context());
  std::thread sweeper([&, c = ctx] { vault->PeriodicCleanExpiredSessions(c); });
  std::this_thread::sleep_for(50ms);  // many passes
  // The cancel has to come before the join: the sweep runs until its context ends, and the join
  // would otherwise wait for it.
  cancel();
  sweeper.join();
  EXPECT_FALSE(vault->Unlock("/home", answer(nonce, "pw"), session));
}

TEST(Vault, PeriodicSweepRunsAndStops) {
  testing_support::CapturedLog log{testing_support::CapturedLog::Format::Json};
  auto vault = newVault(*stowd::path::New({{"/home", "/srv/box"}}), *stowd::password::New({{"/srv/box", "pw"}}), 1ms,
                        5ms, log.Logger());
  // Each probe answers (and so uses up) one session of its own; the first
  // one that is already gone shows a pass has run.
  std::vector<std::pair<std::string, std::string>> sessions;
  // All sessions are opened before the sweep starts. With a pause of 5 ms after each probe that
  // still succeeds, 2000 of them give a pass at least 10 s to show itself.
  for (int i = 0; i < 2000; ++i) sessions.push_back(vault->Challenge());
  auto [ctx, cancel] = common::WithCancel(common::Context());
  std::thread sweeper([&, c = ctx] { vault->PeriodicCleanExpiredSessions(c); });
  bool swept = false;
  for (size_t i = 0; i < sessions.size() && !swept; ++i) {
    auto err = vault->Unlock("/home", answer(sessions[i].first, "pw"), sessions[i].second);
    // Only a missing session counts as swept; a probe that unlocks normally leaves this false and
    // the loop moves on.
    swept = common::Is(err, stowd::errs::ErrNotFound);
    if (!swept) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(swept);
  cancel();
  sweeper.join();
  EXPECT_EQ(log.Count({"\"INFO\"", "session cleaning stopped"}), 1);
}

// Challenges without answers cannot pile up: past the cap the oldest open
// sessions go first, as if swept, and the newest ones all still work.
TEST(Vault, OpenSessionsAreCapped) {
  VaultFixture f;
  constexpr size_t kCap = stowd::vault::Service::kMaxOpenSessions;
  std::vector<std::pair<std::string, std::string>> sessions;
  // Twice the cap is opened without an answer, so the first half has to make way for the second.
  for (size_t i = 0; i < 2 * kCap; ++i) sessions.push_back(f.vault->Challenge());
  size_t gone = 0, answered = 0;
  for (size_t i = 0; i < sessions.size(); ++i) {
    auto err = f.vault->Unlock("/home", answer(sessions[i].first, "s3cret pässword"), sessions[i].second);
    if (!err) {
      ++answered;
    } else {
      EXPECT_TRUE(common::Is(err, stowd::errs::ErrNotFound)) << err.Message();
      // Sessions are tried in the order they were opened, so an index below the cap means one of
      // the older half.
      EXPECT_LT(i, kCap) << "a session among the newest was dropped";
      ++gone;
    }
  }
  EXPECT_EQ(gone, kCap);
  EXPECT_EQ(answered, kCap);

  // Answered sessions make room as well: none of these is dropped.
  auto small = newVault(*stowd::path::New({{"/home", "/srv/box"}}),
                        *stowd::password::New({{"/srv/box", "s3cret pässword"}}), 30s, 60s, common::Logger(), 2);
  // With a cap of 2, a and b fill the service. Answering a leaves one open session, so c fits in
  // as the second and b must still unlock.
  auto a = small->Challenge();
  auto b = small->Challenge();
  EXPECT_FALSE(small->Unlock("/home", answer(a.first, "s3cret pässword"), a.second));
  auto c = small->Challenge();
  EXPECT_FALSE(small->Unlock("/home", answer(b.first, "s3cret pässword"), b.second));
  EXPECT_FALSE(small->Unlock("/home", answer(c.first, "s3cret pässword"), c.second));
}
