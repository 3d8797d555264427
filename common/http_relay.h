// Relaying one HTTP message from a connection to another without holding its
// body: Beast parses the head and then each piece of the body into a fixed
// buffer, and a serializer writes them out with the framing the message had
// (Content-Length or chunked). Works on any synchronous stream.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/system/error_code.hpp>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace common::http {

// What a request's Transfer-Encoding fields (joined by ", ") ask for: 0 when
// the body can be read (no coding, or "chunked" alone); 400 when the body's
// end cannot be told (the last coding is not "chunked"); 501 for a coding
// this side does not decode. A message whose framing is not understood must
// never be taken for one without a body: its body would be read as the next
// request.
int TransferCodingStatus(std::string_view value);

// TransferCodingStatus of a message head; 0 when it has no such field.
template <class Fields>
int TransferCodingStatusOf(const Fields& fields) {
  auto [first, last] = fields.equal_range(boost::beast::http::field::transfer_encoding);
  if (first == last) return 0;
  std::string joined;
  for (auto it = first; it != last; ++it) {
    if (!joined.empty()) joined += ", ";
    joined += it->value();
  }
  return TransferCodingStatus(joined);
}

// True when no field name or value of the message holds CR, LF or NUL, which
// would let a value end the head early or add fields of its own.
template <class Fields>
bool FieldsAreSafe(const Fields& fields) {
  auto clean = [](std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) == s.npos; };
  for (const auto& f : fields) {
    if (!clean(f.name_string()) || !clean(f.value())) return false;
  }
  return true;
}

// Writes what the serializer has ready (the head only, or up to the end of
// the body piece it holds). Beast's own write makes one write per piece of
// the head; the pieces gathered into one list make one system call (and one
// TLS record) of a small message. bufs is scratch space kept by the caller.
template <class Stream, class Serializer>
boost::system::error_code WriteSerialized(Stream& stream, Serializer& sr, bool headOnly,
                                          std::vector<boost::asio::const_buffer>& bufs) {
  if (headOnly) sr.split(true);
  while (!(headOnly ? sr.is_header_done() : sr.is_done())) {
    boost::system::error_code ec;
    bufs.clear();
    sr.next(ec, [&](boost::system::error_code&, const auto& buffers) {
      for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it)
        bufs.emplace_back(*it);
    });
    if (ec) return ec;
    size_t n = boost::asio::write(stream, bufs, ec);
    if (ec) return ec;
    sr.consume(n);
  }
  return {};
}

// Copies the message whose head p has parsed, through buf (size bytes): the
// head first, then the body piece by piece. read(p) reads and parses some
// more of the body into the buffer; write(sr, headOnly) writes what the
// serializer has. onPiece, when set, is told the size of each body piece
// written.
template <bool isRequest, class Read, class Write>
boost::system::error_code Relay(boost::beast::http::parser<isRequest, boost::beast::http::buffer_body>& p, char* buf,
                                size_t size, Read&& read, Write&& write,
                                const std::function<void(size_t)>& onPiece = {}) {
  namespace http = boost::beast::http;
  http::serializer<isRequest, http::buffer_body> sr{p.get()};
  auto& body = p.get().body();
  if (p.is_done()) {
    body.data = nullptr;
    body.size = 0;
    body.more = false;
    return write(sr, true);
  }
  do {
    if (!p.is_done()) {
      body.data = buf;
      body.size = size;
      auto ec = read(p);
      if (ec == http::error::need_buffer) ec = {};
      if (ec) return ec;
      // An empty buffer would go out as a chunk of size zero, which ends a
      // chunked body early.
      const size_t n = size - body.size;
      body.data = n ? buf : nullptr;
      body.size = n;
      body.more = !p.is_done();
      if (n == 0 && body.more) continue;
    } else {
      body.data = nullptr;
      body.size = 0;
      body.more = false;
    }
    const size_t piece = body.size;
    auto ec = write(sr, false);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) return ec;
    if (onPiece && piece) onPiece(piece);
  } while (!p.is_done() && !sr.is_done());
  return {};
}

}  // namespace common::http
