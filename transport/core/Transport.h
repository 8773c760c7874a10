#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "transport/base/ErrorCode.h"
#include "transport/base/Status.h"
#include "transport/core/Session.h"
#include "transport/net/UdpSocket.h"

namespace Quorvane::Transport {

struct TransportConfig {
  std::vector<std::string> rendezvousUrls;
  std::string stunHost;
  uint16_t stunPort = 3478;
  std::string name = "quorvane";
  uint32_t requestTimeoutMs = 10000;
  uint32_t raceBudgetMs = 3000;
  PathPreferenceMode pathPreference = PathPreferenceMode::automatic;
};

// The client object behind one flat client handle.
//
// Lock order: prewarmMutex_ may be held while stateMutex_ is taken, never the reverse; neither is
// held across a rendezvous request.
class Transport {
public:
  static Result<std::unique_ptr<Transport>> Create(TransportConfig config);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Safe to run twice.
  void Close();

  Status Prewarm();
  Result<std::shared_ptr<Session>> Connect(const std::string& sessionToken,
                                           const std::string& machineId);
  Result<std::shared_ptr<Session>> AttachHead(const std::array<uint8_t, 16>& parentSessionId,
                                              uint32_t headIndex);

  void SetPathPreference(uint8_t mode);
  PathPreferenceMode PathPreference() const;
  Status SetTraceId(const std::string& text);
  void NewTraceId(const std::string& parent);
  std::string TraceId() const;
  std::string PreviousTraceId() const;

  std::pair<ErrorCode, std::string> LastError() const;
  void SetLastError(ErrorCode code, std::string detail);

  std::string StunEndpointText() const;
  std::string RendezvousUrl() const;
  const TransportConfig& Config() const { return config_; }

private:
  explicit Transport(TransportConfig config);

  const Role role_ = Role::client;
  TransportConfig config_; // stunHost/stunPort/pathPreference guarded by stateMutex_

  mutable std::mutex stateMutex_;
  ErrorCode lastErrorCode_ = ErrorCode::ok;        // guarded by stateMutex_
  std::string lastErrorDetail_;                    // guarded by stateMutex_
  std::string traceId_;                            // guarded by stateMutex_
  std::string previousTraceId_;                    // guarded by stateMutex_
  std::array<uint8_t, 16> requestedMachineId_{};   // guarded by stateMutex_
  std::vector<std::shared_ptr<Session>> sessions_; // guarded by stateMutex_

  std::mutex prewarmMutex_;
  std::optional<Net::UdpSocket> prewarmSocket_; // guarded by prewarmMutex_
};

} // namespace Quorvane::Transport
