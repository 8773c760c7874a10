#include "transport/core/Session.h"

namespace Quorvane::Transport {

Session::Session(const std::array<uint8_t, 16>& sessionId, std::string traceId, PathKind pathKind)
    : sessionId_(sessionId), traceId_(std::move(traceId)),
      pathKind_(static_cast<uint32_t>(pathKind)) {}

Session::~Session() { Close(); }

Status Session::Start(std::vector<uint8_t> /*leftover*/) {
  running_.store(true);
  return Status::Ok();
}

void Session::Close() {
  running_.store(false);
  std::lock_guard<std::mutex> lock(sendMutex_);
  sendQueue_.clear();
}

std::string Session::EndpointText() const { return ""; }

std::string Session::RelayNameText() const { return ""; }

Status Session::Send(uint8_t channel, const uint8_t* bytes, size_t length) {
  (void)channel;
  if (!running_.load() || peerLeft_.load()) return Status(ErrorCode::closed, "session closed");
  std::lock_guard<std::mutex> lock(sendMutex_);
  sendQueue_.emplace_back(bytes, bytes + length);
  return Status::Ok();
}

void Session::Wake() {}

void Session::SetRecvHandler(BytesHandler handler) {
  std::lock_guard<std::mutex> lock(stateMutex_);
  recvHandler_ = std::move(handler);
}

void Session::SetDatagramHandler(BytesHandler handler) {
  std::lock_guard<std::mutex> lock(stateMutex_);
  datagramHandler_ = std::move(handler);
}

void Session::SetEventHandler(EventHandler handler) {
  std::lock_guard<std::mutex> lock(stateMutex_);
  eventHandler_ = std::move(handler);
}

void Session::EmitEvent(const char* name, const char* detail) {
  EventHandler copy;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    copy = eventHandler_;
  }
  if (copy) copy(name, detail);
}

SessionStats Session::Stats() const { return SessionStats{}; }

} // namespace Quorvane::Transport
