// The only file that includes the WebRTC library's headers. It is heavy to
// compile and changes rarely: keep everything else behind stack.h.
#include "stowd/app/internal/transport/webrtc/stack.h"

#include <api/create_peerconnection_factory.h>
#include <api/data_channel_interface.h>
#include <api/jsep.h>
#include <api/make_ref_counted.h>
#include <api/peer_connection_interface.h>
#include <api/set_local_description_observer_interface.h>
#include <api/set_remote_description_observer_interface.h>
#include <api/task_queue/default_task_queue_factory.h>
#include <api/transport/field_trial_based_config.h>
#include <rtc_base/logging.h>
#include <rtc_base/ssl_adapter.h>
#include <rtc_base/thread.h>

#include <future>
#include <mutex>

#if defined(__SANITIZE_THREAD__)
// The library is a prebuilt archive without ThreadSanitizer's
// instrumentation: what it hands from its network thread to the signaling
// thread (message buffers, weak references) is published through its own
// reference counts and sequence checks, which the sanitizer cannot see, so
// every received message looks like a race. Only those frames of the
// library are passed over; a race in our callbacks is still reported.
extern "C" const char* __tsan_default_suppressions() {
  // Each line is one suppression: the report type, then a pattern matched against the functions in
  // a report's stacks. The newline ends an entry, so a new one needs its own.
  return "race:rtc::CopyOnWriteBuffer::\n"
         "race:rtc::internal::WeakReferenceOwner::GetRef\n";
}
#endif

namespace stowd::webrtc {

namespace {

// The library's threads and factory, shared by every connection made from
// them so that they outlive all of those connections.
struct Core {
  std::unique_ptr<rtc::Thread> network, worker, signaling;
  rtc::scoped_refptr<::webrtc::PeerConnectionFactoryInterface> factory;

  // The factory goes first because its teardown still runs work on these threads. They then stop
  // from signaling down to network, since the upper ones make blocking calls into the lower ones.
  ~Core() {
    factory = nullptr;
    signaling->Stop();
    worker->Stop();
    network->Stop();
  }
};

common::Error fromRTC(std::string_view what, const ::webrtc::RTCError& err) {
  return common::Error::New(std::string(what) + ": " + err.message());
}

// A one-shot result from one of the library's asynchronous observers. An
// observer released without an answer reports that, so a waiter never hangs.
template <class T>
class Outcome {
 public:
  // Does nothing when an answer was already set, since Set keeps only the first result.
  ~Outcome() { Set(common::Fail(common::Error::New("the operation was abandoned"))); }
  void Set(common::Result<T> r) {
    // A promise throws when it is given a second value, so call_once lets the first result win and
    // drops later ones.
    std::call_once(once_, [&] { promise_.set_value(std::move(r)); });
  }
  // May be called once per outcome, as a promise hands out a single future. Take it before giving
  // up the observer: the future stays valid after the Outcome is gone.
  std::future<common::Result<T>> Future() { return promise_.get_future(); }

