// The WebRTC manager: answers offers, admits one data channel per peer
// connection ("files" for a file session, "health" for keep-alive probes),
// closes idle or failed connections, and closes everything when the server
// stops.
//
// Everything a remote client can make it hold is bounded: an offer is
// checked before the stack sees it (its size, its media sections), peers
// (and so file sessions, one per peer at most) are capped and refused while
// free descriptors run low, a negotiation has a time limit, and a peer that
// has not connected within a deadline of its answer is closed.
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
#include "stowd/app/internal/thumbnail/service.h"
#include "stowd/app/internal/transport/webrtc/stack.h"

namespace stowd::webrtc {

extern const common::Error ErrWebRTCManagerClosed;  // "webrtc manager closed"
extern const common::Error ErrInvalidWebRTCOffer;   // "invalid webrtc offer"
// The peer cap is reached, or free descriptors run low.
extern const common::Error ErrTooManyWebRTCPeers;        // "too many webrtc peers"
extern const common::Error ErrWebRTCNegotiationTimeout;  // "webrtc negotiation timed out"

// An offer's SDP beyond these is refused with ErrInvalidWebRTCOffer. A
// client needs one media section, for its data channels.
inline constexpr size_t kMaxOfferSize = 32768;
inline constexpr size_t kMaxMediaSections = 4;
// An offer is refused with ErrTooManyWebRTCPeers while fewer descriptors
// than this are free: they are kept for the HTTP side.
inline constexpr size_t kDescriptorReserve = 256;

struct Options {
  std::vector<std::string> stunServers{};  // the one ICE server entry; none when empty
  bool loopback = false;                   // also gather host candidates on loopback
  common::Duration idleTimeout = std::chrono::seconds(120);
  // Peers at once, negotiating, connecting or serving a channel.
  size_t maxPeers = 32;
  // From the answer until the connection is up.
  common::Duration connectTimeout = std::chrono::seconds(30);
  // From the offer until the answer, past the STUN servers' own time-out.
  common::Duration negotiationTimeout = std::chrono::seconds(45);
};

// The build's STUN servers and the defaults above. STOWD_WEBRTC_MAX_PEERS
// changes the peer cap; for development and tests, STOWD_WEBRTC_STUN
// (comma-separated URLs; set but empty: none), STOWD_WEBRTC_LOOPBACK=1,
// STOWD_WEBRTC_IDLE and STOWD_WEBRTC_CONNECT (durations such as "3s")
// change the rest. An error names a variable whose value cannot be used.
common::Result<Options> OptionsFromEnv();

// What the offer handler needs of the manager.
class WebRTCManager {
 public:
  virtual ~WebRTCManager() = default;

  // The answer to a remote offer, returned once candidate gathering has
  // ended. r is the request's signal: when it fires first, its error is
  // returned and the connection closed. ErrInvalidWebRTCOffer for any other
  // type than "offer" or an offer past the limits above;
  // ErrTooManyWebRTCPeers at the cap; ErrWebRTCNegotiationTimeout when
  // gathering outlasts its limit; ErrWebRTCManagerClosed once the manager is
  // closed or closing; the stack's own error when it refuses the offer.
  virtual common::Result<SessionDescription> AcceptOffer(const common::Context& r, const SessionDescription& offer) = 0;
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
                                                    std::shared_ptr<thumbnail::Service> thumbnails,
                                                    Options options);

}  // namespace stowd::webrtc
