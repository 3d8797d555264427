// The texts of the stream protocol. Plain ASCII without a length prefix or
// terminator; each is sent with one write.
#pragma once

#include <string>
#include <string_view>

namespace burrowd::message {

inline constexpr std::string_view ClientPrefix = "client_message";
inline constexpr std::string_view ServerPrefix = "server_message";

// "client_message id=<clientID>", the first thing sent on a stream.
std::string Hello(std::string_view clientID);

extern const std::string Ping;       // "server_message ping"
extern const std::string PingReply;  // "client_message ping ok"
extern const std::string Shutdown;   // "server_message shutdown"
extern const std::string Forbidden;  // "server_message forbidden"
extern const std::string Connected;  // "server_message connected"

}  // namespace burrowd::message
