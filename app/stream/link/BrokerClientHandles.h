#pragma once

// The transport handles and the head session, shared by the parts of BrokerClient that live in
// separate files (lifecycle, receiving, head sessions). Private to app/stream.

#include "app/stream/link/BrokerClient.h"
#include "platform/core/Mutex.h"
#include "transport/api/quorvane_transport.h"
#include "wire/MessageCutter.h"

#include <atomic>
#include <memory>
#include <span>
#include <vector>

namespace Quorvane::Stream {

// A transport handle is freed by whoever lets go of it last: close() or a call in flight.
struct BrokerClient::ClientHandle {
  ct_client* client = nullptr;
  explicit ClientHandle(ct_client* c) : client(c) {}
  ~ClientHandle() { ct_client_free(client); }
};
struct BrokerClient::SessionHandle {
  ct_session* session = nullptr;
  explicit SessionHandle(ct_session* s) : session(s) {}
  ~SessionHandle() { ct_session_free(session); }
};

// One monitor's own session: it only receives, cutting under its own lock and routing through
// its owner. Kept alive by itself (selfRetain) while its callback may run.
class BrokerClient::HeadSession {
public:
  HeadSession(uint8_t index, std::shared_ptr<SessionHandle> session,
              std::weak_ptr<BrokerClient> owner)
      : session_(std::move(session)), owner_(std::move(owner)) {
    (void)index; // the owner's map holds the index
  }
  void Install(std::shared_ptr<HeadSession> self) {
    selfRetain_ = std::move(self);
    ct_session_on_recv(session_->session, &HeadSession::OnBytes, this);
  }
  // Stops the callback, then lets go of itself.
  void Close() {
    ct_session_close(session_->session);
    selfRetain_.reset();
  }
  ct_session* Raw() const { return session_->session; }

private:
  static void OnBytes(void* context, const uint8_t* bytes, size_t length) {
    if (context == nullptr || bytes == nullptr || length == 0)
      return;
    static_cast<HeadSession*>(context)->Handle({bytes, length});
  }
  void Handle(std::span<const uint8_t> bytes) {
    std::vector<CutMessage> messages;
    uint64_t video = 0;
    {
      Platform::MutexLock lock(lock_);
      video = cutter_.Feed(bytes, messages);
    }
    auto owner = owner_.lock();
    if (!owner)
      return;
    owner->AddHeadBytes(bytes.size(), video);
    if (!messages.empty())
      owner->Route(std::move(messages), handshakes_);
  }

  std::shared_ptr<SessionHandle> session_;
  std::weak_ptr<BrokerClient> owner_;
  Platform::Mutex lock_; // never held with the owner's recvLock_
  MessageCutter cutter_ QV_GUARDED_BY(lock_);
  std::shared_ptr<HeadSession> selfRetain_;
  std::atomic<uint32_t> handshakes_{0}; // the machine's, on this head's session
};

} // namespace Quorvane::Stream
