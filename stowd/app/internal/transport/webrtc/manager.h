// The WebRTC manager: answers offers, admits one data channel per peer
// connection ("files" for a file session, "health" for keep-alive probes),
// closes idle or failed connections, and closes everything when the server
// stops.
//
// The stack's callbacks only record and queue; connections are closed on the
// manager's own thread, and every file session runs on a worker thread of
// its own. Close returns after every connection has been closed and every
// one of those threads has ended.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/sync.h"
#include "stowd/app/internal/file/download_service.h"
#include "stowd/app/internal/file/upload_service.h"
#include "stowd/app/internal/transport/webrtc/stack.h"

namespace stowd::webrtc {

extern const common::Error ErrWebRTCManagerClosed;  // "webrtc manager closed"
extern const common::Error ErrInvalidWebRTCOffer;   // "invalid webrtc offer"

struct Options {
  std::vector<std::string> stunServers;  // the one ICE server entry; none when empty
  bool loopback = false;                 // also gather host candidates on loopback
  common::Duration idleTimeout = std::chrono::seconds(120);
};

// The build's STUN servers and the defaults above, changed for development
// and tests by STOWD_WEBRTC_STUN (comma-separated URLs; set but empty: none),
// STOWD_WEBRTC_LOOPBACK=1 and STOWD_WEBRTC_IDLE (a duration such as "3s").
// An error names a variable whose value cannot be used.
common::Result<Options> OptionsFromEnv();

// What the offer handler needs of the manager.
class WebRTCManager {
 public:
  virtual ~WebRTCManager() = default;
  virtual common::Result<SessionDescription> AcceptOffer(const common::Context& r,
                                                         const SessionDescription& offer) = 0;
};

class fileSession;

class Manager final : public WebRTCManager {
 public:
  // Use NewManager.
  Manager(const common::Context& stop, std::shared_ptr<const file::DownloadService> downloadService,
          std::shared_ptr<const file::UploadService> uploadService, Options options, std::shared_ptr<Stack> stack);
  ~Manager() override;  // Close
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The answer to a remote offer, returned once candidate gathering has
  // ended. r is the request's signal: when it fires first, its error is
  // returned and the connection closed. ErrInvalidWebRTCOffer for any other
  // type than "offer"; ErrWebRTCManagerClosed once the manager is closed or
  // closing; the stack's own error when it refuses the offer.
  common::Result<SessionDescription> AcceptOffer(const common::Context& r, const SessionDescription& offer) override;

  // Closes every connection and waits for the manager's threads; the close
  // errors joined. Runs by itself when the stop signal fires; a later call
  // only waits for that one to finish.
  common::Error Close();

 private:
  friend class fileSession;
  using Action = std::function<void()>;

  struct peer {
    std::shared_ptr<PeerConnection> conn;
    common::CancelFunc cancel;
  };
  struct idleTimer {
    PeerConnection* conn;
    std::shared_ptr<std::atomic<int64_t>> deadline;  // steady clock ticks
  };

  static bool validChannel(const DataChannel& channel);
  void serveChannel(const common::Context& peerCtx, PeerConnection* conn, std::shared_ptr<DataChannel> channel);
  void handleHealth(const common::Context& ctx, std::shared_ptr<DataChannel> channel, Action touch, Action close);
  void handleFiles(const common::Context& ctx, std::shared_ptr<DataChannel> channel, Action touch, Action close);
  void closePeer(PeerConnection* conn);
  void stopIdleTimers(PeerConnection* conn);
  // Runs fn on a worker thread that Close waits for; false when none could
  // be started.
  bool spawn(std::function<void()> fn);
  // The manager's own thread: closes queued connections, fires idle timers,
  // joins finished workers and runs Close once the stop signal fires.
  void loop();
  common::Error closeAll();

  common::Context ctx;
  std::shared_ptr<const file::DownloadService> downloadService;
  std::shared_ptr<const file::UploadService> uploadService;
  std::mutex mu;
  bool closed = false;
  std::map<PeerConnection*, peer> peers;
  common::ConcurrentSet uploads;  // upload ids claimed by file sessions

  Options options_;
  std::shared_ptr<Stack> stack_;  // guarded by mu; released by Close

  // Guarded by loopMu_.
  std::mutex loopMu_;
  std::condition_variable loopCv_;
  std::vector<std::shared_ptr<PeerConnection>> toClose_;
  std::map<uint64_t, idleTimer> timers_;
  std::map<uint64_t, std::thread> workers_;
  std::vector<uint64_t> finished_;
  uint64_t nextID_ = 0;
  bool stopSeen_ = false;
  bool quit_ = false;

  std::mutex closeMu_;  // one Close at a time; the second waits for the first
  std::mutex joinMu_;
  common::Error closeErr_;
  bool closeDone_ = false;
  std::thread thread_;
  common::CallbackHandle onStop_;
};

// The manager with its own WebRTC stack; Close runs on the manager's thread
// once stop fires.
common::Result<std::shared_ptr<Manager>> NewManager(const common::Context& stop,
                                                    std::shared_ptr<const file::DownloadService> downloadService,
                                                    std::shared_ptr<const file::UploadService> uploadService,
                                                    Options options);

}  // namespace stowd::webrtc
