#pragma once
// The packets the relay forwards while it works through one read, held per destination and sent
// when the read is done. The two ends of a session take turns in a read (a client's run, then
// the host's), and a single batch that went out each time the destination changed cost a system
// call for every run or so; held apart, each destination's packets leave by one segmented send.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "transport/ice/RelayPath.h"
#include "transport/net/Address.h"
#include "transport/net/DatagramSocket.h"

namespace Quorvane::Lab {

class RelayOutbox {
public:
  static constexpr size_t kDestinations = 4;
  static constexpr size_t kBatch = 64;
  static constexpr size_t kSlotSize = 2048;

  explicit RelayOutbox(const Transport::Net::DatagramSocket& socket);
  RelayOutbox(const RelayOutbox&) = delete;
  RelayOutbox& operator=(const RelayOutbox&) = delete;

  // Where the next packet of up to `size` bytes for `to` is to be written, making room first
  // (sending a full batch, or every batch when all destinations are taken); nullptr when `size`
  // exceeds a slot. Queue(size) then takes the packet written there, whole.
  uint8_t* Place(const Transport::Net::Address& to, size_t size);
  void Queue(size_t size);
  // Queue for a relay packet framed without its tag (Ice::FrameRelayPacket): the tag under
  // `key` is written as its batch leaves, together with the batch's other tags.
  void QueueUntagged(size_t size, const uint8_t key[Transport::Ice::kRelayKeySize]);
  // Sends everything held, destination by destination.
  void Flush();
  // System calls that sent (diagnostics and tests).
  uint64_t Sends() const { return sends_; }

private:
  struct Batch {
    Transport::Net::Address to;
    std::vector<uint8_t> bytes = std::vector<uint8_t>(kBatch * kSlotSize);
    std::array<uint16_t, kBatch> sizes{};
    // The tag keys of packets queued untagged (key words as SipHash takes them), wiped once used.
    std::array<std::array<uint64_t, 2>, kBatch> keys{};
    std::array<bool, kBatch> untagged{};
    size_t count = 0, used = 0;
    bool anyUntagged = false;
  };
  Batch* Find(const Transport::Net::Address& to);
  void Take(size_t size, const uint8_t* key);
  static void TagUntagged(Batch& batch);
  void Send(Batch& batch);

  const Transport::Net::DatagramSocket& socket_;
  std::array<Batch, kDestinations> batches_;
  Batch* placed_ = nullptr; // the batch of the last Place, until Queue
  uint64_t sends_ = 0;
};

} // namespace Quorvane::Lab
