// Reply helpers every handler uses: the reply rule for errors, JSON replies
// and the base64 header readers.
#pragma once

#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/http_server.h"

namespace stowd::web {

// Status by the first matching error kind; any other error: 500 with
// "X-Logic-Error: 1". No body, no content type.
void writeError(common::http::Response& res, const common::Error& err);
// writeError, then body as a plain-text body.
void writeBodyError(common::http::Response& res, std::string body, const common::Error& err);
// Status, "Content-Type: application/json", the value as JSON plus "\n";
// <, > and & inside strings written as \u003c, \u003e, \u0026.
void writeJSON(common::http::Response& res, unsigned status, const nlohmann::json& value);
// writeJSON keeping the keys in the order they were inserted.
void writeOrderedJSON(common::http::Response& res, unsigned status, const nlohmann::ordered_json& value);

// s without leading and trailing ASCII white space.
std::string_view trimSpace(std::string_view s);

// Header decoded from standard base64; nullopt when absent, empty or invalid.
std::optional<std::string> decodeBase64Header(const common::http::Exchange& ex, std::string_view name);
// X-Initialization-Vector: base64 of exactly 16 bytes.
std::optional<std::array<unsigned char, 16>> extractIV(const common::http::Exchange& ex);

}  // namespace stowd::web
