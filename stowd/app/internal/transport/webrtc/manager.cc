/*
 * Accepts WebRTC offers, keeps the resulting peer connections within limits and serves one data
 * channel on each. AcceptOffer reserves a place, negotiates and registers the peer; the stack's
 * callbacks then admit a channel, which is answered in place for "health" or given to a worker
 * thread for "files". Whatever ends a peer goes through closePeer, which only unregisters it and
 * queues its connection. The manager's own thread does the actual closing, enforces the deadlines
 * and joins workers. At shutdown that thread closes the peers first, so that their workers end and
 * can be joined, and lets go of the stack last.
 */
#include "stowd/app/internal/transport/webrtc/manager.h"

#include <nlohmann/json.hpp>
#include <sys/resource.h>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/duration.h"
#include "stowd/app/internal/transport/webrtc/file_session.h"

#ifndef STOWD_WEBRTC_STUN_SERVERS
#define STOWD_WEBRTC_STUN_SERVERS ""
#endif

namespace stowd::webrtc {

const common::Error ErrWebRTCManagerClosed = common::Error::New("webrtc manager closed");
const common::Error ErrInvalidWebRTCOffer = common::Error::New("invalid webrtc offer");
const common::Error ErrTooManyWebRTCPeers = common::Error::New("too many webrtc peers");
const common::Error ErrWebRTCNegotiationTimeout = common::Error::New("webrtc negotiation timed out");

namespace {

constexpr size_t kMaxHealthMessage = 4096;
constexpr std::string_view kPong = R"({"type":"pong"})";

// Splits at commas, trims spaces and tabs and drops blank items: "a, ,b" gives "a" and "b".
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

// Deadlines are kept as raw clock ticks so that an atomic integer can hold them; loop turns them
// back into a time point.
int64_t ticksAfter(common::Duration d) { return (common::Clock::now() + d).time_since_epoch().count(); }

// The offer's size and media sections within the limits, counted before
// the stack parses it.
common::Error checkOffer(std::string_view sdp) {
  if (sdp.size() > kMaxOfferSize)
    return common::Error::Wrap("offer of more than " + std::to_string(kMaxOfferSize) + " bytes: %w",
                               ErrInvalidWebRTCOffer);
  size_t sections = 0;
  for (size_t line = 0; line < sdp.size();) {
    // The count rises only on lines that begin with "m=", since the second test runs only after
    // the first holds. Lines are cut at "\n", which serves CRLF text as well.
    if (sdp.substr(line, 2) == "m=" && ++sections > kMaxMediaSections)
      return common::Error::Wrap("offer with more than " + std::to_string(kMaxMediaSections) + " media sections: %w",
                                 ErrInvalidWebRTCOffer);
    size_t end = sdp.find('\n', line);
    if (end == std::string_view::npos) break;
    line = end + 1;
  }
  return {};
}

// Descriptors the process may still open; SIZE_MAX when it cannot tell.
size_t freeDescriptors() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  std::error_code ec;
  size_t open = 0;
  // The listing includes the descriptor opened for reading it, so the result comes out one too low
  // rather than too high.
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) ++open;
  if (ec) return SIZE_MAX;
  // The comparison keeps the subtraction from wrapping when more descriptors are open than the
  // limit now allows.
  return open >= limit.rlim_cur ? 0 : size_t(limit.rlim_cur - open);
}

common::Result<common::Duration> durationFromEnv(const char* name, const char* value) {
  auto d = common::ParseDuration(value);
  if (!d || *d <= common::Duration(0))
    return common::Fail(common::Error::New("invalid value " + common::Quote(value) + " for " + name +
                                           ": want a positive duration such as 3s"));
  return *d;
}

// Blocks until one of the signals has fired or the time is up.
void waitAny(std::initializer_list<const common::Context*> signals, common::Duration limit) {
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
  cv.wait_for(lk, limit, [&] { return fired; });
}

}  // namespace

