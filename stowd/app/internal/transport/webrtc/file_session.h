// The file session spoken on a "files" data channel: JSON control messages
// and chunk bytes in binary messages. A session downloads chunks and
// thumbnails of files or uploads chunks of one upload created over HTTP,
// never both. Every protocol error ends the session, and with it the peer
// connection, except an upload id that another session holds
// ("upload_conflict") and a thumbnail that cannot be made: a gallery asks
// for many on one channel, and one broken photo must not end it.
//
// The channel's callbacks only copy messages into a bounded queue (enqueue);
// one worker thread handles them in order and does all the sending (run).
// Everything but the queue belongs to that worker.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"
#include "common/sync.h"
#include "stowd/app/internal/file/download_service.h"
#include "stowd/app/internal/file/upload_service.h"
#include "stowd/app/internal/thumbnail/service.h"
#include "stowd/app/internal/transport/webrtc/stack.h"

namespace stowd::webrtc {

inline constexpr size_t kMaxTextMessage = 4096;
inline constexpr size_t kMaxBinaryMessage = 16384;
inline constexpr size_t kInboundQueue = 512;
inline constexpr int64_t kMaxChunk = 4194304;
inline constexpr uint64_t kSendThreshold = 262144;
inline constexpr auto kSendPoll = std::chrono::milliseconds(10);

// A control message from the client. Absent keys stay empty or zero.
struct request {
  std::string type;
  std::string requestID;
  std::string uploadID;
  uint64_t uploadOffset = 0;
  int64_t size = 0;
  std::string filename;
  std::string iv;
  uint64_t start = 0;
  uint64_t end = 0;
  std::string compressionType;
};

// Keys matched without regard to case, other keys ignored; nullopt when the
// text is no JSON object or a value has the wrong type.
std::optional<request> parseRequest(std::string_view text);

// A control message to the client, written compactly in this key order.
struct response {
  std::string type{};
  std::string requestID{};   // left out when empty
  int64_t size = 0;          // "download_start" only
  uint64_t currentSize = 0;  // "upload_progress" only
  std::string code{};        // "error" only
};
std::string encodeResponse(const response& r);

// Standard base64 of exactly 16 bytes.
common::Result<std::array<unsigned char, 16>> decodeIV(std::string_view text);

struct message {
  bool text = false;
  std::string data;
};

// What every file session works with, shared with the manager that made it.
struct FileServices {
  std::shared_ptr<const file::DownloadService> downloadService;
  std::shared_ptr<const file::UploadService> uploadService;
  std::shared_ptr<thumbnail::Service> thumbnails;  // none: thumbnails are refused
  // Upload ids claimed by live sessions: one session per upload at a time.
  std::shared_ptr<common::ConcurrentSet> uploads;
};

class fileSession {
 public:
  // ctx is the session's own signal and cancel fires it; touch restarts the
  // peer's idle timer.
  fileSession(FileServices services, const common::Context& ctx, common::CancelFunc cancel,
              std::shared_ptr<DataChannel> dc, std::function<void()> touch);

  // Channel side (the stack's thread): drop, or queue and touch. False when
  // the session must end (empty, oversized message or a full queue).
  bool enqueue(bool text, std::string_view data);
  void cancel() { cancel_(); }

  // Worker side: handles queued messages until the first error or the end
  // of the session, then releases the session's upload claim.
  void run();

 private:
  enum class Mode { None, Upload, Download };

  struct uploadState {
    request req;
    std::string data;
  };

  common::Error handleMessage(message m);
  common::Error receiveBinary(std::string data);
  common::Error startUpload(const request& req);
  common::Error finishUpload(const request& req);
  common::Error writeChunk(std::string bytes, const request& start);
  common::Error download(const request& req);
  common::Error thumbnail(const request& req);
  // download_start, the bytes in binary messages, download_end.
  common::Error sendChunk(const std::string& requestID, std::string_view chunk);
  common::Error send(const response& r);
  // Sends {"type":"error","code":code}; the error that then ends the session.
  common::Error sendError(const std::string& code, const std::string& requestID = "");
  common::Error sendBinary(std::string_view bytes);
  common::Error waitBuffer(uint64_t n);
  void releaseUpload();

  const FileServices services;
  const common::Context ctx;
  const common::CancelFunc cancel_;
  const std::shared_ptr<DataChannel> dc;
  const std::function<void()> touch;
  Mode mode = Mode::None;
  std::string uploadID;
  std::optional<uploadState> upload;

  // The inbound queue, filled by the channel's thread.
  std::mutex qmu_;
  std::condition_variable qcv_;
  std::deque<message> queue_;
};

}  // namespace stowd::webrtc
