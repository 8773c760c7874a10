#pragma once
// Internal to the rendezvous client's source files: the connection state they share.
//
// Threads: requesting threads and the reader; each lock's share is written at its members.

#include <openssl/ssl.h>

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "transport/base/Mutex.h"
#include "transport/net/WakePipe.h"
#include "transport/rendezvous/RendezvousClient.h"

namespace Quorvane::Transport::Rendezvous {
namespace Detail {

inline constexpr const char* kTag = "TransportRdv";

// The socket under the TLS connection. Writes never raise SIGPIPE (MSG_NOSIGNAL). Neither reads
// nor writes block: the handshake and a send wait for the socket themselves, without the I/O
// mutex and until a deadline on the client's clock, and the reader holds the I/O mutex around
// SSL_read, where a post-handshake record such as a session ticket must not park it while
// senders wait.
struct BioSocket {
  int fd = -1;
};

} // namespace Detail

struct RendezvousClient::Impl {
  struct Waiter {
    RendezvousMessageType expected = RendezvousMessageType::unknown;
    bool done = false;
    RendezvousEnvelope reply;
    Status status;
  };

  // Lock order: see RendezvousClient. sendMutex before ioMutex.
  Mutex ioMutex; // ctx, ssl, fd, bio, generation
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  int fd = -1;
  std::unique_ptr<Detail::BioSocket> bio;
  // Counts closed connections: a send that waited for room without the I/O mutex finds out
  // whether its connection is still the one open.
  uint64_t generation = 0;
  Mutex sendMutex; // one whole frame at a time
  // The answer owed to the peer's latest ping (RFC 6455 lets an endpoint answer only the latest);
  // pongMutex is taken after sendMutex, and alone by the reader.
  Mutex pongMutex;
  std::vector<uint8_t> pendingPong QV_GUARDED_BY(pongMutex);
  std::atomic<bool> pongOwed{false};
  // Ends a dial's or a send's socket wait early, so that it looks at the clock again
  // (WakeWaiters).
  Net::WakePipe wake;

  Mutex waiterMutex;
  CondVar waiterCv;
  std::map<std::string, std::shared_ptr<Waiter>> waiters QV_GUARDED_BY(waiterMutex);
  // Ids of the frames this client sent lately, oldest first (guarded by waiterMutex): a reply
  // naming one of them that no request waits for any more is late, and dropped; a reply naming
  // an id never sent here is matched by its type.
  static constexpr size_t kRememberedIds = 256;
  std::deque<std::string> sentIds QV_GUARDED_BY(waiterMutex);
  std::set<std::string> sentIdSet QV_GUARDED_BY(waiterMutex);

  void RememberSentLocked(const std::string& id) QV_REQUIRES(waiterMutex) {
    if (!sentIdSet.insert(id).second)
      return;
    sentIds.push_back(id);
    if (sentIds.size() > kRememberedIds) {
      sentIdSet.erase(sentIds.front());
      sentIds.pop_front();
    }
  }
};

} // namespace Quorvane::Transport::Rendezvous
