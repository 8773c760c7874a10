#pragma once
// Test support: a deterministic simulated network on a clock the test moves. Sockets opened on it
// are DatagramSockets, so the QUIC driver, the punch and the upgrade run on it as on UDP, while
// delay, loss, reordering, a bottleneck with a drop-tail queue, cut links and address
// translation happen in simulated time, the same way on every run for one seed.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <queue>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "transport/base/Clock.h"
#include "transport/net/Address.h"
#include "transport/net/DatagramSocket.h"

namespace Quorvane::Transport::Testing {

// Simulated monotonic time; starts at one second so that 0 keeps meaning "never".
class SimClock final : public Clock {
public:
  explicit SimClock(uint64_t startMs = 1000) : ns_(startMs * 1000000u) {}
  uint64_t NowNs() const override { return ns_.load(); }
  void AdvanceNs(uint64_t ns) { ns_ += ns; }
  void AdvanceMs(uint64_t ms) { ns_ += ms * 1000000u; }
  // Never backwards.
  void SetNs(uint64_t ns) {
    if (ns > ns_.load())
      ns_ = ns;
  }

private:
  std::atomic<uint64_t> ns_;
};

// One direction of the path between two hosts (IP addresses).
struct LinkConditions {
  uint64_t delayMs = 0;
  // Each datagram waits a further 0..jitterMs (uniform), so a later one may overtake.
  uint64_t jitterMs = 0;
  // Chance of each datagram being lost, 0..1.
  double loss = 0;
  // A bottleneck of this many bits per second (0: none) ahead of the delay, with a drop-tail
  // queue of queuePackets datagrams (0: unbounded).
  uint64_t rateBps = 0;
  size_t queuePackets = 0;
  // Everything sent is lost.
  bool cut = false;
};

class SimNetwork;

class SimSocket final : public Net::DatagramSocket {
public:
  ~SimSocket() override;
  SimSocket(const SimSocket&) = delete;
  SimSocket& operator=(const SimSocket&) = delete;

  bool IsOpen() const override { return true; }
  bool IsV6() const override { return false; }
  uint16_t LocalPort() const override { return local_.Port(); }
  bool LocalAddress(const Net::Address& peer, Net::Address& out) const override;
  const Net::Address& Local() const { return local_; }

  // Always true for a reachable family, as for UDP: a lost datagram is lost silently.
  bool SendTo(const uint8_t* data, size_t length, const Net::Address& to) const override;
  size_t SendBatchSegmented(const uint8_t* data, const uint16_t* sizes, size_t count,
                            const Net::Address& to) const override;
  // Takes what has arrived. Never waits in real time: simulated time moves only when the test
  // moves it, or, once the network drives time on waits (SimNetwork::DriveTimeOnWait), when a
  // receive with a time-out finds nothing.
  ptrdiff_t RecvFrom(uint8_t* buffer, size_t capacity, Net::Address& from,
                     int timeoutMs) const override;
  // As the receive: until something arrived, the pipe was woken or the time-out passed, on
  // simulated time when the network drives it, else a real wait that only the pipe cuts short
  // (what arrives meanwhile is seen at its end).
  int WaitReadable(const Net::WakePipe* wake, int timeoutMs) const override;
  size_t Queued() const;

private:
  friend class SimNetwork;
  SimSocket(SimNetwork& network, const Net::Address& local) : network_(network), local_(local) {}
  SimNetwork& network_;
  const Net::Address local_;
};

// Threads: any; several threads may wait in driven waits at once. stepMutex_ lets one waiting
// thread's step run at a time; mutex_ guards the hosts, links and waits.
class SimNetwork {
public:
  struct Counts {
    uint64_t sent = 0, delivered = 0, lost = 0, queueDrops = 0, filtered = 0, unreachable = 0;
    // The most datagrams one socket sent at one instant: a paced sender's bursts stay short.
    uint64_t largestBurst = 0;
  };

  explicit SimNetwork(const SimClock& clock, uint64_t seed = 1);
  // The network must outlive its sockets.
  ~SimNetwork() = default;

  // A socket at an IPv4 address; port 0 picks a free one. Null when the address is taken.
  std::unique_ptr<SimSocket> Open(const std::string& ip, uint16_t port = 0);

  // Conditions from host `fromIp` to host `toIp` (as addressed, before translation); every other
  // pair gets the default.
  void SetLink(const std::string& fromIp, const std::string& toIp, LinkConditions conditions);
  void SetDefaultLink(LinkConditions conditions);
  enum class NatKind : uint8_t {
    // Each inside socket keeps one public port for every destination; a datagram to that port
    // passes only from a host the inside socket has sent to.
    addressRestricted,
    // Each inside socket gets a new public port for every destination address (ip:port), which
    // passes only datagrams from that destination: what a STUN server saw is no use to a peer.
    symmetric,
  };
  // Puts the host insideIp behind a NAT with the public address publicIp. Inside hosts are
  // reachable directly only from hosts behind the same NAT (same public address).
  void AddNat(const std::string& insideIp, const std::string& publicIp,
              NatKind kind = NatKind::addressRestricted);
  // The public address an inside socket appears as (to `to`, for a symmetric NAT; empty before it
  // sent anything there).
  Net::Address MappedAddress(const Net::Address& inside, const Net::Address& to = {}) const;

