#include "transport/core/Transport.h"

#include "transport/base/Encoding.h"
#include "transport/base/Log.h"
#include "transport/base/Ulid.h"

namespace Quorvane::Transport {

Result<std::unique_ptr<Transport>> Transport::Create(TransportConfig config) {
  if (config.rendezvousUrls.empty()) {
    return Status(ErrorCode::invalid_arg, "client needs at least one rendezvous endpoint");
  }
  return std::unique_ptr<Transport>(new Transport(std::move(config)));
}

Transport::Transport(TransportConfig config)
    : config_(std::move(config)), traceId_(Rendezvous::NewUlid()) {}

Transport::~Transport() {
  Close();
}

void Transport::Close() {
  {
    std::lock_guard<std::mutex> lock(prewarmMutex_);
    prewarmSocket_.reset();
  }
  std::vector<std::shared_ptr<Session>> sessions;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    sessions.swap(sessions_);
  }
  for (auto& s : sessions)
    s->Close();
}

Status Transport::Prewarm() {
  if (role_ == Role::host)
    return Status(ErrorCode::invalid_arg, "prewarm is the client entry point");
  std::lock_guard<std::mutex> lock(prewarmMutex_);
  if (prewarmSocket_)
    return Status::Ok();
  Net::UdpSocket socket;
  Status s = socket.OpenDualStack();
  if (s.ok())
    s = socket.Bind(0);
  if (!s.ok()) {
    SetLastError(s.code, s.detail);
    return s;
  }
  Log::Write("TransportRace", "prewarm socket local=%u", socket.LocalPort());
  prewarmSocket_.emplace(std::move(socket));
  if (StunEndpointText().empty()) {
    Log::Write("TransportRace", "prewarm stun=unknown reflexive=deferred");
  }
  return Status::Ok();
}

Result<std::shared_ptr<Session>> Transport::Connect(const std::string& sessionToken,
                                                    const std::string& machineId) {
  (void)sessionToken;
  if (role_ == Role::host) {
    SetLastError(ErrorCode::invalid_arg, "connect is the client entry point");
    return Status(ErrorCode::invalid_arg, "connect is the client entry point");
  }
  std::array<uint8_t, 16> machine{};
  if (!Encoding::ParseUuid(machineId, machine)) {
    SetLastError(ErrorCode::invalid_arg, "target host id is not a machineUuid");
    return Status(ErrorCode::invalid_arg, "target host id is not a machineUuid");
  }
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    requestedMachineId_ = machine;
  }
  Status s(ErrorCode::internal, "connect is not available in this build");
  SetLastError(s.code, s.detail);
  return s;
}

Result<std::shared_ptr<Session>> Transport::AttachHead(const std::array<uint8_t, 16>&, uint32_t) {
  Status s(ErrorCode::internal, "head attach is not available in this build");
  SetLastError(s.code, s.detail);
  return s;
}

void Transport::SetPathPreference(uint8_t mode) {
  std::lock_guard<std::mutex> lock(stateMutex_);
  config_.pathPreference = static_cast<PathPreferenceMode>(mode);
}

PathPreferenceMode Transport::PathPreference() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return config_.pathPreference;
}

Status Transport::SetTraceId(const std::string& text) {
  if (!IsValidTraceId(text)) {
    return Status(ErrorCode::invalid_arg, "traceId must be 16-32 characters of [0-9A-Za-z]");
  }
  std::lock_guard<std::mutex> lock(stateMutex_);
  previousTraceId_.clear();
  traceId_ = text;
  return Status::Ok();
}

void Transport::NewTraceId(const std::string& parent) {
  std::lock_guard<std::mutex> lock(stateMutex_);
  previousTraceId_ = parent.empty() ? traceId_ : parent;
  traceId_ = Rendezvous::NewUlid();
}

std::string Transport::TraceId() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return traceId_;
}

std::string Transport::PreviousTraceId() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return previousTraceId_;
}

std::pair<ErrorCode, std::string> Transport::LastError() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return {lastErrorCode_, lastErrorDetail_};
}

void Transport::SetLastError(ErrorCode code, std::string detail) {
  std::lock_guard<std::mutex> lock(stateMutex_);
  lastErrorCode_ = code;
  lastErrorDetail_ = std::move(detail);
}

std::string Transport::StunEndpointText() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  if (config_.stunHost.empty())
    return "";
  return config_.stunHost + ":" + std::to_string(config_.stunPort);
}

std::string Transport::RendezvousUrl() const {
  return "";
}

} // namespace Quorvane::Transport
