#pragma once
// A user-space stand-in for a bad network path between two UDP endpoints on loopback. One end
// (the source) sends to the link's listen address; the link forwards to a fixed target from a
// socket of its own, and forwards the target's answers back to the address the source last sent
// from. Each datagram may be delayed, jittered, lost, held back behind the next one or sent twice,
// decided by a random stream seeded per direction, so one seed gives one sequence of decisions for
// the same sequence of datagrams. Either direction can be cut and restored at any time.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "platform/core/Mutex.h"
#include "transport/base/Status.h"
#include "transport/net/Address.h"
#include "transport/net/UdpSocket.h"
#include "transport/net/WakePipe.h"

namespace Quorvane::Lab {

struct LinkProfile {
  // Each datagram waits delayMs plus a uniform draw in [-jitterMs, +jitterMs] (never below zero).
  // Datagrams leave in the order of their release times, so jitter alone reorders, as on a real
  // path.
  uint32_t delayMs = 0;
  uint32_t jitterMs = 0;
  double lossPercent = 0;
  // A reordered datagram is held until the next datagram of its direction has left (or, on a quiet
  // path, kReorderHoldMs after its own release time).
  double reorderPercent = 0;
  double duplicatePercent = 0;
  uint64_t seed = 1;
  // A bottleneck in each direction, ahead of the delay: datagrams leave it one after another at
  // rateMbps (0: no bottleneck), and one that finds queuePackets already waiting in it is dropped
  // (drop-tail; 0: no limit but the link's own).
  double rateMbps = 0;
  uint32_t queuePackets = 0;
};

enum class LinkDirection : int {
  toTarget = 0, // source -> link -> target
  toSource = 1, // target -> link -> source
};

class ImpairedLink {
public:
  static constexpr uint32_t kReorderHoldMs = 50;
  // What one link holds at most (datagrams and bytes); beyond this new arrivals are dropped as
  // overflow, as a router's full queue would.
  static constexpr size_t kMaxQueued = 65536;
  static constexpr size_t kMaxQueuedBytes = 64u << 20;

  struct Counters {
    uint64_t received = 0;   // arrived at the link
    uint64_t forwarded = 0;  // sent on, copies included
    uint64_t lost = 0;       // dropped by the loss draw
    uint64_t duplicated = 0; // extra copies made
    uint64_t reordered = 0;  // held back behind a later datagram
    uint64_t cut = 0;        // dropped because the direction was cut (on arrival or on release)
    uint64_t failed = 0;     // no source known yet, queue full, or the send failed
    uint64_t queueDrops = 0; // dropped by the bottleneck's full queue
  };

  ImpairedLink() = default;
  ~ImpairedLink() { Stop(); }
  ImpairedLink(const ImpairedLink&) = delete;
  ImpairedLink& operator=(const ImpairedLink&) = delete;

  // Forwards to target (a loopback address); listens on listenHost (numeric loopback text; empty
  // picks the loopback of the target's family) at listenPort (0 picks one), and starts the thread.
  Transport::Status Start(const Transport::Net::Address& target, const LinkProfile& profile,
                          const std::string& listenHost = "", uint16_t listenPort = 0);
  // Joins the forwarding thread; what is still queued is dropped. Safe to call twice.
  void Stop();

  // Applies to datagrams that arrive from now on; the random streams carry on.
  void SetProfile(const LinkProfile& profile);
  LinkProfile Profile() const;

  // Cut drops every datagram of the direction, including those already queued when they come due.
  void Cut();
  void Restore();
  void Cut(LinkDirection direction);
  void Restore(LinkDirection direction);
  bool IsCut(LinkDirection direction) const;
  // A NAT rebinding: from the next turn the link sends to the target from a fresh socket on a new
  // port (the old one is closed), so the target sees the source come from a new address. Answers
  // to the old port are lost, as after a real rebinding.
  void Rebind();
  // The port the target sees the link's traffic come from (changes with each Rebind).
  uint16_t OutwardPort() const { return outwardPort_.load(); }

  Counters Stats(LinkDirection direction) const;
  // Where the source is sending from, as last seen; empty before its first datagram.
  Transport::Net::Address SourceAddress() const;
  Transport::Net::Address ListenAddress() const { return listen_; }
  Transport::Net::Address TargetAddress() const { return target_; }
  uint16_t Port() const { return listen_.Port(); }

private:
  struct Direction;
  class Forwarder;
  void Run();

  Transport::Net::UdpSocket front_; // faces the source
  Transport::Net::UdpSocket back_;  // faces the target
  Transport::Net::Address listen_;
  Transport::Net::Address target_;
  Transport::Net::WakePipe wake_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> cut_[2] = {false, false};
  std::atomic<uint32_t> rebindsAsked_{0}; // Rebind calls; the forwarder catches up on its turn
  std::atomic<uint16_t> outwardPort_{0};
  // Guards profile_, counters_ and source_; taken briefly, never with another lock held.
  mutable Platform::Mutex mutex_;
  LinkProfile profile_ QV_GUARDED_BY(mutex_);
  uint64_t profileVersion_ QV_GUARDED_BY(mutex_) = 0;
  Counters counters_[2] QV_GUARDED_BY(mutex_);
  Transport::Net::Address source_ QV_GUARDED_BY(mutex_);
  std::thread thread_; // owned: joined by Stop
};

// The lab tool's "impair" command: runs one impaired link until interrupted, taking "cut",
// "restore" (optionally followed by "to-target" or "to-source"), "stats" and "quit" on stdin.
// argv[0] is the command's own name.
int RunImpairCommand(int argc, char** argv);

} // namespace Quorvane::Lab
