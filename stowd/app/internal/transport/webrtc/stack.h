// The storage server's view of the WebRTC stack: peer connections answered
// from a remote offer, and the data channels the remote side opens on them.
// Data channels only; no media.
//
// Threads. Handlers run on the stack's own thread, one at a time; they must
// not block and must not call PeerConnection::Close. Every other operation
// may be called from any thread of ours and blocks until the stack has done
// it. Close a peer connection, and drop the last reference to it, to one of
// its channels and to the Stack, only on threads of our own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"

namespace stowd::webrtc {

// An SDP with its type ("offer", "pranswer", "answer" or "rollback").
struct SessionDescription {
  std::string type;
  std::string sdp;
};

enum class PeerState { New, Connecting, Connected, Disconnected, Failed, Closed };

class DataChannel {
 public:
  // text is false for a binary message; data is only valid during the call.
  using MessageHandler = std::function<void(bool text, std::string_view data)>;

  virtual ~DataChannel() = default;

  virtual std::string Label() const = 0;
  virtual bool Ordered() const = 0;
  // Absent when the channel sets no such limit.
  virtual std::optional<int> MaxRetransmits() const = 0;
  virtual std::optional<int> MaxPacketLifeTime() const = 0;

  // Set these from inside the peer connection's data-channel handler, so
  // that no message arrives before them.
  virtual void OnMessage(MessageHandler handler) = 0;
  // Runs once when the channel has closed, by either side.
  virtual void OnClose(std::function<void()> handler) = 0;

  // False when the channel is not open or its send queue is full.
  virtual bool SendText(std::string_view text) = 0;
  virtual bool SendBinary(std::string_view bytes) = 0;
  // Bytes queued for sending and not yet handed to the transport.
  virtual uint64_t BufferedAmount() const = 0;
  virtual void Close() = 0;
};

class PeerConnection {
 public:
  virtual ~PeerConnection() = default;

  virtual void OnConnectionState(std::function<void(PeerState)> handler) = 0;
  // A channel opened by the remote side.
  virtual void OnDataChannel(std::function<void(std::shared_ptr<DataChannel>)> handler) = 0;

  virtual common::Error SetRemoteDescription(const SessionDescription& description) = 0;
  virtual common::Result<SessionDescription> CreateAnswer() = 0;
  // Fires when candidate gathering has completed.
  virtual common::Context GatheringComplete() const = 0;
  virtual common::Error SetLocalDescription(const SessionDescription& description) = 0;
  // The local description with every candidate gathered so far.
  virtual common::Result<SessionDescription> LocalDescription() const = 0;

  // Closes the connection and its channels. Their close handlers run before
  // it returns; after that no handler of the connection or its channels runs
  // again and every handler has been released. A second call does nothing.
  virtual common::Error Close() = 0;
};

struct StackOptions {
  // Gather host candidates on loopback interfaces too (tests on one machine).
  bool loopback = false;
};

class Stack {
 public:
  virtual ~Stack() = default;
  // A connection whose only ICE server entry lists stunURLs ("stun:host:port");
  // none when the list is empty. Every other setting at the stack's defaults.
  virtual common::Result<std::shared_ptr<PeerConnection>> NewPeerConnection(
      const std::vector<std::string>& stunURLs) = 0;
};

// Starts the stack's threads; they end when the Stack and every connection
// made by it are gone.
common::Result<std::shared_ptr<Stack>> NewStack(const StackOptions& options);

}  // namespace stowd::webrtc