common::Result<Options> OptionsFromEnv() {
  Options o;
  o.stunServers = splitList(STOWD_WEBRTC_STUN_SERVERS);
  // A variable that is set replaces the built-in list completely, even when it holds no server.
  if (const char* v = std::getenv("STOWD_WEBRTC_STUN")) o.stunServers = splitList(v);
  if (const char* v = std::getenv("STOWD_WEBRTC_LOOPBACK")) {
    std::string s(v);
    if (s == "1") {
      o.loopback = true;
    } else if (!s.empty() && s != "0") {
      return common::Fail(
          common::Error::New("invalid value " + common::Quote(s) + " for STOWD_WEBRTC_LOOPBACK: want 1 or 0"));
    }
  }
  if (const char* v = std::getenv("STOWD_WEBRTC_IDLE")) {
    auto d = durationFromEnv("STOWD_WEBRTC_IDLE", v);
    if (!d) return common::Fail(d.error());
    o.idleTimeout = *d;
  }
  if (const char* v = std::getenv("STOWD_WEBRTC_CONNECT")) {
    auto d = durationFromEnv("STOWD_WEBRTC_CONNECT", v);
    if (!d) return common::Fail(d.error());
    o.connectTimeout = *d;
  }
  if (const char* v = std::getenv("STOWD_WEBRTC_MAX_PEERS")) {
    std::string_view text(v);
    size_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // "12x" leaves text unread, "-1" does not parse as an unsigned number, and 0 would refuse
    // every offer, so all three are errors.
    if (ec != std::errc() || end != text.data() + text.size() || n == 0)
      return common::Fail(common::Error::New("invalid value " + common::Quote(v) +
                                             " for STOWD_WEBRTC_MAX_PEERS: want a positive number"));
    o.maxPeers = n;
  }
  return o;
}

namespace {

using Action = std::function<void()>;

class ManagerImpl final : public Manager {
 public:
  ManagerImpl(const common::Context& stop, FileServices services, Options options, std::shared_ptr<Stack> stack);
  ~ManagerImpl() override;
  ManagerImpl(const ManagerImpl&) = delete;
  ManagerImpl& operator=(const ManagerImpl&) = delete;

  common::Result<SessionDescription> AcceptOffer(const common::Context& r, const SessionDescription& offer) override;
  common::Error Close() override;

 private:
  // A peer connection from its offer until closePeer or Close.
  struct PeerEntry {
    std::shared_ptr<PeerConnection> conn;
    common::CancelFunc cancel;  // fires the peer's signal
    // Steady-clock ticks by which a connection answered must be up.
    int64_t connectDeadline = INT64_MAX;
    // Once set, the connect deadline no longer counts and only the idle deadline can expire the
    // peer.
    bool connected = false;
    // Steady-clock ticks at which the served channel idles out; none before
    // a channel is admitted (one per connection).
    std::shared_ptr<std::atomic<int64_t>> idleDeadline{};
  };

  void markConnected(PeerConnection* conn);
  static bool validChannel(const DataChannel& channel);
  // The idle deadline of a channel just admitted on conn; none when conn
  // has a channel already or is gone.
  std::shared_ptr<std::atomic<int64_t>> admit(PeerConnection* conn);
  void serveChannel(const common::Context& peerCtx, PeerConnection* conn,
                    std::shared_ptr<std::atomic<int64_t>> idleDeadline, std::shared_ptr<DataChannel> channel);
  void handleHealth(const common::Context& ctx, std::shared_ptr<DataChannel> channel, Action touch, Action close);
  void handleFiles(const common::Context& ctx, std::shared_ptr<DataChannel> channel, Action touch, Action close);
  void closePeer(PeerConnection* conn);
  // Runs fn on a worker thread that Close waits for; false when none could
  // be started.
  bool spawn(std::function<void()> fn);
  // The manager's own thread: closes connections, ends those past their
  // deadlines, joins finished workers, and closes everything once asked to.
  void loop();
  common::Error closeAll();

  const common::Context ctx;
  const FileServices services;
  const Options options;

  // Guards everything below; never held while a connection closes, a
  // callback runs or the stack is called.
  std::mutex mu;
  std::condition_variable cv;  // wakes the manager's thread and Close
  bool closed = false;         // no new peer or worker from here on
  std::map<PeerConnection*, PeerEntry> peers;
  size_t starting = 0;           // admitted offers whose connection is being made
  std::shared_ptr<Stack> stack;  // released by Close
  // Connections already removed from peers, waiting for the manager's thread to close them.
  std::vector<std::shared_ptr<PeerConnection>> toClose;
  std::map<uint64_t, std::thread> workers;
  // Ids of workers whose function has returned, for the manager's thread to join.
  std::vector<uint64_t> finished;
  uint64_t nextWorker = 0;
  bool closeAsked = false;
  bool closeDone = false;
  common::Error closeErr;