 private:
  std::once_flag once_;
  std::promise<common::Result<T>> promise_;
};

// Success carries a plain true because Result needs a value; a failure carries the library's
// message behind the name of the step.
class SetRemoteObserver : public ::webrtc::SetRemoteDescriptionObserverInterface {
 public:
  Outcome<bool> outcome;
  void OnSetRemoteDescriptionComplete(::webrtc::RTCError err) override {
    outcome.Set(err.ok() ? common::Result<bool>(true) : common::Fail(fromRTC("set remote description", err)));
  }
};

class SetLocalObserver : public ::webrtc::SetLocalDescriptionObserverInterface {
 public:
  Outcome<bool> outcome;
  void OnSetLocalDescriptionComplete(::webrtc::RTCError err) override {
    outcome.Set(err.ok() ? common::Result<bool>(true) : common::Fail(fromRTC("set local description", err)));
  }
};

class CreateAnswerObserver : public ::webrtc::CreateSessionDescriptionObserver {
 public:
  Outcome<SessionDescription> outcome;
  void OnSuccess(::webrtc::SessionDescriptionInterface* desc) override {
    // The library passes ownership of desc to this callback, so it is wrapped at once and freed on
    // return. Only its type and SDP text travel to the waiting thread.
    std::unique_ptr<::webrtc::SessionDescriptionInterface> owned(desc);
    SessionDescription out{::webrtc::SdpTypeToString(owned->GetType()), ""};
    owned->ToString(&out.sdp);
    outcome.Set(std::move(out));
  }
  void OnFailure(::webrtc::RTCError err) override { outcome.Set(common::Fail(fromRTC("create answer", err))); }
};

// Turns our type and SDP strings into the library's object. The type is checked first, because the
// SDP is parsed as a description of that type; either failure returns an error before the
// connection is touched.
common::Result<std::unique_ptr<::webrtc::SessionDescriptionInterface>> parse(const SessionDescription& d) {
  auto type = ::webrtc::SdpTypeFromString(d.type);
  if (!type) return common::Fail(common::Error::New("unknown session description type " + common::Quote(d.type)));
  ::webrtc::SdpParseError perr;
  auto desc = ::webrtc::CreateSessionDescription(*type, d.sdp, &perr);
  if (!desc) return common::Fail(common::Error::New("failed to parse the session description: " + perr.description));
  return desc;
}

// Blocks until the observer answers or is released. Never call it on the signaling thread: the
// observers are answered there, so the wait would never end.
template <class T>
common::Result<T> await(std::future<common::Result<T>> f) {
  return f.get();
}

// Wraps one library channel and forwards its callbacks to replaceable handlers. Callbacks copy the
// handler under mu_ and run it after unlocking, so a handler may itself call OnMessage or OnClose
// without deadlocking. A message that arrives while no handler is set is dropped, so set the
// handlers as soon as the channel is handed over.
class Channel final : public DataChannel, private ::webrtc::DataChannelObserver {
 public:
  explicit Channel(rtc::scoped_refptr<::webrtc::DataChannelInterface> dc) : dc_(std::move(dc)) {
    dc_->RegisterObserver(this);
  }
  ~Channel() override { Detach(); }

  std::string Label() const override { return dc_->label(); }
  bool Ordered() const override { return dc_->ordered(); }
  // Empty means the channel was negotiated without a retransmission limit, which is different from
  // a limit of 0.
  std::optional<int> MaxRetransmits() const override {
    auto v = dc_->maxRetransmitsOpt();
    return v ? std::optional<int>(*v) : std::nullopt;
  }
  std::optional<int> MaxPacketLifeTime() const override {
    auto v = dc_->maxPacketLifeTime();
    return v ? std::optional<int>(*v) : std::nullopt;
  }

  void OnMessage(MessageHandler handler) override {
    std::lock_guard lk(mu_);
    onMessage_ = std::move(handler);
  }
  void OnClose(std::function<void()> handler) override {
    std::lock_guard lk(mu_);
    onClose_ = std::move(handler);
  }

  bool SendText(std::string_view text) override { return send(text, false); }
  bool SendBinary(std::string_view bytes) override { return send(bytes, true); }
  uint64_t BufferedAmount() const override { return dc_->buffered_amount(); }
  void Close() override { dc_->Close(); }

  // Stops the callbacks and releases the handlers (and whatever they hold).
  void Detach() {
    {
      std::lock_guard lk(mu_);
      // Both Peer::Close and the destructor come here; whichever is second has nothing left to do.
      if (detached_) return;
      detached_ = true;
    }
    // Synchronous on the signaling thread: no callback of ours runs past it.
    dc_->UnregisterObserver();
    // The old handlers are moved into locals declared outside the locked block, so they are
    // destroyed after mu_ is released. What they captured may run destructors that call back into
    // this channel.
    MessageHandler m;
    std::function<void()> c;
    {
      std::lock_guard lk(mu_);
      m.swap(onMessage_);
      c.swap(onClose_);
    }
  }

