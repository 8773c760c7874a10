#pragma once

// The interfaces through which the stream link reports to the session controller, and the face
// the session controller, input and clipboard use to reach the link.

#include "wire/StreamMessages.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace Quorvane::Stream {

class BrokerClient;

// What happened to one message handed to the link; the one answer every sender reads (input,
// clipboard, frame acknowledgements). Only `queued` means the link took the message: on any other
// answer the link keeps nothing, and the caller still holds the bytes.
enum class SendResult : uint8_t {
  queued,         // handed to the transport
  notEstablished, // no session yet, or it was lost
  queueFull,      // the transport's send queue is full and took nothing: the caller may try later
  closed,         // the session closed; the link has reported the loss of the session
  badMessage,     // refused as malformed (an empty message)
  failed,         // any other transport failure
};
const char* SendResultName(SendResult result);

class StreamTransport {
public:
  virtual ~StreamTransport() = default;
  virtual SendResult Send(std::span<const uint8_t> message) = 0;
  virtual SendResult SendFrameAck(uint32_t frameId, uint32_t decodeUs) = 0;
  // Main thread.
  virtual void SendMonitorLayout(const std::vector<QuorvaneMonitorDesc>& monitors) = 0;
  // Main thread.
  virtual std::string TransportDescription() const = 0;
  // Ends the link; may block while what was queued is delivered.
  virtual void Close() = 0;
  // How often the session has moved to another connection (a failover to the standby, a
  // renewal); any thread. What was in flight on the old connection may be lost either way, in
  // both directions, so a request still waiting for its answer is asked again. Counted before
  // anything the new connection carries is handed on. A link that never moves answers 0.
  virtual uint64_t ConnectionsReplaced() const { return 0; }
  // Addresses the peer offered for a direct path that the transport dropped past its bound, this
  // session; any thread. A link without a direct path answers 0.
  virtual uint64_t PeerCandidatesDropped() const { return 0; }
};

// Connect outcomes and path restoration; each called on the main thread.
class BrokerClientDelegate {
public:
  virtual ~BrokerClientDelegate() = default;
  virtual void OnBrokerSessionEstablished(BrokerClient& client, const std::string& pathName) = 0;
  virtual void OnBrokerConnectFailed(BrokerClient& client, const std::string& code,
                                     const std::string& message) = 0;
  virtual void OnPathRestored(BrokerClient& client) = 0;
  // The session moved to its standby connection: what was in flight on the old one, both ways,
  // is gone, so whatever cannot do without it asks again.
  virtual void OnFailedOver(BrokerClient& client) = 0;
  // The session's path changed (a failover, a renewal, an upgrade to the direct path or the move
  // back to the relay): pathName is the path now in use. Called ahead of OnFailedOver and
  // OnPathRestored.
  virtual void OnPathMoved(BrokerClient& client, const std::string& pathName) = 0;
};

// Where a link's encoded pictures go: the media side, handed to the link when it is made, so a
// frame never passes the session controller. Called on the link's video-ingest lane only.
class VideoFrameSink {
public:
  virtual ~VideoFrameSink() = default;
  virtual void IngestVideoFrame(const QuorvaneVideoHeader& header,
                                std::span<const uint8_t> data) = 0;
};

// Where a link's sound packets go (the media side's audio ingest). Called on the link's
// receiving thread, so it hands each packet on and returns at once.
class AudioPacketSink {
public:
  virtual ~AudioPacketSink() = default;
  virtual void IngestAudioPacket(const QuorvaneAudioHeader& header,
                                 std::span<const uint8_t> data) = 0;
};

// Where a link's USB messages go (USB sharing's bridge to its server), each body as the machine
// sent it, 1 to 131072 bytes. Called on the link's receiving thread, so it hands each body on
// and returns at once; never once the link has stopped delivering.
class UsbMessageSink {
public:
  virtual ~UsbMessageSink() = default;
  virtual void IngestUsbMessage(std::span<const uint8_t> body) = 0;
};

// Where a link's clipboard messages go (the clipboard sync), each as it arrived; main thread.
class ClipboardMessageSink {
public:
  virtual ~ClipboardMessageSink() = default;
  virtual void IngestClipboard(const QuorvaneClipboardHeader& header,
                               std::span<const uint8_t> chunk) = 0;
  // `count` messages arrived while the link's clipboard lane was full and were not handed on;
  // told in order, after every message that came before them. Whatever they belonged to (a
  // file being received) cannot complete.
  virtual void ClipboardMessagesLost(uint64_t count) = 0;
};

// Every received message but the media, USB and the clipboard, and loss of the session; main
// thread.
class LinkControlDelegate {
public:
  virtual ~LinkControlDelegate() = default;
  virtual void OnCommand(const QuorvaneCommand& command) = 0;
  virtual void OnStats(const QuorvaneStats& stats) = 0;
  virtual void OnHandshake(const QuorvaneHandshake& handshake) = 0;
  virtual void OnTiledFrame() = 0;
  virtual void OnPong() = 0;
  virtual void OnMonitorLayout(const std::vector<QuorvaneMonitorDesc>& monitors,
                               const QuorvaneMonitorLayout& layout) = 0;
  virtual void OnPeerName(const std::string& name) = 0;
  // error is none when the loss was found by a failed send.
  virtual void OnDisconnect(BrokerClient& client, const std::optional<std::string>& error) = 0;
  virtual void OnAudioTransport(const std::string& label) = 0;
};

// All a link receives: what the broker client reports to the link that holds it.
class NetworkClientDelegate : public VideoFrameSink,
                              public AudioPacketSink,
                              public UsbMessageSink,
                              public ClipboardMessageSink,
                              public LinkControlDelegate {};

} // namespace Quorvane::Stream
