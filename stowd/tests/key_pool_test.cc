#include "stowd/app/internal/cipher/key_pool.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "tests/support/reference_codec.h"

using namespace std::chrono_literals;
using stowd::cipher::KeyPool;
using stowd::file::models::DecryptParams;
using stowd::file::models::EncryptParams;

namespace {

const std::string kIV = "0123456789abcdef";

struct TaskTimes {
  long ticks;  // user + system CPU time, in clock ticks
  long nice;
};

// The refill threads of this process, by the name they give themselves.
std::vector<TaskTimes> refillThreads() {
  std::vector<TaskTimes> out;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string comm;
    std::getline(std::ifstream(task.path() / "comm"), comm);
    if (comm != "keypool") continue;
    std::string stat;
    std::getline(std::ifstream(task.path() / "stat"), stat);
    // Fields after the command's closing parenthesis, from field 3 (state) on.
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::vector<std::string> f{"", "", ""};
    for (std::string w; rest >> w;) f.push_back(w);
    out.push_back({std::stol(f[14]) + std::stol(f[15]), std::stol(f[19])});
  }
  return out;
}

// Waits for the refill thread however long it takes: on a busy machine a
// thread at the lowest priority may get no CPU for a long while. The test's
// own time limit ends a wait that never ends.
void waitUntil(const std::function<bool()>& done) {
  while (!done()) std::this_thread::sleep_for(5ms);
}

}  // namespace

TEST(KeyPool, EveryChunkGetsASaltOfItsOwn) {
  // Only salts are looked at here, so keys are cheap; the pool is refilled
  // while four threads take from it.
  auto [stop, cancel] = common::WithCancel(common::Context());
  auto pool = std::make_shared<KeyPool>(std::vector<std::string>{"pw"}, stop, KeyPool::Options{4, 1});
  waitUntil([&] { return pool->Ready("pw") == 4; });
  stowd::cipher::Service c(pool);
  std::mutex mu;
  std::set<std::string> salts;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2500; ++i) {
        auto enc = c.Encrypt(EncryptParams{kIV, "chunk", "pw"});
        ASSERT_TRUE(enc);
        std::lock_guard lk(mu);
        salts.insert(enc->substr(0, 16));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(salts.size(), 10000u);
  cancel();
}

TEST(KeyPool, ChunksMadeWithPooledKeysDecryptIndependently) {
  auto [stop, cancel] = common::WithCancel(common::Context());
  const std::vector<std::string> passwords{"correct horse", "battery staple"};
  // Full-strength keys: the thread runs at a normal priority so that the
  // pool fills while other work keeps the cores busy.
  auto pool = std::make_shared<KeyPool>(passwords, stop, KeyPool::Options{.perPassword = 2, .niceness = 0});
  waitUntil([&] { return pool->Ready(passwords[0]) == 2 && pool->Ready(passwords[1]) == 2; });
  stowd::cipher::Service c(pool);
  for (const auto& pw : passwords) {
    SCOPED_TRACE(pw);
    // Two pooled pairs, then whatever is there: refilled or derived in place.
    std::vector<std::string> plain, gzipped, chunks;
    for (int i = 0; i < 4; ++i) plain.push_back("chunk " + std::to_string(i) + std::string(size_t(1000 * i), 'a'));
    auto encoded = testing_support::RunReferenceCodec("encode", {.password = "", .iv = kIV}, plain);
    ASSERT_TRUE(encoded);
    gzipped = *encoded;
    for (const auto& gz : gzipped) {
      auto enc = c.Encrypt(EncryptParams{kIV, gz, pw});
      ASSERT_TRUE(enc);
      chunks.push_back(*enc);
    }
    auto decoded = testing_support::RunReferenceCodec("decode", {.password = pw, .iv = kIV}, chunks);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, plain);
  }
  cancel();
}

TEST(KeyPool, EmptyPoolDerivesInPlace) {
  auto [stop, cancel] = common::WithCancel(common::Context());
  cancel();  // stopped before it could fill
  auto pool = std::make_shared<KeyPool>(std::vector<std::string>{"pw"}, stop);
  EXPECT_TRUE(refillThreads().empty());
  stowd::cipher::Service c(pool);
  // "other" has no pool at all.
  for (std::string pw : {"pw", "other"}) {
    EXPECT_EQ(pool->Ready(pw), 0u);
    auto enc = c.Encrypt(EncryptParams{kIV, "plain bytes", pw});
    ASSERT_TRUE(enc);
    auto dec = c.Decrypt(DecryptParams{kIV, *enc, pw});
    ASSERT_TRUE(dec) << dec.error().Message();
    EXPECT_EQ(*dec, "plain bytes");
  }
}

TEST(KeyPool, NoThreadWithoutAPassword) {
  KeyPool pool({"", ""}, common::Context());
  EXPECT_TRUE(refillThreads().empty());
  EXPECT_EQ(pool.Ready(""), 0u);
}

TEST(KeyPool, RefillsWhatWasTakenThenSleepsUntilStop) {
  auto [stop, cancel] = common::WithCancel(common::Context());
  // Cheap keys: the thread keeps its lowest priority and needs little CPU.
  KeyPool pool({"pw"}, stop, KeyPool::Options{.perPassword = 3, .iterations = 1});
  waitUntil([&] { return pool.Ready("pw") == 3; });
  ASSERT_TRUE(pool.Take("pw"));
  ASSERT_TRUE(pool.Take("pw"));
  waitUntil([&] { return pool.Ready("pw") == 3; });

  // Full: the thread waits without using the CPU, at the lowest priority.
  auto before = refillThreads();
  ASSERT_EQ(before.size(), 1u);
  EXPECT_EQ(before[0].nice, 19);
  std::this_thread::sleep_for(500ms);
  auto after = refillThreads();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_LE(after[0].ticks - before[0].ticks, 1);  // one tick of rounding
  EXPECT_EQ(pool.Ready("pw"), 3u);

  cancel();
  waitUntil([] { return refillThreads().empty(); });
  // Stopped: what is taken is no longer replaced, but taking still works.
  ASSERT_TRUE(pool.Take("pw"));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(pool.Ready("pw"), 2u);
}
