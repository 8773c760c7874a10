// What tests drive and observe on the lab rendezvous: messages pushed to every upgraded client,
// closing and dropping them, and the records of what arrived, with waits on them.
#include "lab/rendezvous/LabRendezvousConnection.h"

#include <sys/socket.h>

#include <algorithm>
#include <chrono>

#include "transport/rendezvous/WebSocket.h"

namespace Quorvane::Lab {

using Rdv::RendezvousMessageType;
using RendezvousDetail::ErrorPayload;

// Copies the shared pointers under mutex_ so callers can write or shut down after it is released:
// a Write that waits for socket room never holds up the lock. A connection in the list can still
// start ending before the caller reaches it.
std::vector<std::shared_ptr<LabRendezvous::Connection>> LabRendezvous::ClientConnections() const {
  Base::MutexLock lock(mutex_);
  std::vector<std::shared_ptr<Connection>> out;
  for (const auto& conn : connections_) {
    if (conn->upgraded.load() && !conn->ending.load())
      out.push_back(conn);
  }
  return out;
}

void LabRendezvous::SendRawToClients(const std::vector<uint8_t>& bytes) {
  for (auto& conn : ClientConnections())
    conn->Write(bytes, stopping_);
}

void LabRendezvous::SendToClients(RendezvousMessageType type, const std::vector<uint8_t>& payload) {
  SendRawToClients(EnvelopeFrame(type, payload));
}

void LabRendezvous::SendPeerCandidates(const Rdv::CandidatesMessage& message) {
  SendToClients(RendezvousMessageType::peer_candidates, Rdv::EncodeCandidates(message));
}

void LabRendezvous::SendSessionClose(const Rdv::Bytes16& sessionId, const std::string& reason) {
  std::vector<uint8_t> payload;
  // 0xA2 is the CBOR header of a map with two pairs (0xA0 plus the count 2), so exactly two keys
  // with their values must follow.
  payload.push_back(0xA2);
  Rdv::CborWriteText(payload, "sessionId");
  Rdv::CborWriteBytes16(payload, sessionId.data());
  Rdv::CborWriteText(payload, "reason");
  Rdv::CborWriteText(payload, reason);
  SendToClients(RendezvousMessageType::session_close, payload);
}

void LabRendezvous::SendError(const std::string& code, const std::string& detail, bool close) {
  SendToClients(RendezvousMessageType::error, ErrorPayload(code, detail, close));
}

void LabRendezvous::CloseClients() {
  std::vector<uint8_t> close;
  // The code goes out high byte first: 0x03 * 256 + 0xE8 = 768 + 232. Only the frame is sent here;
  // ending stays unset and the socket stays open.
  const uint8_t reason[2] = {0x03, 0xE8}; // 1000, normal closure
  Rdv::AppendWsFrame(close, Rdv::kWsClose, reason, sizeof reason, nullptr);
  SendRawToClients(close);
}

// Takes the oldest held reply off the queue under the lock and writes it after unlocking. The
// reply is gone from the queue even when its connection has ended, so false means either that
// nothing was held or that the write did not complete.
bool LabRendezvous::ReleaseHeldReply() {
  std::shared_ptr<Connection> conn;
  std::vector<uint8_t> bytes;
  {
    Base::MutexLock lock(mutex_);
    if (held_.empty())
      return false;
    conn = held_.front().first.lock();
    bytes = std::move(held_.front().second);
    held_.pop_front();
    Notify();
  }
  return conn != nullptr && !conn->ending.load() && conn->Write(bytes, stopping_);
}

size_t LabRendezvous::HeldReplies() const {
  Base::MutexLock lock(mutex_);
  return held_.size();
}

void LabRendezvous::DropClients() {
  for (auto& conn : ClientConnections()) {
    // Set before the shutdown so that ClientConnections stops listing the connection and a Write
    // waiting for room gives up. The io mutex is not taken, so a write in progress cannot delay
    // the drop.
    conn->ending.store(true);
    ::shutdown(conn->fd, SHUT_RDWR);
  }
}

std::vector<LabReceived> LabRendezvous::Received() const {
  Base::MutexLock lock(mutex_);
  return received_;
}

std::vector<LabUpgrade> LabRendezvous::Upgrades() const {
  Base::MutexLock lock(mutex_);
  return upgrades_;
}

size_t LabRendezvous::HealthChecks() const {
  Base::MutexLock lock(mutex_);
  return healthChecks_;
}

std::vector<std::vector<uint8_t>> LabRendezvous::PongsReceived() const {
  Base::MutexLock lock(mutex_);
  return pongs_;
}

std::vector<Rdv::Bytes16> LabRendezvous::Sessions() const {
  Base::MutexLock lock(mutex_);
  std::vector<Rdv::Bytes16> out;
  for (const auto& session : sessions_)
    out.push_back(session.id);
  return out;
}

std::vector<std::string> LabRendezvous::ProtocolErrors() const {
  Base::MutexLock lock(mutex_);
  return protocolErrors_;
}

size_t LabRendezvous::ConnectionsAccepted() const {
  Base::MutexLock lock(mutex_);
  return accepted_;
}

bool LabRendezvous::WaitUntil(const std::function<bool()>& pred, int timeoutMs) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  Base::MutexLock lock(mutex_);
  while (true) {
    lock.Unlock();
    // pred runs with mutex_ released because predicates call getters such as Received(), which
    // lock it themselves.
    const bool ok = pred();
    lock.Lock();
    if (ok)
      return true;
    // A change that lands between pred and this wait can go unnoticed, so one wait lasts at most
    // 50 ms. Without notifications, a timeout of 120 ms checks pred at about 0, 50, 100 and 120
    // ms.
    if (changed_.WaitUntil(lock, std::min(deadline, std::chrono::steady_clock::now() +
                                                        std::chrono::milliseconds(50))) ==
            std::cv_status::timeout &&
        std::chrono::steady_clock::now() >= deadline) {
      lock.Unlock();
      return pred();
    }
  }
}

// Counts what Received() holds, including messages from before the call: waiting for a second
// message of a type takes a count of 2.
bool LabRendezvous::WaitForReceived(RendezvousMessageType type, size_t count, int timeoutMs) const {
  return WaitUntil(
      [&] {
        size_t n = 0;
        for (const auto& r : Received())
          n += r.type == type ? 1 : 0;
        return n >= count;
      },
      timeoutMs);
}

} // namespace Quorvane::Lab
