#include "stowd/app/internal/transport/web/p2p.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "stowd/app/internal/errs/errs.h"
#include "stowd/app/internal/transport/web/reply.h"

namespace stowd::web {

namespace {

// Far above any offer a client makes (about 1 to 4 kB with its candidates),
// far below the server's body limit: checked before the JSON is parsed.
constexpr size_t kMaxOfferBody = 65536;

// {"type","sdp"} with one of the four types in any letter case; an absent
// key stays empty.
std::optional<webrtc::SessionDescription> decodeSessionDescription(const std::string& body) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  webrtc::SessionDescription d;
  if (auto it = j.find("type"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    d.type = it->get<std::string>();
    std::transform(d.type.begin(), d.type.end(), d.type.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    if (d.type != "offer" && d.type != "pranswer" && d.type != "answer" && d.type != "rollback") return std::nullopt;
  }
  if (auto it = j.find("sdp"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    d.sdp = it->get<std::string>();
  }
  return d;
}

}  // namespace

void webRTCHandler::Offer(common::http::Exchange& ex) const {
  if (ex.bodyTooLarge || ex.req.body().size() > kMaxOfferBody) {
    writeError(ex.res, errs::ErrBadRequest);
    return;
  }
  auto offer = decodeSessionDescription(ex.req.body());
  if (!offer) {
    writeError(ex.res, errs::ErrBadRequest);
    return;
  }
  auto answer = manager->AcceptOffer(ex.ctx, *offer);
  if (!answer) {
    const auto& err = answer.error();
    if (common::Is(err, webrtc::ErrWebRTCManagerClosed) || common::Is(err, webrtc::ErrTooManyWebRTCPeers) ||
        common::Is(err, webrtc::ErrWebRTCNegotiationTimeout)) {
      common::http::WriteText(ex.res, 503, "service unavailable\n");
    } else if (common::Is(err, common::ErrCanceled) || common::Is(err, common::ErrDeadlineExceeded)) {
      // The client has gone: nothing to answer.
    } else {
      writeError(ex.res, errs::ErrBadRequest);
    }
    return;
  }
  writeOrderedJSON(ex.res, 200, nlohmann::ordered_json{{"type", "answer"}, {"sdp", answer->sdp}});
}

void initWebRTCHandler(common::http::Router& router, std::shared_ptr<webrtc::WebRTCManager> manager) {
  auto h = std::make_shared<webRTCHandler>(webRTCHandler{std::move(manager)});
  router.Handle("POST /webrtc/offer", [h](common::http::Exchange& ex) { h->Offer(ex); });
}

}  // namespace stowd::web