 private:
  bool send(std::string_view data, bool binary) {
    // The buffer copies the bytes, so the caller's view need only stay valid until this returns.
    rtc::CopyOnWriteBuffer buf(data.data(), data.size());
    return dc_->Send(::webrtc::DataBuffer(buf, binary));
  }

  void OnStateChange() override {
    if (dc_->state() != ::webrtc::DataChannelInterface::kClosed) return;
    std::function<void()> h;
    {
      std::lock_guard lk(mu_);
      // Keeps the close handler to one run at most, even if the closed state is reported again.
      if (closeSeen_) return;
      closeSeen_ = true;
      h = onClose_;
    }
    if (h) h();
  }

  void OnMessage(const ::webrtc::DataBuffer& buffer) override {
    MessageHandler h;
    {
      std::lock_guard lk(mu_);
      h = onMessage_;
    }
    // The first argument is true for text. The view points into the library's buffer and is valid
    // only during the call, so a handler that keeps the data must copy it.
    if (h) h(!buffer.binary, std::string_view(buffer.data.data<char>(), buffer.data.size()));
  }

  rtc::scoped_refptr<::webrtc::DataChannelInterface> dc_;
  std::mutex mu_;
  MessageHandler onMessage_;
  std::function<void()> onClose_;
  bool closeSeen_ = false;
  bool detached_ = false;
};

// One peer connection, driven in the order the offer/answer exchange demands: Open,
// SetRemoteDescription with the offer, CreateAnswer, SetLocalDescription with that answer, a wait
// on GatheringComplete, then LocalDescription for the text to send back. The steps after Open use
// pc_ unchecked, so Open must have succeeded first.
class Peer final : public PeerConnection, private ::webrtc::PeerConnectionObserver {
 public:
  explicit Peer(std::shared_ptr<Core> core) : core_(std::move(core)) {
    std::tie(gathered_, gatheredFire_) = common::WithCancel(common::Context());
  }
  ~Peer() override {
    (void)Close();
    pc_ = nullptr;  // before the observer it points at goes
  }

  common::Error Open(const std::vector<std::string>& stunURLs) {
    ::webrtc::PeerConnectionInterface::RTCConfiguration cfg;
    cfg.sdp_semantics = ::webrtc::SdpSemantics::kUnifiedPlan;
    // Without a server entry only the machine's own host candidates are gathered.
    if (!stunURLs.empty()) {
      ::webrtc::PeerConnectionInterface::IceServer server;
      server.urls = stunURLs;
      cfg.servers.push_back(server);
    }
    // The library keeps this as a bare observer pointer and does not own it, so the Peer must
    // outlive pc_.
    auto pc = core_->factory->CreatePeerConnectionOrError(cfg, ::webrtc::PeerConnectionDependencies(this));
    if (!pc.ok()) return fromRTC("create peer connection", pc.error());
    pc_ = pc.MoveValue();
    return {};
  }

  void OnConnectionState(std::function<void(PeerState)> handler) override {
    std::lock_guard lk(mu_);
    onState_ = std::move(handler);
  }
  void OnDataChannel(std::function<void(std::shared_ptr<DataChannel>)> handler) override {
    std::lock_guard lk(mu_);
    onChannel_ = std::move(handler);
  }

  common::Error SetRemoteDescription(const SessionDescription& d) override {
    auto desc = parse(d);
    if (!desc) return desc.error();
    auto obs = rtc::make_ref_counted<SetRemoteObserver>();
    auto f = obs->outcome.Future();
    pc_->SetRemoteDescription(std::move(*desc), obs);
    // Drops our reference before waiting. If the library releases the observer unanswered, its
    // Outcome is then destroyed and reports the failure; holding on to obs here would make the
    // wait endless.
    obs = nullptr;
    auto r = await(std::move(f));
    return r ? common::Error() : r.error();
  }

