#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "transport/base/ErrorCode.h"
#include "transport/base/Status.h"

namespace Quorvane::Transport {

// Figures of one statistics snapshot, in the order of the flat record.
struct SessionStats {
  uint32_t rttMs = 0;
  uint32_t minRttMs = 0;
  uint64_t deliveryRateBps = 0;
  uint64_t maxBandwidthBps = 0;
  uint64_t cwndBytes = 0;
  uint64_t lostBytes = 0;
  uint64_t bytesSent = 0;
  uint64_t bytesReceived = 0;
  uint32_t statsIntervalMs = 5000;
  uint32_t pathSilent = 0;
  uint64_t failovers = 0;
  uint64_t reserved = 0;
  uint64_t silentRenewals = 0;
};

using BytesHandler = std::function<void(const uint8_t* bytes, size_t length)>;
using EventHandler = std::function<void(const char* name, const char* detail)>;

// One live media session. This is the surface the flat interface drives; the I/O thread, the QUIC
// connection and the recovery machinery live behind it.
//
// Lock order: the flat handle's mutex before stateMutex_.
class Session {
public:
  Session(const std::array<uint8_t, 16>& sessionId, std::string traceId, PathKind pathKind);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  Status Start(std::vector<uint8_t> leftover);
  void Close();
  bool Running() const { return running_.load(); }

  const std::array<uint8_t, 16>& SessionId() const { return sessionId_; }
  PathKind ActivePathKind() const { return static_cast<PathKind>(pathKind_.load() & 0xff); }
  // Relay "host:port", else the peer address; empty without a QUIC connection.
  std::string EndpointText() const;
  // Relay display name with " (site)"; empty on a direct path.
  std::string RelayNameText() const;

  // Queues a frame on a stream channel; closed when stopped or the peer has left,
  // send_backlog_full when the queue is full.
  Status Send(uint8_t channel, const uint8_t* bytes, size_t length);
  void Wake();

  void SetRecvHandler(BytesHandler handler);
  void SetDatagramHandler(BytesHandler handler);
  void SetEventHandler(EventHandler handler);
  void EmitEvent(const char* name, const char* detail);

  SessionStats Stats() const;

private:
  const std::array<uint8_t, 16> sessionId_;
  const std::string traceId_;
  std::atomic<uint32_t> pathKind_;
  std::atomic<bool> running_{false};
  std::atomic<bool> peerLeft_{false};

  mutable std::mutex stateMutex_;
  BytesHandler recvHandler_;     // guarded by stateMutex_
  BytesHandler datagramHandler_; // guarded by stateMutex_
  EventHandler eventHandler_;    // guarded by stateMutex_

  std::mutex sendMutex_; // never held together with stateMutex_
  std::deque<std::vector<uint8_t>> sendQueue_; // guarded by sendMutex_
};

} // namespace Quorvane::Transport
