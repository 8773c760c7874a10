#pragma once
// A relay for loopback tests and the lab tool. It learns each end of a session from that end's
// hellos, answers every hello, and forwards data and close packets to the other end re-sealed under
// its own direction keys and sequence numbers, checking tags and replays as a real relay does.

#include <array>
#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "lab/relay/RelayOutbox.h"
#include "platform/core/Mutex.h"
#include "transport/base/Status.h"
#include "transport/ice/RelayPath.h"
#include "transport/net/Address.h"
#include "transport/net/UdpSocket.h"
#include "transport/net/WakePipe.h"

namespace Quorvane::Lab {

class RelayServer {
public:
  struct Counters {
    uint64_t hellos = 0;
    uint64_t forwarded = 0;
    uint64_t dropped = 0;
    // CPU time of the serving thread (benchmarks read the relay's own cost per byte from it).
    uint64_t serveCpuUs = 0;
  };

  RelayServer() = default;
  ~RelayServer() { Stop(); }
  RelayServer(const RelayServer&) = delete;
  RelayServer& operator=(const RelayServer&) = delete;

  // Binds host:port (numeric loopback text; port 0 picks one) and starts the serving thread.
  Transport::Status Start(const std::string& host, uint16_t port = 0);
  // Joins the serving thread; safe to call twice.
  void Stop();

  // Registers (or replaces) a session the relay may carry.
  void AddSession(const uint8_t sessionId[16], const uint8_t secret[32]);
  // The address the relay has learnt for one end (client 0, host 1); empty when unknown.
  Transport::Net::Address EndAddress(const uint8_t sessionId[16], uint8_t role) const;
  Counters Stats() const;

  Transport::Net::Address ListenAddress() const { return address_; }
  uint16_t Port() const { return address_.Port(); }

private:
  struct End {
    Transport::Net::Address address;
    uint8_t inKey[Transport::Ice::kRelayKeySize] = {};  // end to relay
    uint8_t outKey[Transport::Ice::kRelayKeySize] = {}; // relay to end
    uint64_t outSequence = 0;
    std::unique_ptr<Transport::Ice::ReplayWindow> window;
  };
  struct Session {
    End ends[2];
    ~Session();
  };

  using SessionKey = std::array<uint8_t, 16>;
  // One received datagram of a read.
  struct Arrival {
    const uint8_t* data = nullptr;
    size_t length = 0;
    const Transport::Net::Address* from = nullptr;
  };
  static constexpr size_t kChunk = 64;
  void Serve();
  // A read's datagrams, kChunk at a time: their tags are checked side by side, then each is
  // handled in arrival order.
  void HandleRead(const Transport::Net::CoalescedReceiver& reader) QV_REQUIRES(mutex_);
  void HandleChunk(const Arrival* arrivals, size_t count) QV_REQUIRES(mutex_);
  void Handle(Session& session, const Transport::Ice::RelayHeader& header, const uint8_t* datagram,
              size_t length, const Transport::Net::Address& from, bool tagOk) QV_REQUIRES(mutex_);
  void Forward(Session& session, const Transport::Ice::RelayHeader& header, const uint8_t* datagram,
               size_t length, const Transport::Net::Address& from, bool tagOk) QV_REQUIRES(mutex_);
  // Seals a packet for an end into the outbox, which sends it once the read is handled.
  void SendTo(End& end, uint8_t role, Transport::Ice::RelayPacketType type,
              const uint8_t* sessionId, const uint8_t* payload, size_t payloadLength)
      QV_REQUIRES(mutex_);

  static constexpr size_t kSlotSize = RelayOutbox::kSlotSize;

  Transport::Net::UdpSocket socket_;
  Transport::Net::Address address_;
  Transport::Net::WakePipe wake_;
  std::atomic<bool> stop_{false};
  // Nothing else is locked while it is held.
  mutable Platform::Mutex mutex_;
  // By the 16 raw id bytes, compared in place: a key made per packet cost an allocation each.
  std::map<SessionKey, Session> sessions_ QV_GUARDED_BY(mutex_);
  Counters counters_ QV_GUARDED_BY(mutex_);
  // Serving thread only.
  RelayOutbox outbox_{socket_};
  std::thread thread_; // owned: joined by Stop
};

// The lab tool's "relay" command: serves the sessions listed in a file (one "<session id hex>
// <secret hex>" per line) until interrupted, or with --control those its parent hands it on
// standard input until that ends. argv[0] is the command's own name.
int RunRelayCommand(int argc, char** argv);

// The --control conversation: one answer line per request line, flushed at once, until `in`
// ends (see the command's --help).
void ServeRelayControl(RelayServer& server, std::istream& in, std::ostream& out);

} // namespace Quorvane::Lab