  common::Result<SessionDescription> CreateAnswer() override {
    auto obs = rtc::make_ref_counted<CreateAnswerObserver>();
    auto f = obs->outcome.Future();
    // A raw pointer is enough, because the library takes a reference of its own before our one is
    // dropped below.
    pc_->CreateAnswer(obs.get(), ::webrtc::PeerConnectionInterface::RTCOfferAnswerOptions());
    obs = nullptr;
    return await(std::move(f));
  }

  common::Context GatheringComplete() const override { return gathered_; }

  // Applying the local description is what starts candidate gathering. This returns once the
  // description is applied, not once gathering has ended; GatheringComplete signals that.
  common::Error SetLocalDescription(const SessionDescription& d) override {
    auto desc = parse(d);
    if (!desc) return desc.error();
    auto obs = rtc::make_ref_counted<SetLocalObserver>();
    auto f = obs->outcome.Future();
    pc_->SetLocalDescription(std::move(*desc), obs);
    obs = nullptr;
    auto r = await(std::move(f));
    return r ? common::Error() : r.error();
  }

  common::Result<SessionDescription> LocalDescription() const override {
    SessionDescription out;
    // The description belongs to the connection and can change on the signaling thread, so it is
    // read and turned into text there. The call blocks until the lambda is done, which makes
    // capturing out by reference valid. The text includes the candidates gathered so far.
    bool present = core_->signaling->BlockingCall([&] {
      const auto* d = pc_->local_description();
      if (!d) return false;
      out.type = ::webrtc::SdpTypeToString(d->GetType());
      d->ToString(&out.sdp);
      return true;
    });
    if (!present) return common::Fail(common::Error::New("no local description"));
    return out;
  }

  common::Error Close() override {
    {
      std::lock_guard lk(mu_);
      if (closed_) return {};
      // Set before the connection is closed, so that OnDataChannel adds nothing to channels_ from
      // here on and the list taken below is final.
      closed_ = true;
    }
    // Called without mu_, since it waits for the signaling thread, where a callback may be waiting
    // for that same lock. pc_ is null when Open failed or never ran.
    if (pc_) pc_->Close();
    std::vector<std::weak_ptr<Channel>> channels;
    std::function<void(PeerState)> s;
    std::function<void(std::shared_ptr<DataChannel>)> c;
    {
      std::lock_guard lk(mu_);
      channels.swap(channels_);
      s.swap(onState_);
      c.swap(onChannel_);
    }
    // The list holds weak references, so channels already destroyed are skipped. One still held
    // elsewhere is detached, which frees its handlers even though the object lives on.
    for (auto& w : channels)
      if (auto ch = w.lock()) ch->Detach();
    return {};
  }

 private:
  void OnSignalingChange(::webrtc::PeerConnectionInterface::SignalingState) override {}
  // Candidates are not passed on one at a time: the answer is read whole through LocalDescription
  // after gathering.
  void OnIceCandidate(const ::webrtc::IceCandidateInterface*) override {}

  void OnIceGatheringChange(::webrtc::PeerConnectionInterface::IceGatheringState state) override {
    if (state == ::webrtc::PeerConnectionInterface::kIceGatheringComplete) gatheredFire_();
  }

  // Maps the library's state to ours by name, so kFailed becomes PeerState::Failed, and keeps the
  // library's enum out of stack.h. The handler runs on the library's thread, so it should return
  // quickly.
  void OnConnectionChange(::webrtc::PeerConnectionInterface::PeerConnectionState state) override {
    using S = ::webrtc::PeerConnectionInterface::PeerConnectionState;
    PeerState ours = PeerState::New;
    switch (state) {
      case S::kNew: ours = PeerState::New; break;
      case S::kConnecting: ours = PeerState::Connecting; break;
      case S::kConnected: ours = PeerState::Connected; break;
      case S::kDisconnected: ours = PeerState::Disconnected; break;
      case S::kFailed: ours = PeerState::Failed; break;
      case S::kClosed: ours = PeerState::Closed; break;
    }
    std::function<void(PeerState)> h;
    {
      std::lock_guard lk(mu_);
      h = onState_;
    }
    if (h) h(ours);
  }

