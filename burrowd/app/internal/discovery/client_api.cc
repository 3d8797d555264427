/*
 * Turns the discovery operations into HTTP requests and their answers into results or errors. Most
 * operations go through call, which adds the identity headers, sends the request through the retry
 * client and compares the status; Register builds its own request because it has no epoch yet.
 * Both ways of creating a connection end in create, which also decodes the JSON answer. Transport
 * failures, unexpected statuses and undecodable answers each get their own error prefix.
 */
#include "burrowd/app/internal/discovery/client_api.h"

#include <nlohmann/json.hpp>

namespace burrowd::discovery {

using common::Context;
using common::Error;
using common::Result;
namespace {

Error doRequestErr(const Error& cause) { return Error::Wrap("failed to do request: %w", cause); }
Error unexpectedStatusCodeErr(long status) { return Error::New("unexected status code: " + std::to_string(status)); }
Error unmarshalResponseErr(const Error& cause) { return Error::Wrap("failed to unmarshal response: %w", cause); }
Error parseEpochErr(const Error& cause) { return Error::Wrap("failed to parse epoch: %w", cause); }

// Strictly decimal digits, no sign, within 64 bits.
Result<uint64_t> parseEpoch(const std::string& text) {
  // The digit loop would accept an empty text as 0, so a missing epoch header has to be caught
  // here.
  if (text.empty()) return common::Fail(Error::New("strconv.ParseUint: parsing \"\": invalid syntax"));
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9')
      return common::Fail(Error::New("strconv.ParseUint: parsing " + common::Quote(text) + ": invalid syntax"));
    uint64_t d = uint64_t(c - '0');
    // Tests for overflow before multiplying, since unsigned arithmetic would wrap silently. With v
    // = 1844674407370955161, a next digit of 5 gives the limit 1844674407370955161 and is accepted
    // as the largest 64-bit value; a 6 lowers the limit to 1844674407370955160 and is refused.
    if (v > (UINT64_MAX - d) / 10)
      return common::Fail(Error::New("strconv.ParseUint: parsing " + common::Quote(text) + ": value out of range"));
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

ClientAPI::ClientAPI(std::string tunnelDiscoveryAddr, std::shared_ptr<const RetryClient> http)
    : tunnelDiscoveryAddr_(std::move(tunnelDiscoveryAddr)), http_(std::move(http)) {}

Result<common::HttpResponse> ClientAPI::call(const Context& stop, const char* method, const std::string& path,
                                             const models::BurrowdIdentity& id, std::string body, bool retryable,
                                             long want) const {
  common::HttpRequest req;
  req.method = method;
  req.url = requestAddr() + path;
  req.headers = {{"X-Burrowd-Epoch", std::to_string(id.Epoch)}, {"X-Burrowd-ID", id.ClientID}};
  // Must look at body before the move below empties it; requests without a body carry no content
  // type.
  if (!body.empty()) req.headers.emplace_back("Content-Type", "application/json");
  req.body = std::move(body);
  auto res = http_->Do(stop, req, retryable);
  if (!res) return common::Fail(doRequestErr(res.error()));
  if (want != 0 && res->status != want) return common::Fail(unexpectedStatusCodeErr(res->status));
  return res;
}

// Sent once, without retries. The status is not looked at: an answer counts as a registration if
// its epoch header parses, so a 500 with epoch 42 succeeds, and a 201 without the header fails
// with a parse error.
Result<models::TunnelEntityRegisterResult> ClientAPI::Register(const Context& stop, const std::string& clientID) {
  common::HttpRequest req;
  req.method = "POST";
  req.url = requestAddr();
  req.headers = {{"X-Burrowd-ID", clientID}};
  auto res = http_->Do(stop, req, false);
  if (!res) return common::Fail(doRequestErr(res.error()));
  auto epoch = parseEpoch(res->Header("X-Burrowd-Epoch"));
  if (!epoch) return common::Fail(parseEpochErr(epoch.error()));
  return models::TunnelEntityRegisterResult{*epoch};
}

Error ClientAPI::Heartbeat(const Context& stop, const models::BurrowdIdentity& id) {
  auto res = call(stop, "POST", "/heartbeat", id, "", true, 201);
  return res ? Error() : res.error();
}

Result<models::BurrowdConnection> ClientAPI::create(const Context& stop, const models::BurrowdIdentity& id,
                                                    std::string body) const {
  // Not retryable: after a transport failure the server may already have acted on the request, and
  // a repeat would ask for a second connection.
  auto res = call(stop, "POST", "/connection", id, std::move(body), false, 201);
  if (!res) return common::Fail(res.error());
  // The body is already in memory, so reading it cannot fail here.
  auto doc = nlohmann::json::parse(res->body, nullptr, false);
  if (doc.is_discarded()) return common::Fail(unmarshalResponseErr(Error::New("invalid JSON")));
  if (!doc.is_object()) return common::Fail(unmarshalResponseErr(Error::New("JSON body is not an object")));
  models::BurrowdConnection conn;
  // Unknown keys are ignored, and an absent or null field stays an empty string. Thus
  // {"server_addr":"a:1"} succeeds with an empty ServerName, while a number in either field fails
  // the call.
  for (auto [key, field] : {std::pair{"server_addr", &conn.ServerAddr}, std::pair{"server_name", &conn.ServerName}}) {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) continue;
    if (!it->is_string())
      return common::Fail(unmarshalResponseErr(Error::New(std::string("field ") + key + " is not a string")));
    *field = it->get<std::string>();
  }
  return conn;
}

Result<models::BurrowdConnection> ClientAPI::CreateConnection(const Context& stop, const models::BurrowdIdentity& id) {
  return create(stop, id, "");
}

Result<models::BurrowdConnection> ClientAPI::CreateConnectionSkipServer(const Context& stop,
                                                                        const models::BurrowdIdentity& id,
                                                                        const std::string& skipAddr) {
  // The JSON library does the quoting, so skipAddr may hold characters that need escaping.
  return create(stop, id, nlohmann::json{{"skip_server_address", skipAddr}}.dump());
}

Error ClientAPI::UpdateConnection(const Context& stop, const models::UpdateBurrowdConnection& update) {
  auto res = call(stop, "PATCH", "/connection", update.Identity, nlohmann::json{{"is_active", update.IsActive}}.dump(),
                  true, 204);
  return res ? Error() : res.error();
}

Error ClientAPI::DeleteConnection(const Context& stop, const models::BurrowdIdentity& id) {
  auto res = call(stop, "DELETE", "/connection", id, "", true, 204);
  return res ? Error() : res.error();
}

Error ClientAPI::DeleteClient(const Context& stop, const models::BurrowdIdentity& id) {
  auto res = call(stop, "DELETE", "", id, "", true, 204);
  return res ? Error() : res.error();
}

Error ClientAPI::CheckConnectionExistence(const Context& stop, const models::BurrowdIdentity& id) {
  auto res = call(stop, "GET", "/connection/exist", id, "", true, 204);
  return res ? Error() : res.error();
}

Result<bool> ClientAPI::ConnectionRequestExists(const Context& stop, const models::BurrowdIdentity& id) {
  // Passes 0 so that call lets every status through, since two of them are valid answers here: 200
  // means a request is waiting, 204 means none is. Anything else becomes an error, not false.
  auto res = call(stop, "GET", "/actions/connection-request", id, "", true, 0);
  if (!res) return common::Fail(res.error());
  if (res->status == 200) return true;
  if (res->status == 204) return false;
  return common::Fail(unexpectedStatusCodeErr(res->status));
}

}  // namespace burrowd::discovery
