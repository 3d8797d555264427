/*
 * Builds the protocol texts by joining a sender prefix and a message with one space.
 */
#include "burrowd/app/internal/message/message.h"

namespace burrowd::message {
namespace {

std::string server(std::string_view what) { return std::string(ServerPrefix) + " " + std::string(what); }

}  // namespace

std::string Hello(std::string_view clientID) { return std::string(ClientPrefix) + " id=" + std::string(clientID); }

// Built at static initialisation, so static initialisers in other files cannot rely on these
// strings being ready.
const std::string Ping = server("ping");
const std::string PingReply = std::string(ClientPrefix) + " ping ok";
const std::string Shutdown = server("shutdown");
const std::string Forbidden = server("forbidden");
const std::string Connected = server("connected");

}  // namespace burrowd::message
