// "POST /webrtc/offer": a remote SDP offer in, the answer out, once the
// answer holds every gathered candidate.
#pragma once

#include <memory>

#include "common/http_server.h"
#include "stowd/app/internal/transport/webrtc/manager.h"

namespace stowd::web {

struct webRTCHandler {
  std::shared_ptr<webrtc::WebRTCManager> manager;

  // 200 with {"type":"answer","sdp":...}; 400 for a body that is no session
  // description (or longer than 64 KiB) or an offer the manager refuses;
  // 503 "service unavailable" once the manager is closed, at its peer cap or
  // when the answer takes too long; nothing when the client has gone.
  void Offer(common::http::Exchange& ex) const;
};

void initWebRTCHandler(common::http::Router& router, std::shared_ptr<webrtc::WebRTCManager> manager);

}  // namespace stowd::web
