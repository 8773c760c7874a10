#pragma once

// The simulated machine's USB side: what a guest operating system does with a device the client
// hands over. It takes the USB packets the client relays (stream messages of type 19), and on
// each device's arrival reads its descriptors back through the tunnelled control transfers and
// compares them with the arrival's; for a mass-storage device it then reads the capacity, reads
// the first readBytes of the medium, writes writeBytes of a known pattern after them and reads
// that back, every command through SCSI over bulk-only transport with the far side's batching
// presenter, as a guest's driver would: one command at a time, each data stage queued as
// several URBs at once with the status read queued behind them (writes go as 4 MiB commands,
// reads as 64 KiB ones the read-ahead serves).
// Each finding is one JSON line for the machine's record: "usbArrival", "usbDescriptors", "usbDisk"
// (SHA-256 of what was read, written and read back, and the rates), "usbDiskCut" (the exercise
// was cut by the device being served anew, and runs again on its next presentation) and
// "usbDeparture".
// A device that departs, or arrives again while present (served anew), takes the requests still
// outstanding for it along: they fail at once, however quickly the next arrival follows. A
// presentation already over when the guest comes to it is passed over, unrecorded. An
// answer for a request the guest no longer waits for is dropped and counted: "late" when the
// guest had given up on it, "unexpected" when it was answered already or never asked (a second
// answer).
//
// Threads: OnPacket and TakeOutgoing are called by the machine's I/O thread; the guest's own
// thread runs the commands and blocks on their answers, and calls wake (outside mutex_) when it
// queued packets for the machine to take. Everything shared is under mutex_.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/Mutex.h"
#include "usbserver/BotPresenter.h"
#include "wireformat/UsbPackets.h"

namespace Quorvane::Lab {

struct LabUsbGuestOptions {
  uint64_t readBytes = 64ull << 20;
  uint64_t writeBytes = 8ull << 20;
  uint32_t batchMode = 7; // the presenter's batching mode when the server offers batching
};

class LabUsbGuest {
public:
  using RecordFn = std::function<void(const std::string& jsonLine)>;
  // wake: the machine's next turn, asked for when packets wait for TakeOutgoing. A guest's
  // transfer is one round of the machine's turns after another, so a packet left for a polled
  // turn would add that turn's wait to every stage of every command.
  LabUsbGuest(LabUsbGuestOptions options, RecordFn record, std::function<void()> wake);
  ~LabUsbGuest();
  LabUsbGuest(const LabUsbGuest&) = delete;
  LabUsbGuest& operator=(const LabUsbGuest&) = delete;

  // One USB packet from the client (header and payload).
  void OnPacket(const uint8_t* data, size_t size);
  // The packets for the client, in order.
  std::vector<std::vector<uint8_t>> TakeOutgoing();

  struct AnswerCounts {
    uint64_t late = 0;
    uint64_t unexpected = 0;
  };
  AnswerCounts StrayAnswers();

  struct Result {
    uint32_t status = 0; // NTSTATUS
    uint32_t actual = 0;
    std::vector<uint8_t> data;
  };

private:
  void Run();
  struct Arrival {
    Usb::UsbArrival record;
    uint64_t presentation = 0; // the device's presentation it opens
  };
  void Exercise(const Arrival& arrival);
  // Under mutex_: an answer for urbId came; false when the guest does not wait for it.
  bool TakeAnswerLocked(uint64_t urbId) QV_REQUIRES(mutex_);
  // Guest thread: the request goes out and its answer is awaited; false (nothing to send) when
  // the device's presentation in use has ended.
  bool NoteOutstanding(uint64_t urbId, uint32_t device);
  bool CheckDescriptors(const Usb::UsbArrival& arrival);
  void ExerciseDisk(uint32_t device, const Usb::QuorvaneUsbBotInterface& bot);
  std::optional<Result> Control(uint32_t device, const uint8_t setup[8], uint16_t length);
  std::optional<Result> Bulk(uint32_t device, uint8_t endpoint, const std::vector<uint8_t>& out,
                             uint32_t inLength);
  // Queues one bulk URB and returns its id for Await; one the presenter completes at once is
  // already done.
  uint64_t StartBulk(uint32_t device, uint8_t endpoint, const uint8_t* out, size_t outLength,
                     uint32_t inLength);
  // One command's three stages; an OUT command's `length` bytes come from `out`, the data of an
  // IN command lands in `in`.
  bool Command(uint32_t device, const Usb::QuorvaneUsbBotInterface& bot,
               const std::vector<uint8_t>& cdb, uint32_t length, bool toDevice, const uint8_t* out,
               std::vector<uint8_t>* in);
  std::optional<Result> Await(uint64_t urbId, uint32_t device);
  // One packet of `head` then `data`, built in place: a write's data is copied once on its way
  // out, as the guest's own work is not what the rates measure.
  void Queue(uint16_t type, const std::vector<uint8_t>& head, std::span<const uint8_t> data = {});
  void Fail(uint32_t device, const std::string& what);

  const LabUsbGuestOptions options_;
  const RecordFn record_;
  const std::function<void()> wake_;
  Usb::QuorvaneUsbBotPresenter presenter_;
  Platform::Mutex mutex_;
  Platform::CondVar changed_;
  bool quit_ QV_GUARDED_BY(mutex_) = false;
  std::deque<Arrival> arrivals_ QV_GUARDED_BY(mutex_);
  // Per device: its presentations so far (each arrival while present and each departure ends
  // one), and whether it is present now.
  std::map<uint32_t, uint64_t> presentation_ QV_GUARDED_BY(mutex_);
  std::set<uint32_t> present_ QV_GUARDED_BY(mutex_);
  std::map<uint64_t, Result> done_ QV_GUARDED_BY(mutex_);
  std::set<uint64_t> outstanding_ QV_GUARDED_BY(mutex_); // answers awaited
  std::set<uint64_t> abandoned_ QV_GUARDED_BY(mutex_);   // given up, not answered yet
  AnswerCounts stray_ QV_GUARDED_BY(mutex_);
  std::vector<std::vector<uint8_t>> outgoing_ QV_GUARDED_BY(mutex_);
  std::map<uint32_t, bool> exercised_; // guest thread only
  uint64_t exercising_ = 0;            // guest thread only: the presentation being used
  uint64_t nextUrb_ = 0;               // guest thread only
  uint32_t nextTag_ = 0;               // guest thread only
  std::thread thread_;
};

} // namespace Quorvane::Lab
