#pragma once
// The handles behind the flat interface. Internal: tests and the library itself only.

#include <memory>
#include <mutex>
#include <string>

#include "transport/api/quorvane_transport.h"
#include "transport/core/Session.h"
#include "transport/core/Transport.h"

struct ct_client {
  std::unique_ptr<Quorvane::Transport::Transport> transport;
  std::mutex mutex;
  std::string lastErrorName = "ok"; // guarded by mutex
  std::string lastErrorDetail;      // guarded by mutex
  std::string traceIdText;          // guarded by mutex
  // Written without a lock; one getter call per handle at a time (documented in the header).
  std::string stunEndpointText;
  std::string rendezvousUrlText;
};

// Lock order: mutex before the session's state mutex.
struct ct_session {
  std::shared_ptr<Quorvane::Transport::Session> session;
  std::mutex mutex;
  std::string pathKindText;             // guarded by mutex
  std::string endpointText;             // guarded by mutex
  std::string relayNameText;            // guarded by mutex
  ct_bytes_callback recv = nullptr;     // guarded by mutex
  void* recvContext = nullptr;          // guarded by mutex
  ct_bytes_callback datagram = nullptr; // guarded by mutex
  void* datagramContext = nullptr;      // guarded by mutex
  ct_event_callback event = nullptr;    // guarded by mutex
  void* eventContext = nullptr;         // guarded by mutex
};

namespace Quorvane::Transport {

struct StunEndpoint {
  std::string host;
  uint16_t port = 3478;
};
// host[:port] with a tolerated "scheme://" prefix and "/path" suffix; a non-number port gives 0.
StunEndpoint SplitStunEndpoint(const std::string& text);

// Wraps a session in a new flat handle (connect, head attach, and tests).
ct_session* NewSessionHandle(std::shared_ptr<Session> session);

} // namespace Quorvane::Transport
