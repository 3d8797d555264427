/*
 * Runs one client's file transfers over a data channel, from raw message to reply. The channel's
 * thread puts messages into the queue through enqueue, and the worker in run takes them out one at
 * a time and passes them to handleMessage. A handler returns an empty error to go on and a set one
 * to end the session, whether or not the client was told why. An upload takes three steps,
 * upload_start, binary frames and upload_end, and its state lives in the upload member between
 * them; a download or thumbnail is answered within a single call.
 */
#include "stowd/app/internal/transport/webrtc/file_session.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <climits>

#include "common/base64.h"
#include "stowd/app/internal/errs/errs.h"

namespace stowd::webrtc {

namespace {

// Internal reasons for a silent end; never sent, never logged.
const common::Error errChunkSizeExceeded = common::Error::New("превышен размер чанка");
const common::Error errUnexpectedBinary = common::Error::New("неожиданный бинарный фрейм");
const common::Error errControlTooLarge = common::Error::New("слишком большое управляющее сообщение");
const common::Error errFrameTooLarge = common::Error::New("слишком большой фрейм");
const common::Error errBadIV = common::Error::New("IV должен содержать 16 байт");
const common::Error errMalformed = common::Error::New("malformed control message");
const common::Error errSendFailed = common::Error::New("data channel send failed");

std::string lower(std::string s) {
  // The parameter is unsigned char because tolower is undefined for negative values, which plain
  // char can hold for bytes above 127.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

std::string ivBytes(const std::array<unsigned char, 16>& iv) {
  return std::string(reinterpret_cast<const char*>(iv.data()), iv.size());
}

// Why a thumbnail was not made, as the session says it; the session goes on.
std::string thumbnailErrorCode(const common::Error& err) {
  if (common::Is(err, thumbnail::ErrNotPicture)) return "not_a_picture";
  if (common::Is(err, thumbnail::ErrBrokenPicture)) return "broken_picture";
  if (common::Is(err, thumbnail::ErrBusy)) return "busy";
  if (common::Is(err, errs::ErrBadRequest)) return "bad_request";
  if (common::Is(err, errs::ErrNotFound)) return "not_found";
  if (common::Is(err, errs::ErrConflict)) return "conflict";
  if (common::Is(err, errs::ErrEntityTooLarge)) return "too_large";
  // Any error not listed above reaches the client only as this general code, without its text.
  return "thumbnail_failed";
}

}  // namespace

// Goes through the object's keys once and fills the matching fields; a null value counts as
// absent. Keys that differ only in case, such as "Size" and "size", are both applied, so the later
// one wins unless it is null.
std::optional<request> parseRequest(std::string_view text) {
  // With exceptions turned off, broken JSON gives a discarded value, which is no object and so
  // fails the next test.
  auto j = nlohmann::ordered_json::parse(text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  request r;
  auto setText = [](const nlohmann::ordered_json& v, std::string& out) {
    if (v.is_null()) return true;
    if (!v.is_string()) return false;
    out = v.get<std::string>();
    return true;
  };
  auto setUnsigned = [](const nlohmann::ordered_json& v, uint64_t& out) {
    if (v.is_null()) return true;
    if (!v.is_number_unsigned()) return false;
    out = v.get<uint64_t>();
    return true;
  };
  for (const auto& [key, v] : j.items()) {
    std::string k = lower(key);
    bool ok = true;
    if (k == "type") {
      ok = setText(v, r.type);
    } else if (k == "request_id") {
      ok = setText(v, r.requestID);
    } else if (k == "upload_id") {
      ok = setText(v, r.uploadID);
    } else if (k == "upload_offset") {
      ok = setUnsigned(v, r.uploadOffset);
    } else if (k == "size") {
      // An unsigned value above INT64_MAX would turn negative in the cast, so it is refused here.
      // Negative integers are kept and left to the handlers' range checks; a fraction such as 5.0
      // is refused.
      if (v.is_number_unsigned()) {
        ok = v.get<uint64_t>() <= uint64_t(INT64_MAX);
        if (ok) r.size = int64_t(v.get<uint64_t>());
      } else if (v.is_number_integer()) {
        r.size = v.get<int64_t>();
      } else {
        ok = v.is_null();
      }
    } else if (k == "filename") {
      ok = setText(v, r.filename);
    } else if (k == "iv") {
      ok = setText(v, r.iv);
    } else if (k == "start") {
      ok = setUnsigned(v, r.start);
    } else if (k == "end") {
      ok = setUnsigned(v, r.end);
    } else if (k == "compression_type") {
      ok = setText(v, r.compressionType);
    }
    if (!ok) return std::nullopt;
  }
  return r;
}

std::string encodeResponse(const response& r) {
  nlohmann::ordered_json j;
  j["type"] = r.type;
  if (!r.requestID.empty()) j["request_id"] = r.requestID;
  if (r.type == "download_start") j["size"] = r.size;
  if (r.type == "upload_progress") j["current_size"] = r.currentSize;
  if (r.type == "error") j["code"] = r.code;
  // By default dump throws on invalid UTF-8; the replace handler writes a substitution character
  // instead.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

common::Result<std::array<unsigned char, 16>> decodeIV(std::string_view text) {
  auto raw = common::Base64Decode(text);
  // The length is tested after decoding, so the copy below fills the array exactly.
  if (!raw || raw->size() != 16) return common::Fail(errBadIV);
  std::array<unsigned char, 16> iv{};
  std::copy(raw->begin(), raw->end(), iv.begin());
  return iv;
}

fileSession::fileSession(FileServices services, const common::Context& ctx, common::CancelFunc cancel,
                         std::shared_ptr<DataChannel> dc, std::function<void()> touch)
    : services(std::move(services)), ctx(ctx), cancel_(std::move(cancel)), dc(std::move(dc)), touch(std::move(touch)) {}

bool fileSession::enqueue(bool text, std::string_view data) {
  // A session that is already ending drops the message and reports success, since there is nothing
  // left to end.
  if (ctx.Done()) return true;
  if (data.empty() || data.size() > (text ? kMaxTextMessage : kMaxBinaryMessage)) return false;
  {
    std::lock_guard lk(qmu_);
    // 512 binary messages of 16384 bytes make 8 MiB, the most payload a slow worker can leave
    // waiting here.
    if (queue_.size() >= kInboundQueue) return false;
    queue_.push_back(message{text, std::string(data)});
    qcv_.notify_one();
  }
  touch();
  return true;
}

void fileSession::run() {
  // Taking qmu_ before notifying closes the gap between the worker's test of ctx and its going to
  // sleep; without the lock the wake-up could be lost there and run would hang.
  auto wake = ctx.OnDone([this] {
    std::lock_guard lk(qmu_);
    qcv_.notify_all();
  });
  for (;;) {
    message m;
    {
      std::unique_lock lk(qmu_);
      qcv_.wait(lk, [&] { return ctx.Done() || !queue_.empty(); });
      // The signal goes before the queue: messages still waiting when the session ends are not
      // handled.
      if (ctx.Done()) break;
      m = std::move(queue_.front());
      queue_.pop_front();
    }
    // Handled without qmu_, so the channel's thread can keep queueing while a chunk is read,
    // written or sent.
    if (handleMessage(std::move(m))) break;
  }
  wake.Reset();
  releaseUpload();
}

// While an upload is open every text message goes to finishUpload, so a second upload_start or a
// download request ends the session there. The first accepted kind of request fixes the mode for
// good.
common::Error fileSession::handleMessage(message m) {
  if (!m.text) return receiveBinary(std::move(m.data));
  auto req = parseRequest(m.data);
  if (!req) return errMalformed;
  if (upload) return finishUpload(*req);
  if (req->type == "upload_start") return startUpload(*req);
  if ((req->type == "download_chunk" || req->type == "thumbnail") && mode != Mode::Upload &&
      !req->requestID.empty()) {
    mode = Mode::Download;
    return req->type == "thumbnail" ? thumbnail(*req) : download(*req);
  }
  return sendError("unknown_request", req->requestID);
}

common::Error fileSession::receiveBinary(std::string data) {
  if (!upload) return errUnexpectedBinary;
  // The declared size is a hard ceiling. With size 20000, frames of 16384 and 3616 bytes fill it,
  // and one byte more ends the session without a reply.
  if (uint64_t(upload->data.size()) + data.size() > uint64_t(upload->req.size)) return errChunkSizeExceeded;
  upload->data += data;
  return {};
}

// Opens the buffer for one chunk. Later chunks of the same upload reuse the claim taken by the
// first, and a different upload id is refused. The size is bounded before it is used to reserve
// memory.
common::Error fileSession::startUpload(const request& req) {
  if (mode == Mode::Download || req.uploadID.empty() || req.size < 1 || req.size > kMaxChunk)
    return sendError("invalid_upload");
  if (!uploadID.empty() && req.uploadID != uploadID) return sendError("invalid_upload");
  if (!decodeIV(req.iv)) return sendError("invalid_iv");
  if (uploadID.empty()) {
    if (!services.uploads->AddIfAbsent(req.uploadID)) {
      // Another session is uploading it: the client may try again later.
      return send(response{.type = "error", .code = "upload_conflict"});
    }
    uploadID = req.uploadID;
  }
  mode = Mode::Upload;
  upload = uploadState{req, {}};
  upload->data.reserve(size_t(req.size));
  return send(response{.type = "upload_ready"});
}

common::Error fileSession::finishUpload(const request& req) {
  if (req.type != "upload_end" || int64_t(upload->data.size()) != upload->req.size) return sendError("invalid_upload");
  // The state is taken out and cleared before the write, so the next upload_start is not mistaken
  // for the end of this chunk.
  uploadState pending = std::move(*upload);
  upload.reset();
  return writeChunk(std::move(pending.data), pending.req);
}

common::Error fileSession::writeChunk(std::string bytes, const request& start) {
  if (ctx.Done()) return ctx.Err();
  auto iv = decodeIV(start.iv);
  if (!iv) return sendError("invalid_iv");
  auto size = services.uploadService->UploadFileChunk(file::ChunkRequest{
      .UploadID = start.uploadID,
      .Chunk = std::move(bytes),
      .CompressionType = start.compressionType,
      .IV = ivBytes(*iv),
      .Offset = std::nullopt,
  });
  if (!size) return sendError("upload_failed");
  // The client's offset is compared with the size the service returned for this write; an offset
  // beyond that size ends the session.
  if (start.uploadOffset > *size) return sendError("invalid_offset");
  return send(response{.type = "upload_progress", .currentSize = *size});
}

common::Error fileSession::download(const request& req) {
  // The order test must come first, because the subtraction is unsigned: start 2^64-1 with end 0
  // would wrap to a length of 1 and pass.
  if (req.start >= req.end || req.end - req.start > uint64_t(kMaxChunk))
    return sendError("invalid_range", req.requestID);
  auto iv = decodeIV(req.iv);
  if (!iv) return sendError("invalid_iv", req.requestID);
  if (ctx.Done()) return ctx.Err();
  auto chunk = services.downloadService->Download(file::DownloadRequest{
      .CompressionType = req.compressionType,
      .IV = ivBytes(*iv),
      .Path = req.filename,
      .Start = req.start,
      .End = req.end,
  });
  if (!chunk) return sendError("download_failed", req.requestID);
  // The range limit does not bound the result, whose length may differ after compression and
  // encryption, so the chunk itself is measured too.
  if (chunk->size() > size_t(kMaxChunk)) return sendError("chunk_too_large", req.requestID);
  return sendChunk(req.requestID, *chunk);
}

common::Error fileSession::thumbnail(const request& req) {
  // Unlike sendError, this returns an empty error once the refusal is sent, so the session goes
  // on; only a failed send ends it.
  auto refuse = [&](const std::string& code) {
    return send(response{.type = "error", .requestID = req.requestID, .code = code});
  };
  if (!services.thumbnails) return refuse("thumbnail_failed");
  auto iv = decodeIV(req.iv);
  // The bounds make the cast to unsigned below exact.
  if (!iv || req.size < 0 || req.size > INT_MAX) return refuse("bad_request");
  if (ctx.Done()) return ctx.Err();
  auto chunk = services.thumbnails->Thumbnail(thumbnail::Request{
      .CompressionType = req.compressionType,
      .IV = ivBytes(*iv),
      .Path = req.filename,
      .Size = unsigned(req.size),
  });
  if (!chunk) return refuse(thumbnailErrorCode(chunk.error()));
  if (chunk->size() > size_t(kMaxChunk)) return refuse("too_large");
  return sendChunk(req.requestID, *chunk);
}

common::Error fileSession::sendChunk(const std::string& requestID, std::string_view chunk) {
  if (auto err = send(response{.type = "download_start", .requestID = requestID, .size = int64_t(chunk.size())}))
    return err;
  while (!chunk.empty()) {
    // A chunk of 40000 bytes goes out as 16384, 16384 and 7232. An empty chunk sends no binary
    // message, only the start and the end.
    size_t n = std::min(chunk.size(), kMaxBinaryMessage);
    if (auto err = sendBinary(chunk.substr(0, n))) return err;
    chunk.remove_prefix(n);
  }
  return send(response{.type = "download_end", .requestID = requestID});
}

common::Error fileSession::send(const response& r) {
  std::string text = encodeResponse(r);
  if (text.size() > kMaxTextMessage) return errControlTooLarge;
  if (auto err = waitBuffer(text.size())) return err;
  if (!dc->SendText(text)) return errSendFailed;
  touch();
  return {};
}

// Returns a set error even when the message was sent, which is what makes run stop.
common::Error fileSession::sendError(const std::string& code, const std::string& requestID) {
  if (auto err = send(response{.type = "error", .requestID = requestID, .code = code})) return err;
  return common::Error::New("session ended with error " + code);
}

common::Error fileSession::sendBinary(std::string_view bytes) {
  if (auto err = waitBuffer(bytes.size())) return err;
  if (!dc->SendBinary(bytes)) return errSendFailed;
  touch();
  return {};
}

common::Error fileSession::waitBuffer(uint64_t n) {
  // A frame above the threshold would not fit even into an empty buffer, and the loop below would
  // wait until the session ended.
  if (n > kSendThreshold) return errFrameTooLarge;
  // With 260000 bytes buffered, a frame of 16384 waits until at most 245760 remain. The channel is
  // polled, and the session's signal cuts the wait short.
  while (n + dc->BufferedAmount() > kSendThreshold) {
    if (ctx.WaitFor(kSendPoll)) return ctx.Err();
  }
  if (ctx.Done()) return ctx.Err();
  return {};
}

void fileSession::releaseUpload() {
  // uploadID is set only after the claim succeeded, so a session refused with a conflict cannot
  // release the other session's claim.
  if (!uploadID.empty()) services.uploads->Remove(uploadID);
}

}  // namespace stowd::webrtc
