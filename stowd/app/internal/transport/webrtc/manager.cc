#include "stowd/app/internal/transport/webrtc/manager.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <sstream>

#include "common/duration.h"

#ifndef STOWD_WEBRTC_STUN_SERVERS
#define STOWD_WEBRTC_STUN_SERVERS ""
#endif

namespace stowd::webrtc {

const common::Error ErrWebRTCManagerClosed = common::Error::New("webrtc manager closed");
const common::Error ErrInvalidWebRTCOffer = common::Error::New("invalid webrtc offer");

namespace {

constexpr size_t kMaxHealthMessage = 4096;
constexpr std::string_view kPong = R"({"type":"pong"})";

std::vector<std::string> splitList(std::string_view text) {
  std::vector<std::string> out;
  std::stringstream in{std::string(text)};
  for (std::string item; std::getline(in, item, ',');) {
    auto b = item.find_first_not_of(" \t");
    auto e = item.find_last_not_of(" \t");
    if (b != std::string::npos) out.push_back(item.substr(b, e - b + 1));
  }
  return out;
}

int64_t ticksAfter(common::Duration d) { return (common::Clock::now() + d).time_since_epoch().count(); }

// Blocks until one of the signals has fired.
void waitAny(std::initializer_list<const common::Context*> signals) {
  std::mutex m;
  std::condition_variable cv;
  bool fired = false;
  std::vector<common::CallbackHandle> handles;
  for (const auto* s : signals) {
    handles.push_back(s->OnDone([&] {
      std::lock_guard lk(m);
      fired = true;
      cv.notify_all();
    }));
  }
  std::unique_lock lk(m);
  cv.wait(lk, [&] { return fired; });
}

}  // namespace

common::Result<Options> OptionsFromEnv() {
  Options o;
  o.stunServers = splitList(STOWD_WEBRTC_STUN_SERVERS);
  if (const char* v = std::getenv("STOWD_WEBRTC_STUN")) o.stunServers = splitList(v);
  if (const char* v = std::getenv("STOWD_WEBRTC_LOOPBACK")) {
    std::string s(v);
    if (s == "1") {
      o.loopback = true;
    } else if (!s.empty() && s != "0") {
      return common::Fail(common::Error::New("invalid value " + common::Quote(s) +
                                             " for STOWD_WEBRTC_LOOPBACK: want 1 or 0"));
    }
  }
  if (const char* v = std::getenv("STOWD_WEBRTC_IDLE")) {
    auto d = common::ParseDuration(v);
    if (!d || *d <= common::Duration(0))
      return common::Fail(common::Error::New("invalid value " + common::Quote(v) +
                                             " for STOWD_WEBRTC_IDLE: want a positive duration such as 3s"));
    o.idleTimeout = *d;
  }
  return o;
}

Manager::Manager(const common::Context& stop, std::shared_ptr<const file::DownloadService> downloadService,
                 std::shared_ptr<const file::UploadService> uploadService, Options options,
                 std::shared_ptr<Stack> stack)
    : ctx(stop),
      downloadService(std::move(downloadService)),
      uploadService(std::move(uploadService)),
      options_(std::move(options)),
      stack_(std::move(stack)) {
  thread_ = std::thread([this] { loop(); });
  onStop_ = ctx.OnDone([this] {
    std::lock_guard lk(loopMu_);
    stopSeen_ = true;
    loopCv_.notify_all();
  });
}

Manager::~Manager() {
  onStop_.Reset();
  (void)Close();
}

common::Result<std::shared_ptr<Manager>> NewManager(const common::Context& stop,
                                                    std::shared_ptr<const file::DownloadService> downloadService,
                                                    std::shared_ptr<const file::UploadService> uploadService,
                                                    Options options) {
  auto stack = NewStack(StackOptions{.loopback = options.loopback});
  if (!stack) return common::Fail(stack.error());
  return std::make_shared<Manager>(stop, std::move(downloadService), std::move(uploadService), std::move(options),
                                   std::move(*stack));
}

common::Result<SessionDescription> Manager::AcceptOffer(const common::Context& r, const SessionDescription& offer) {
  if (r.Done()) return common::Fail(r.Err());
  if (offer.type != "offer") return common::Fail(ErrInvalidWebRTCOffer);

  std::shared_ptr<Stack> stack;
  {
    std::lock_guard lk(mu);
    stack = stack_;
  }
  if (!stack) return common::Fail(ErrWebRTCManagerClosed);
  auto created = stack->NewPeerConnection(options_.stunServers);
  if (!created) return common::Fail(created.error());
  std::shared_ptr<PeerConnection> conn = std::move(*created);
  PeerConnection* key = conn.get();

  auto [peerCtx, cancel] = common::WithCancel(ctx);
  {
    std::unique_lock lk(mu);
    if (closed || ctx.Done()) {
      lk.unlock();
      cancel();
      (void)conn->Close();
      return common::Fail(ErrWebRTCManagerClosed);
    }
    peers[key] = peer{conn, cancel};
  }

  // Without an answer the connection goes again.
  bool answered = false;
  struct closeUnlessAnswered {
    Manager* m;
    PeerConnection* key;
    const bool& answered;
    ~closeUnlessAnswered() {
      if (!answered) m->closePeer(key);
    }
  } guard{this, key, answered};

  conn->OnConnectionState([this, key](PeerState state) {
    if (state == PeerState::Failed || state == PeerState::Closed) closePeer(key);
  });
  struct admission {
    std::mutex mu;
    bool accepted = false;
  };
  auto adm = std::make_shared<admission>();
  conn->OnDataChannel([this, key, peerCtx, adm](std::shared_ptr<DataChannel> channel) {
    bool admit = false;
    {
      std::lock_guard lk(adm->mu);
      if (!adm->accepted && validChannel(*channel)) {
        adm->accepted = true;
        admit = true;
      }
    }
    if (admit) {
      serveChannel(peerCtx, key, std::move(channel));
    } else {
      channel->Close();
    }
  });

  if (auto err = conn->SetRemoteDescription(offer)) return common::Fail(err);
  auto answer = conn->CreateAnswer();
  if (!answer) return common::Fail(answer.error());
  common::Context gathered = conn->GatheringComplete();
  if (auto err = conn->SetLocalDescription(*answer)) return common::Fail(err);

  waitAny({&peerCtx, &r, &gathered});
  if (peerCtx.Done()) return common::Fail(ErrWebRTCManagerClosed);
  if (r.Done()) return common::Fail(r.Err());
  {
    std::lock_guard lk(mu);
    if (closed || peerCtx.Done()) return common::Fail(ErrWebRTCManagerClosed);
    if (r.Done()) return common::Fail(r.Err());
    answered = true;
  }
  // Read outside mu: the stack's thread may be waiting for mu in a callback.
  auto local = conn->LocalDescription();
  if (!local) closePeer(key);
  return local;
}

bool Manager::validChannel(const DataChannel& channel) {
  std::string label = channel.Label();
  return (label == "files" || label == "health") && channel.Ordered() && !channel.MaxRetransmits() &&
         !channel.MaxPacketLifeTime();
}

void Manager::serveChannel(const common::Context& peerCtx, PeerConnection* conn,
                           std::shared_ptr<DataChannel> channel) {
  common::Duration idle = options_.idleTimeout;
  auto deadline = std::make_shared<std::atomic<int64_t>>(ticksAfter(idle));
  uint64_t id = 0;
  {
    std::lock_guard lk(loopMu_);
    id = nextID_++;
    timers_[id] = idleTimer{conn, deadline};
    loopCv_.notify_all();
  }
  // The peer's signal fires only through closePeer and Close, which stop
  // the connection's timers themselves.
  Action stop = [this, id] {
    std::lock_guard lk(loopMu_);
    timers_.erase(id);
  };
  Action touch = [deadline, idle] { deadline->store(ticksAfter(idle), std::memory_order_relaxed); };
  Action close = [this, stop, conn] {
    stop();
    closePeer(conn);
  };
  if (channel->Label() == "files") {
    handleFiles(peerCtx, std::move(channel), std::move(touch), std::move(close));
  } else {
    handleHealth(peerCtx, std::move(channel), std::move(touch), std::move(close));
  }
}

void Manager::handleHealth(const common::Context& ctx, std::shared_ptr<DataChannel> channel, Action touch,
                           Action close) {
  channel->OnClose([close] { close(); });
  // The handlers hold the channel; they are released when the connection closes.
  channel->OnMessage([ctx, ch = channel, touch, close](bool text, std::string_view data) {
    if (ctx.Done()) return;
    bool ping = false;
    if (text && !data.empty() && data.size() <= kMaxHealthMessage) {
      auto j = nlohmann::json::parse(data, nullptr, false);
      ping = j.is_object() && j.contains("type") && j["type"].is_string() && j["type"] == "ping";
    }
    if (!ping) {
      close();
      return;
    }
    touch();
    if (!ch->SendText(kPong)) {
      close();
      return;
    }
    touch();
  });
}

void Manager::closePeer(PeerConnection* conn) {
  peer p;
  {
    std::lock_guard lk(mu);
    auto it = peers.find(conn);
    if (it == peers.end()) return;
    p = std::move(it->second);
    peers.erase(it);
    // Queued under mu, so that Close finds it if it has begun meanwhile.
    std::lock_guard lk2(loopMu_);
    toClose_.push_back(p.conn);
    loopCv_.notify_all();
  }
  p.cancel();
  stopIdleTimers(conn);
}

void Manager::stopIdleTimers(PeerConnection* conn) {
  std::lock_guard lk(loopMu_);
  std::erase_if(timers_, [conn](const auto& t) { return t.second.conn == conn; });
}

bool Manager::spawn(std::function<void()> fn) {
  std::lock_guard lk(loopMu_);
  if (quit_) return false;
  uint64_t id = nextID_++;
  try {
    workers_[id] = std::thread([this, id, fn = std::move(fn)]() mutable {
      fn();
      fn = nullptr;
      std::lock_guard lk(loopMu_);
      finished_.push_back(id);
      loopCv_.notify_all();
    });
  } catch (const std::system_error&) {
    workers_.erase(id);
    return false;
  }
  return true;
}

void Manager::loop() {
  std::unique_lock lk(loopMu_);
  while (!quit_) {
    if (stopSeen_) {
      stopSeen_ = false;
      lk.unlock();
      (void)Close();
      lk.lock();
      continue;
    }
    if (!toClose_.empty()) {
      auto batch = std::move(toClose_);
      toClose_.clear();
      lk.unlock();
      for (auto& c : batch) (void)c->Close();
      batch.clear();
      lk.lock();
      continue;
    }
    if (!finished_.empty()) {
      std::vector<std::thread> done;
      for (uint64_t id : finished_) {
        if (auto it = workers_.find(id); it != workers_.end()) {
          done.push_back(std::move(it->second));
          workers_.erase(it);
        }
      }
      finished_.clear();
      lk.unlock();
      for (auto& t : done) t.join();
      lk.lock();
      continue;
    }
    int64_t now = common::Clock::now().time_since_epoch().count();
    int64_t next = INT64_MAX;
    std::vector<PeerConnection*> expired;
    for (const auto& [id, t] : timers_) {
      int64_t d = t.deadline->load(std::memory_order_relaxed);
      if (d <= now) {
        expired.push_back(t.conn);
      } else {
        next = std::min(next, d);
      }
    }
    if (!expired.empty()) {
      lk.unlock();
      for (auto* c : expired) closePeer(c);
      lk.lock();
      // A connection closed already leaves its timer behind.
      for (auto* c : expired) std::erase_if(timers_, [c](const auto& t) { return t.second.conn == c; });
      continue;
    }
    if (next == INT64_MAX) {
      loopCv_.wait(lk);
    } else {
      loopCv_.wait_until(lk, common::Clock::time_point(common::Clock::duration(next)));
    }
  }
}

common::Error Manager::closeAll() {
  std::map<PeerConnection*, peer> taken;
  {
    std::lock_guard lk(mu);
    closed = true;
    taken.swap(peers);
  }
  std::vector<common::Error> errs;
  for (auto& [conn, p] : taken) {
    p.cancel();
    stopIdleTimers(conn);
    if (auto err = p.conn->Close()) errs.push_back(err);
  }
  taken.clear();

  std::vector<std::shared_ptr<PeerConnection>> queued;
  std::map<uint64_t, std::thread> workers;
  {
    std::lock_guard lk(loopMu_);
    queued.swap(toClose_);
  }
  for (auto& c : queued) (void)c->Close();
  queued.clear();
  {
    std::lock_guard lk(loopMu_);
    quit_ = true;  // no new workers from here on
    workers.swap(workers_);
    finished_.clear();
    timers_.clear();
    loopCv_.notify_all();
  }
  for (auto& [id, t] : workers) t.join();

  std::shared_ptr<Stack> stack;
  {
    std::lock_guard lk(mu);
    stack.swap(stack_);
  }
  return common::Error::Join(errs);
}

common::Error Manager::Close() {
  common::Error err;
  {
    std::lock_guard lk(closeMu_);
    if (!closeDone_) {
      err = closeAll();
      closeDone_ = true;
    }
  }
  if (thread_.get_id() != std::this_thread::get_id()) {
    std::lock_guard lk(joinMu_);
    if (thread_.joinable()) thread_.join();
  }
  return err;
}

}  // namespace stowd::webrtc