  std::thread thread;
  std::once_flag joined;
  common::CallbackHandle onStop;
};

ManagerImpl::ManagerImpl(const common::Context& stop, FileServices services, Options options,
                         std::shared_ptr<Stack> stack)
    : ctx(stop), services(std::move(services)), options(std::move(options)), stack(std::move(stack)) {
  // Started in the body, when every member that loop uses has been initialised.
  thread = std::thread([this] { loop(); });
  onStop = ctx.OnDone([this] {
    std::lock_guard lk(mu);
    // Only a flag is set here, so firing the stop signal does not wait for connections to close.
    closeAsked = true;
    cv.notify_all();
  });
}

ManagerImpl::~ManagerImpl() {
  // The stop callback refers to this object, so it is withdrawn before the members go away.
  onStop.Reset();
  (void)Close();
}

// Works in stages: cheap checks, a reserved place, the connection made without mu, registration,
// negotiation, then a wait for the gathered candidates. Each stage that follows an unlocked step
// tests again whether the manager or the peer has been closed meanwhile.
common::Result<SessionDescription> ManagerImpl::AcceptOffer(const common::Context& r, const SessionDescription& offer) {
  if (r.Done()) return common::Fail(r.Err());
  if (offer.type != "offer") return common::Fail(ErrInvalidWebRTCOffer);
  if (auto err = checkOffer(offer.sdp)) return common::Fail(err);
  // Refused before the stack makes anything.
  if (freeDescriptors() < kDescriptorReserve) return common::Fail(ErrTooManyWebRTCPeers);
  std::shared_ptr<Stack> s;
  {
    std::lock_guard lk(mu);
    if (closed) return common::Fail(ErrWebRTCManagerClosed);
    // Connections still being made count too. With a limit of 8, seven peers and one starting, the
    // next offer is refused; without starting, simultaneous offers could all pass.
    if (peers.size() + starting >= options.maxPeers) return common::Fail(ErrTooManyWebRTCPeers);
    ++starting;
    // This copy keeps the stack alive during the call below, even if Close releases the manager's
    // own reference meanwhile.
    s = stack;
  }
  auto created = s->NewPeerConnection(options.stunServers);
  s = nullptr;
  auto [peerCtx, cancel] = common::WithCancel(ctx);
  PeerConnection* key = nullptr;
  {
    std::lock_guard lk(mu);
    // The reservation ends under the same lock that registers the peer, so no other offer sees the
    // place as free in between.
    --starting;
    if (created && !closed && !ctx.Done()) {
      key = created->get();
      peers[key] = PeerEntry{.conn = *created, .cancel = cancel};
    }
  }
  if (!created) {
    cancel();
    return common::Fail(created.error());
  }
  std::shared_ptr<PeerConnection> conn = std::move(*created);
  // No key means the manager closed while the connection was being made. It was never registered,
  // so nobody else would close it.
  if (!key) {
    cancel();
    (void)conn->Close();
    return common::Fail(ErrWebRTCManagerClosed);
  }

  // Without an answer the connection goes again.
  bool answered = false;
  struct closeUnlessAnswered {
    ManagerImpl* m;
    PeerConnection* key;
    const bool& answered;
    // Runs on each early return below. The inner lock_guard has been released by then, which
    // matters because closePeer takes mu itself.
    ~closeUnlessAnswered() {
      if (!answered) m->closePeer(key);
    }
  } guard{this, key, answered};

  // The callbacks are set before negotiation begins, so no event is missed. They capture the bare
  // pointer as a map key and not the shared one, which would make the connection keep itself
  // alive.
  conn->OnConnectionState([this, key](PeerState state) {
    if (state == PeerState::Connected) markConnected(key);
    if (state == PeerState::Failed || state == PeerState::Closed) closePeer(key);
  });
  conn->OnDataChannel([this, key, peerCtx](std::shared_ptr<DataChannel> channel) {
    // A channel with wrong properties, or a second one, is closed alone; the peer and its first
    // channel stay.
    auto idleDeadline = validChannel(*channel) ? admit(key) : nullptr;
    if (idleDeadline) {
      serveChannel(peerCtx, key, std::move(idleDeadline), std::move(channel));
    } else {
      channel->Close();
    }
  });

  if (auto err = conn->SetRemoteDescription(offer)) return common::Fail(err);
  auto answer = conn->CreateAnswer();
  if (!answer) return common::Fail(answer.error());
  // Taken before SetLocalDescription, which is what starts the gathering.
  common::Context gathered = conn->GatheringComplete();
  if (auto err = conn->SetLocalDescription(*answer)) return common::Fail(err);

  waitAny({&peerCtx, &r, &gathered}, options.negotiationTimeout);
  // Several signals may have fired together: a closed peer is reported first, then the caller's
  // own end, and a timeout only if neither applies.
  if (peerCtx.Done()) return common::Fail(ErrWebRTCManagerClosed);
  if (r.Done()) return common::Fail(r.Err());
  if (!gathered.Done()) return common::Fail(ErrWebRTCNegotiationTimeout);
  {
    std::lock_guard lk(mu);
    auto it = peers.find(key);
    if (closed || peerCtx.Done() || it == peers.end()) return common::Fail(ErrWebRTCManagerClosed);
    if (r.Done()) return common::Fail(r.Err());
    answered = true;
    // The connection may already be up by now. If not, its time to connect starts with the answer;
    // until here only the negotiation timeout bounded it.
    if (!it->second.connected) {
      it->second.connectDeadline = ticksAfter(options.connectTimeout);
      cv.notify_all();  // an earlier deadline for the manager's thread
    }
  }
  // Read outside mu: the stack's thread may be waiting for mu in a callback.
  auto local = conn->LocalDescription();
  // answered is already true, so the guard no longer closes the peer and this must do it.
  if (!local) closePeer(key);
  return local;
}

void ManagerImpl::markConnected(PeerConnection* conn) {
  std::lock_guard lk(mu);
  // The peer may have been closed before this callback got mu; then there is nothing to mark.
  if (auto it = peers.find(conn); it != peers.end()) it->second.connected = true;
}

bool ManagerImpl::validChannel(const DataChannel& channel) {
  std::string label = channel.Label();
  // Having neither a retransmit nor a lifetime limit makes the channel reliable. The file protocol
  // needs that and the ordering, since its binary frames carry no position.
  return (label == "files" || label == "health") && channel.Ordered() && !channel.MaxRetransmits() &&
         !channel.MaxPacketLifeTime();
}

std::shared_ptr<std::atomic<int64_t>> ManagerImpl::admit(PeerConnection* conn) {
  std::lock_guard lk(mu);
  auto it = peers.find(conn);
  // An existing idle deadline marks the connection's channel as taken. It is never cleared, so a
  // closed channel cannot be replaced on the same connection.
  if (it == peers.end() || it->second.idleDeadline) return nullptr;
  it->second.idleDeadline = std::make_shared<std::atomic<int64_t>>(ticksAfter(options.idleTimeout));
  cv.notify_all();  // an earlier deadline for the manager's thread
  return it->second.idleDeadline;
}

void ManagerImpl::serveChannel(const common::Context& peerCtx, PeerConnection* conn,
                               std::shared_ptr<std::atomic<int64_t>> idleDeadline,
                               std::shared_ptr<DataChannel> channel) {
  // The idle timer lives in the peer's entry: closePeer stops it.
  Action touch = [idleDeadline, idle = options.idleTimeout] {
    // Moves the deadline without mu and without waking the manager's thread. With a limit of 30 s,
    // a touch at 10 s sets 40 s; the thread still wakes at 30 s, finds the later value and sleeps
    // again. Relaxed order is enough, as no other data depends on the number.
    idleDeadline->store(ticksAfter(idle), std::memory_order_relaxed);
  };
  Action close = [this, conn] { closePeer(conn); };
  if (channel->Label() == "files") {
    handleFiles(peerCtx, std::move(channel), std::move(touch), std::move(close));
  } else {
    handleHealth(peerCtx, std::move(channel), std::move(touch), std::move(close));
  }
}

// Answers within the channel's callback, without a worker. Any message that is not a well-formed
// ping closes the whole peer, as does a failed pong.
void ManagerImpl::handleHealth(const common::Context& ctx, std::shared_ptr<DataChannel> channel, Action touch,
                               Action close) {
  channel->OnClose([close] { close(); });
  // The handlers hold the channel; they are released when the connection closes.
  channel->OnMessage([ctx, ch = channel, touch, close](bool text, std::string_view data) {
    if (ctx.Done()) return;
    bool ping = false;
    if (text && !data.empty() && data.size() <= kMaxHealthMessage) {
      // Parsed without exceptions, so broken JSON is simply no ping and nothing is thrown into the
      // stack's thread.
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

void ManagerImpl::handleFiles(const common::Context& peerCtx, std::shared_ptr<DataChannel> channel, Action touch,
                              Action close) {
  // The session gets its own signal beneath the peer's: it ends with the peer, and can also be
  // ended alone before the peer is closed.
  auto [ctx, cancel] = common::WithCancel(peerCtx);
  // Copying services copies pointers, so all sessions see the same set of claimed upload ids.
  auto s = std::make_shared<fileSession>(services, ctx, cancel, channel, std::move(touch));
  // The handlers hold the session; they are released when the connection closes.
  channel->OnClose([s] { s->cancel(); });
  channel->OnMessage([s](bool text, std::string_view data) {
    // The callback only fires the signal; the worker wakes, leaves run and closes the peer from
    // its own thread.
    if (!s->enqueue(text, data)) s->cancel();
  });
  bool started = spawn([s, close] {
    s->run();
    s->cancel();
    close();
  });
  // Without a worker nobody would empty the queue or close the peer, so both steps are done here.
  if (!started) {
    s->cancel();
    close();
  }
}

// Several paths can end the same peer: a state change, a deadline, a finished worker. The first
// one removes the entry and the later ones find nothing. The place is free for a new offer as soon
// as the entry is gone, before the connection has closed.
void ManagerImpl::closePeer(PeerConnection* conn) {
  common::CancelFunc cancel;
  {
    std::lock_guard lk(mu);
    auto it = peers.find(conn);
    if (it == peers.end()) return;
    cancel = std::move(it->second.cancel);
    // Closed on the manager's thread: this one may be the stack's own.
    toClose.push_back(std::move(it->second.conn));
    peers.erase(it);
    cv.notify_all();
  }
  // Called after mu is released, because firing the signal can run callbacks.
  cancel();
}

bool ManagerImpl::spawn(std::function<void()> fn) {
  std::lock_guard lk(mu);
  if (closed) return false;
  uint64_t id = nextWorker++;
  try {
    // The thread is created while mu is held, so even a very short worker cannot report its id
    // before the map holds its thread.
    workers[id] = std::thread([this, id, fn = std::move(fn)]() mutable {
      fn();
      // Drops the captured session before the worker is reported as finished.
      fn = nullptr;
      std::lock_guard lk(mu);
      finished.push_back(id);
      cv.notify_all();
    });
  } catch (const std::system_error&) {
    // No entry may stay behind without a running thread, since joining an empty one throws.
    workers.erase(id);
    return false;
  }
  return true;
}

// Holds mu except around slow or re-entrant work. Each branch that released it starts the pass
// again, because anything may have changed meanwhile; the thread sleeps only after a pass that
// found nothing to do.
void ManagerImpl::loop() {
  std::unique_lock lk(mu);
  for (;;) {
    if (closeAsked) {
      lk.unlock();
      common::Error err = closeAll();
      lk.lock();
      closeErr = err;
      closeDone = true;
      cv.notify_all();
      return;
    }
    if (!toClose.empty()) {
      auto batch = std::exchange(toClose, {});
      lk.unlock();
      // Closed without mu, since closing may call back into the state handler, which takes it.
      for (auto& c : batch) (void)c->Close();
      batch.clear();
      lk.lock();
      continue;
    }
    if (!finished.empty()) {
      std::vector<std::thread> done;
      for (uint64_t id : finished) {
        if (auto it = workers.find(id); it != workers.end()) {
          done.push_back(std::move(it->second));
          workers.erase(it);
        }
      }
      finished.clear();
      lk.unlock();
      // A reported worker has only to release mu and return, so the join is short, but it must not
      // happen with mu held.
      for (auto& t : done) t.join();
      lk.lock();
      continue;
    }
    int64_t now = common::Clock::now().time_since_epoch().count();
    int64_t next = INT64_MAX;
    std::vector<PeerConnection*> expired;
    for (const auto& [conn, p] : peers) {
      // The earlier deadline counts: connect at 500 and idle at 300 give 300. A peer still
      // negotiating without a channel has neither and cannot expire here.
      int64_t d = p.connected ? INT64_MAX : p.connectDeadline;
      if (p.idleDeadline) d = std::min(d, p.idleDeadline->load(std::memory_order_relaxed));
      if (d <= now) {
        expired.push_back(conn);
      } else {
        next = std::min(next, d);
      }
    }
    if (!expired.empty()) {
      lk.unlock();
      // The pointers serve only as map keys and are not followed, so a peer that vanished after
      // the unlock does no harm.
      for (auto* c : expired) closePeer(c);
      lk.lock();
      continue;
    }
    // With no deadline at all the thread sleeps until notified; the largest tick value could
    // overflow inside wait_until.
    if (next == INT64_MAX) {
      cv.wait(lk);
    } else {
      cv.wait_until(lk, common::Clock::time_point(common::Clock::duration(next)));
    }
  }
}

common::Error ManagerImpl::closeAll() {
  std::map<PeerConnection*, PeerEntry> taken;
  std::vector<std::shared_ptr<PeerConnection>> queued;
  {
    std::lock_guard lk(mu);
    // Set under the same lock that empties the maps, so no offer or worker can be added behind
    // this step.
    closed = true;
    taken.swap(peers);
    queued.swap(toClose);
  }
  std::vector<common::Error> errs;
  for (auto& [conn, p] : taken) {
    // The signal fires before the connection closes, so sessions waiting for messages or buffer
    // space begin to end at once.
    p.cancel();
    if (auto err = p.conn->Close()) errs.push_back(err);
  }
  taken.clear();
  for (auto& c : queued) (void)c->Close();
  queued.clear();

  // No worker starts once closed is set; the sessions end with their peers.
  std::map<uint64_t, std::thread> running;
  std::shared_ptr<Stack> s;
  {
    std::lock_guard lk(mu);
    running.swap(workers);
    finished.clear();
    s.swap(stack);
  }
  // Joined without mu, which each worker needs to report its end. A worker that still calls
  // closePeer finds no entry and returns.
  for (auto& [id, t] : running) t.join();
  return common::Error::Join(errs);
}

// May be called repeatedly and from several threads: each caller waits for the same shutdown and
// gets the same error. It must not be called from a worker or the manager's thread, because the
// shutdown it waits for would then be waiting for the caller.
common::Error ManagerImpl::Close() {
  {
    std::unique_lock lk(mu);
    closeAsked = true;
    cv.notify_all();
    cv.wait(lk, [this] { return closeDone; });
  }
  // A thread can be joined only once, so simultaneous callers share this one join.
  std::call_once(joined, [this] { thread.join(); });
  return closeErr;
}

}  // namespace

common::Result<std::shared_ptr<Manager>> NewManager(const common::Context& stop,
                                                    std::shared_ptr<const file::DownloadService> downloadService,
                                                    std::shared_ptr<const file::UploadService> uploadService,
                                                    std::shared_ptr<thumbnail::Service> thumbnails,
                                                    Options options) {
  // Made first, because without a stack there is nothing to manage and no thread should start.
  auto stack = NewStack(StackOptions{.loopback = options.loopback});
  if (!stack) return common::Fail(stack.error());
  FileServices services{
      .downloadService = std::move(downloadService),
      .uploadService = std::move(uploadService),
      .thumbnails = std::move(thumbnails),
      .uploads = std::make_shared<common::ConcurrentSet>(),
  };
  return std::make_shared<ManagerImpl>(stop, std::move(services), std::move(options), std::move(*stack));
}

}  // namespace stowd::webrtc
