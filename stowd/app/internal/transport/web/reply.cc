/*
 * Gives the handlers one way to write errors and JSON and to read base64 headers. Errors become
 * statuses through a single table, and both JSON writers share one template, so they differ only
 * in key order.
 */
#include "stowd/app/internal/transport/web/reply.h"

#include <cstring>

#include "common/base64.h"
#include "stowd/app/internal/errs/errs.h"

namespace stowd::web {

using common::http::Exchange;
using common::http::Response;

void writeError(Response& res, const common::Error& err) {
  struct Rule {
    const common::Error* kind;
    unsigned status;
  };
  // The order matters: an error that matches two kinds takes the earlier status. ErrInternal is
  // listed so that it gives 500 without the X-Logic-Error header, which marks errors of no listed
  // kind.
  static const Rule rules[] = {
      {&errs::ErrBadRequest, 400}, {&errs::ErrUnauthorized, 401}, {&errs::ErrForbidden, 403},
      {&errs::ErrNotFound, 404},   {&errs::ErrConflict, 409},     {&errs::ErrEntityTooLarge, 413},
      {&errs::ErrInternal, 500},
  };
  for (const auto& r : rules) {
    if (common::Is(err, *r.kind)) {
      res.result(r.status);
      return;
    }
  }
  res.set("X-Logic-Error", "1");
  res.result(500);
}

void writeBodyError(Response& res, std::string body, const common::Error& err) {
  writeError(res, err);
  res.body() = std::move(body);
}

namespace {

template <class Json>
void writeJSONText(Response& res, unsigned status, const Json& value) {
  // Bytes that are not valid UTF-8, which a file name can hold, become U+FFFD; the default handler
  // would throw.
  std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  out.reserve(text.size() + 1);
  for (char c : text) {
    // These characters can only occur inside strings in JSON text.
    if (c == '<')
      out += "\\u003c";
    else if (c == '>')
      out += "\\u003e";
    else if (c == '&')
      out += "\\u0026";
    else
      out += c;
  }
  out += '\n';
  res.set(boost::beast::http::field::content_type, "application/json");
  res.result(status);
  res.body() = std::move(out);
}

}  // namespace

void writeJSON(Response& res, unsigned status, const nlohmann::json& value) { writeJSONText(res, status, value); }

void writeOrderedJSON(Response& res, unsigned status, const nlohmann::ordered_json& value) {
  writeJSONText(res, status, value);
}

// Returns a view into s, so s must outlive it. For " ab " b is 1 and the last kept index is 2,
// giving a length of 2.
std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::optional<std::string> decodeBase64Header(const Exchange& ex, std::string_view name) {
  std::string v = ex.Header(name);
  if (v.empty()) return std::nullopt;
  return common::Base64Decode(v);
}

std::optional<std::array<unsigned char, 16>> extractIV(const Exchange& ex) {
  auto raw = decodeBase64Header(ex, "X-Initialization-Vector");
  // The exact size check keeps the copy below within both buffers.
  if (!raw || raw->size() != 16) return std::nullopt;
  std::array<unsigned char, 16> iv{};
  std::memcpy(iv.data(), raw->data(), 16);
  return iv;
}

}  // namespace stowd::web
