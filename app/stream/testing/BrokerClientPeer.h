#pragma once
// What tests see and drive of a link's inside: bytes put in where the transport's receive
// callback puts them, whether it is closed, and what waits for the main thread.

#include "app/stream/link/BrokerClient.h"
#include "platform/core/Mutex.h"

#include <cstddef>
#include <span>

namespace Quorvane::Stream::Testing {

struct BrokerClientPeer {
  static void Receive(BrokerClient& client, std::span<const uint8_t> bytes) {
    client.HandleStreamBytes(bytes);
  }
  static bool Closed(BrokerClient& client) {
    Platform::MutexLock lock(client.handleLock_);
    return client.closed_;
  }
  // Batches of the machine's control messages handed to the main thread and not yet taken.
  static size_t ControlBatchesWaiting(BrokerClient& client) {
    return client.handoffs_.control.Size();
  }
  // The most the control lane has held at once, in bytes: over its budget the receive thread
  // waits for the main loop, and the video behind waits with it.
  static size_t ControlPeakBytes(BrokerClient& client) {
    return client.handoffs_.control.PeakBytes();
  }
};

} // namespace Quorvane::Stream::Testing