  // Hands every datagram whose arrival time has come to its socket.
  void Deliver();
  // From here on a receive with a time-out that finds nothing moves the simulated time itself, a
  // millisecond at a time (or straight to the next arrival when that is sooner), running `step`
  // (the test's other ends: servers, peers) before each move, until something arrives for the
  // socket or the time-out has passed. For code that blocks on one thread, as a STUN query or a
  // path race does, or that waits in a loop, as a session's I/O thread does (its wake-up pipe
  // ends the wait too); the clock is this network's own. `step` runs on the thread that waits,
  // never on two at once. Several threads may wait at once: none moves time past another's
  // time-out while that one waits.
  void DriveTimeOnWait(SimClock& clock, std::function<void()> step = {});
  // The time at which the calling thread's last driven wait ran out, as that wait saw it. Another
  // waiter moves time on as soon as it has ended, so the clock read afterwards may be later.
  static uint64_t LastTimeOutNs();
  // Time of the next arrival in nanoseconds, or UINT64_MAX when nothing is in flight.
  uint64_t NextArrivalNs() const;
  Counts Figures() const;

private:
  friend class SimSocket;
  struct InFlight {
    uint64_t arrivalNs = 0;
    uint64_t order = 0;
    Net::Address from, to;
    std::vector<uint8_t> bytes;
    bool operator>(const InFlight& o) const {
      return arrivalNs != o.arrivalNs ? arrivalNs > o.arrivalNs : order > o.order;
    }
  };
  struct Link {
    LinkConditions conditions;
    bool own = false;                // set by SetLink; else the default, as it stands at each send
    std::deque<uint64_t> departures; // of datagrams still queued at the bottleneck
    uint64_t lastDepartureNs = 0;
  };
  struct Nat {
    std::string publicIp;
    NatKind kind = NatKind::addressRestricted;
  };
  struct Mapping {
    uint16_t publicPort = 0;
    std::set<std::string> permitted; // hosts the inside socket sent to
  };
  struct Received {
    Net::Address from;
    std::vector<uint8_t> bytes;
  };

  void Send(const SimSocket& socket, const uint8_t* data, size_t length, const Net::Address& to);
  ptrdiff_t Receive(const SimSocket& socket, uint8_t* buffer, size_t capacity, Net::Address& from);
  ptrdiff_t ReceiveWaiting(const SimSocket& socket, uint8_t* buffer, size_t capacity,
                           Net::Address& from, int timeoutMs);
  int WaitReadable(const SimSocket& socket, const Net::WakePipe* wake, int timeoutMs);
  // Moves the driven clock and runs the step until done() or the time-out; false on time-out.
  bool DriveUntil(int timeoutMs, const std::function<bool()>& done);
  // One move of the driven clock towards `until` (see DriveTimeOnWait); false once it has come.
  bool AdvanceTowards(uint64_t until);
  size_t QueuedFor(const SimSocket& socket) const;
  void Close(const SimSocket& socket);
  Link& LinkFor(const std::string& fromIp, const std::string& toIp);
  // The source the far end sees, after the NAT if any (under mutex_).
  Net::Address Translate(const Net::Address& from, const Net::Address& to);
  // Both hosts are behind one NAT (its inside addresses form one private network; under mutex_).
  bool SamePrivateNetwork(const std::string& aIp, const std::string& bIp) const;
  // Inside "ip:port", and for a symmetric NAT ">" and the destination's "ip:port".
  static std::string MappingKey(const Nat& nat, const Net::Address& inside, const Net::Address& to);
  // The inside socket a datagram to `to` reaches, or empty when the NAT filters it.
  bool ResolveInbound(const Net::Address& from, Net::Address& to);
  uint16_t FreePort(const std::string& ip) const;

  const SimClock& clock_;
  // Set once by DriveTimeOnWait, before the sockets are used.
  SimClock* drivenClock_ = nullptr;
  std::function<void()> step_;
  std::recursive_mutex stepMutex_; // one step at a time, whichever thread waits
  static constexpr uint64_t kDriveStepNs = 1000000;
  mutable std::mutex mutex_;
  std::multiset<uint64_t> waitDeadlines_; // of the driven waits under way (under mutex_)
  std::mt19937_64 random_;
  uint64_t order_ = 0;
  LinkConditions default_;
  std::map<std::pair<std::string, std::string>, Link> links_;
  std::map<std::string, Nat> natInsideToPublic_; // by inside ip
  std::map<std::string, Mapping> mappings_;      // by MappingKey
  // Public "ip:port" to the inside socket and its mapping's key.
  std::map<std::string, std::pair<Net::Address, std::string>> publicToInside_;
  std::map<std::string, std::deque<Received>> inboxes_; // by local "ip:port"
  std::priority_queue<InFlight, std::vector<InFlight>, std::greater<InFlight>> inFlight_;
  Counts counts_;
  std::map<std::string, std::pair<uint64_t, uint64_t>> bursts_; // by sender: instant, count
};

} // namespace Quorvane::Transport::Testing