  void OnDataChannel(rtc::scoped_refptr<::webrtc::DataChannelInterface> dc) override {
    auto ch = std::make_shared<Channel>(std::move(dc));
    std::function<void(std::shared_ptr<DataChannel>)> h;
    {
      std::lock_guard lk(mu_);
      // The new channel is destroyed on this return, after the lock is released, and its
      // destructor unregisters the observer.
      if (closed_) return;
      channels_.push_back(ch);
      h = onChannel_;
    }
    if (h) {
      // The handler receives the owning reference, as channels_ keeps only a weak one. If it does
      // not store the channel, the wrapper is destroyed when this callback returns.
      h(ch);
    } else {
      ch->Close();
    }
  }

  // Declared before pc_ so that it is destroyed after it: the connection needs the threads until
  // its end.
  std::shared_ptr<Core> core_;
  rtc::scoped_refptr<::webrtc::PeerConnectionInterface> pc_;
  common::Context gathered_;
  common::CancelFunc gatheredFire_;
  // Guards the members below it. pc_ is not covered: it is written only by Open and the
  // destructor, which must not overlap other calls.
  std::mutex mu_;
  bool closed_ = false;
  std::function<void(PeerState)> onState_;
  std::function<void(std::shared_ptr<DataChannel>)> onChannel_;
  std::vector<std::weak_ptr<Channel>> channels_;
};

class StackImpl final : public Stack {
 public:
  explicit StackImpl(std::shared_ptr<Core> core) : core_(std::move(core)) {}

  common::Result<std::shared_ptr<PeerConnection>> NewPeerConnection(const std::vector<std::string>& stunURLs) override {
    auto peer = std::make_shared<Peer>(core_);
    // On failure the half-built peer is dropped here; its Close copes with the missing connection.
    if (auto err = peer->Open(stunURLs)) return common::Fail(err);
    return peer;
  }

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace

common::Result<std::shared_ptr<Stack>> NewStack(const StackOptions& options) {
  static std::once_flag once;
  // Logging and SSL set-up are global to the process, so they run once however many stacks are
  // made.
  std::call_once(once, [] {
    rtc::LogMessage::LogToDebug(rtc::LS_NONE);
    rtc::InitializeSSL();
  });

  auto core = std::make_shared<Core>();
  // Only the network thread gets a socket server, because it does the socket I/O; the other two
  // just run queued work.
  core->network = rtc::Thread::CreateWithSocketServer();
  core->worker = rtc::Thread::Create();
  core->signaling = rtc::Thread::Create();
  core->network->SetName("webrtc-network", nullptr);
  core->worker->SetName("webrtc-worker", nullptr);
  core->signaling->SetName("webrtc-signaling", nullptr);
  if (!core->network->Start() || !core->worker->Start() || !core->signaling->Start())
    return common::Fail(common::Error::New("failed to start the webrtc threads"));

  ::webrtc::PeerConnectionFactoryDependencies deps;
  // The factory borrows these raw pointers, and Core keeps ownership of the threads. No audio or
  // video engine is supplied, as only data channels are used.
  deps.network_thread = core->network.get();
  deps.worker_thread = core->worker.get();
  deps.signaling_thread = core->signaling.get();
  deps.task_queue_factory = ::webrtc::CreateDefaultTaskQueueFactory();
  deps.trials = std::make_unique<::webrtc::FieldTrialBasedConfig>();
  core->factory = ::webrtc::CreateModularPeerConnectionFactory(std::move(deps));
  if (!core->factory) return common::Fail(common::Error::New("failed to create the webrtc factory"));
  if (options.loopback) {
    ::webrtc::PeerConnectionFactoryInterface::Options opts;
    // The mask lists the adapter types to skip and by default contains loopback; 0 skips none. It
    // must be set before a connection is made from this factory.
    opts.network_ignore_mask = 0;
    core->factory->SetOptions(opts);
  }
  return std::make_shared<StackImpl>(std::move(core));
}

}  // namespace stowd::webrtc
