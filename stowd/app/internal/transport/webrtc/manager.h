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

#include <memory>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/duration.h"
#include "common/error.h"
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

  // The answer to a remote offer, returned once candidate gathering has
  // ended. r is the request's signal: when it fires first, its error is
  // returned and the connection closed. ErrInvalidWebRTCOffer for any other
  // type than "offer"; ErrWebRTCManagerClosed once the manager is closed or
  // closing; the stack's own error when it refuses the offer.
  virtual common::Result<SessionDescription> AcceptOffer(const common::Context& r,
                                                         const SessionDescription& offer) = 0;
};

class Manager : public WebRTCManager {
 public:
  // Closes every connection and waits for the manager's threads; the close
  // errors joined. Runs by itself when the stop signal fires; a later call
  // only waits for that one to finish. Destroying the manager closes it.
  virtual common::Error Close() = 0;
};

// The manager with its own WebRTC stack; it closes by itself once stop
// fires. The services serve the file sessions (none: tests of the channels
// alone).
common::Result<std::shared_ptr<Manager>> NewManager(const common::Context& stop,
                                                    std::shared_ptr<const file::DownloadService> downloadService,
                                                    std::shared_ptr<const file::UploadService> uploadService,
                                                    Options options);

}  // namespace stowd::webrtc
