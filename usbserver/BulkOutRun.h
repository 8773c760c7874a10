#pragma once
// A run of one mass-storage interface's bulk OUT URBs that wait back to back in the pump's queue,
// moved to the device as one transfer. A guest queues a long write's data stage as many URBs at
// once, as its driver queues a scatter list. Run one at a time, each URB leaves the device idle
// while its answer goes out and the lane passes to the next worker, and beside a 64 KiB URB's
// time on a USB 2 medium that pause is a fair share, more when the machine is busy. A host
// controller keeps an endpoint's queued URBs going back to back; one transfer does the same.
//
// Only URBs of whole packets (a multiple of the endpoint's wMaxPacketSize) make a run, so the
// device sees the very packets the URBs one by one would give it: no short packet moves or
// appears, and a command block (31 bytes) never joins one. A run holds at most
// kMaxBulkTransferLength bytes.
//
// Bookkeeping only: the pump carries out the transfer and sends the answers.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Quorvane::Usb {

class BulkOutRun {
public:
  struct Answer {
    uint32_t ntStatus = 0;
    uint32_t usbdStatus = 0;
    uint32_t actual = 0;
  };

  // An endpoint whose packet size is not known (0) makes no run.
  explicit BulkOutRun(uint16_t maxPacket) : maxPacket_(maxPacket) {}

  // Adds a URB of `length` bytes with its time-out (0: none) when it may go in the same transfer
  // as those before it; false leaves the run as it was.
  bool Join(uint32_t length, uint32_t timeoutMs);
  size_t Count() const { return lengths_.size(); }
  uint32_t Bytes() const { return bytes_; }
  // The URBs' time-outs added up, for the transfer that carries them all; 0 when one has none.
  uint32_t TimeoutMs() const { return unlimited_ ? 0 : timeoutMs_; }

  // The answers of the run's URBs, first to last, for the transfer's URB status and the bytes it
  // moved. A transfer that failed answers every URB with its status and nothing moved: the
  // back-ends give no count for a failed transfer, and a guest learns what the device kept from
  // the command's status (the CSW's residue), as from a scatter list that failed. One that
  // succeeded answers each URB it covered; when it moved less than the run (the device took
  // fewer bytes than were queued), the URB it ended in gets what of it went and the URBs after
  // are left out of the answers, to go to the device on their own as they would have.
  std::vector<Answer> Settle(uint32_t urbStatus, uint32_t actual) const;

private:
  const uint16_t maxPacket_;
  std::vector<uint32_t> lengths_;
  uint32_t bytes_ = 0;
  uint32_t timeoutMs_ = 0;
  bool unlimited_ = false;
};

} // namespace Quorvane::Usb
