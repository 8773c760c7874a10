#pragma once
// One DevicePump serves one captured device: a pool of 4 to 64 workers runs the far side's URB
// and BOT requests, one reader thread per interrupt IN endpoint keeps a read posted, and the
// mass-storage engines (when a factory provides them) see every request of their interface.
//
// The far side is not trusted: what it may hold in the pump is bounded. Requests wait in two
// queues, control transfers apart, each capped in packets and bytes; a request that finds its
// queue full is answered STATUS_INSUFFICIENT_RESOURCES at once. A few extra workers serve only
// control transfers, so requests that block in the device cannot starve the default pipe, and
// only kMaxParkedInterrupt workers at a time wait for interrupt data. A reader is started only
// for an interrupt IN endpoint the device's configuration has.
//
// A mass-storage interface is a state machine the guest steps through its bulk pipes (command,
// data, status), and a guest may queue several of its transfers at once: everything for one
// interface's pipes (plain URBs and BOT requests) runs one at a time, in the order it came,
// whichever worker takes it. Bulk OUT URBs of whole packets waiting back to back on such a lane
// go to the device as one transfer (BulkOutRun), as a host controller keeps them going: beyond
// what the queue's caps count, a lane's worker holds at most kMaxBulkTransferLength of them, and
// the lane a buffer of that size. Interrupt OUT transfers of one endpoint run one at a time too,
// as a host controller's endpoint queue runs them: a device that never takes them holds one
// worker, not the pool, and the rest wait in the bounded queue.
//
// Threads: the session thread calls Start, Submit, Stream, Stop and reads deviceGone; workers
// run Execute; readers run InterruptReaderLoop. Lock order: endpointMutex_ before an
// endpoint's mutex; queueMutex_ and resetMutex_ are never held across a transfer or a send.

#include "platform/core/Mutex.h"
#include "usbserver/BridgeSocketLink.h"
#include "usbserver/BulkOutRun.h"
#include "usbserver/DescriptorHelpers.h"
#include "usbserver/InterruptStream.h"
#include "usbserver/MassStorage.h"
#include "usbserver/UsbBackend.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace Quorvane::Usb {

// The mass-storage prefetch engine of one interface; filled in by a later piece of the server.
class IBotEngine {
public:
  virtual ~IBotEngine() = default;
  virtual const QuorvaneUsbBotInterface& Interface() const = 0;
  // True when the engine answered the URB itself.
  virtual bool OnPlainUrb(uint8_t type, uint8_t endpoint, const uint8_t setup[8],
                          const uint8_t* out, uint32_t outLength, uint32_t inLength,
                          uint32_t& ntStatus, uint32_t& usbdStatus, uint32_t& actual,
                          std::vector<uint8_t>& data) = 0;
  virtual void OnRequest(const uint8_t* packet, size_t size,
                         const QUORVANE_USB_BOT_REQUEST& request, const uint8_t* outData) = 0;
  // The engine's own work after a request was answered (its read-ahead). The pump calls it once
  // the interface's next request may start, so that request can cut the work short.
  virtual void AfterRequest() {}
};

struct BotEngineHooks {
  QuorvaneUsbBotTransport transport;
  std::function<bool(const std::vector<uint8_t>&)> send;
  std::function<bool()> stopping;
};

class IInterruptPusher {
public:
  virtual ~IInterruptPusher() = default;
  virtual void OnRead(uint32_t status, uint32_t usbdStatus, const uint8_t* data,
                      uint32_t length) = 0;
  virtual void Open(uint32_t epoch, uint32_t window) = 0;
  virtual void Credit(uint32_t epoch, uint32_t credits) = 0;
  virtual void Close(uint32_t epoch) = 0;
};

// What a session may offer beyond plain URBs. Without an engine factory no batching is offered
// (BOT requests are refused with STATUS_INVALID_PARAMETER); without a pusher factory no push
// is offered and stream requests are dropped.
struct CaptureServices {
  std::function<std::unique_ptr<IBotEngine>(const QuorvaneUsbBotInterface&, uint32_t mode,
                                            BotEngineHooks hooks)>
      engines;
  std::function<std::unique_ptr<IInterruptPusher>(uint32_t device, uint8_t endpoint,
                                                  std::function<bool(const uint8_t*, size_t)> send)>
      pushers;
  // Pause of medium loading between NOT READY retries; empty sleeps for real.
  std::function<void(uint32_t)> sleepMs;

  uint8_t ArrivalFlags() const;
};

class DevicePump {
public:
  static constexpr size_t kStartWorkers = 4;
  static constexpr size_t kMaxWorkers = 64;
  static constexpr size_t kMaxBacklog = 32;
  static constexpr size_t kControlWorkers = 4;
  static constexpr size_t kMaxQueuedPackets = 256;
  static constexpr size_t kMaxQueuedBytes = 16u << 20;
  static constexpr size_t kMaxQueuedControl = 64;
  static constexpr size_t kMaxQueuedControlBytes = 4u << 20;
  static constexpr size_t kMaxParkedInterrupt = 16;
  static constexpr uint32_t kMaxReadPauseMs = 1000;

  DevicePump(IUsbBackend& backend, IUsbLink& link, uint32_t device,
             const CaptureServices& services = {});
  ~DevicePump();
  DevicePump(const DevicePump&) = delete;
  DevicePump& operator=(const DevicePump&) = delete;

  void Start();
  void Submit(std::vector<uint8_t> packet);
  void Stream(const QUORVANE_USB_INT_STREAM& request);
  void Stop();
  bool DeviceGone() const { return deviceGone_.load(); }

  // For tests: the worker pool's size.
  size_t WorkerCount();
  // For tests: whether an interrupt endpoint's reader is still reading (false once it has ended,
  // or when none was started).
  bool ReaderRunning(uint8_t endpoint);

private:
  struct InterruptEndpoint {
    UsbTransfer readTransfer;
    Platform::Mutex mutex;
    Platform::CondVar dataReady;
    std::deque<std::vector<uint8_t>> backlog QV_GUARDED_BY(mutex);
    std::thread reader;
    bool finished QV_GUARDED_BY(mutex) = false;
    std::unique_ptr<IInterruptPusher> pusher;
  };

  struct Queued {
    std::vector<uint8_t> packet;
    uint8_t lane = 0; // the bulk OUT endpoint of the mass-storage interface it uses; 0 for none
    uint32_t runLength = 0; // a plain bulk OUT URB with data on its lane: its length
    uint32_t runTimeoutMs = 0;
  };
  struct Queue {
    std::deque<Queued> packets;
    size_t bytes = 0;
    bool refusing = false; // logs a full queue once per episode
  };

  void WorkerLoop();
  void StartWorkerLocked() QV_REQUIRES(queueMutex_);
  // The next packet a worker may run; for a bulk OUT URB, with the lane's URBs that join its run.
  bool TakeLocked(std::vector<std::vector<uint8_t>>& packets, bool& data, uint8_t& lane)
      QV_REQUIRES(queueMutex_);
  void TakeRunLocked(size_t first, std::vector<size_t>& taken) QV_REQUIRES(queueMutex_);
  size_t RunnableLocked() const QV_REQUIRES(queueMutex_);
  // The packet's lane and, for a URB that may join a run, the run fields.
  void Classify(Queued& queued) const;
  uint16_t RunPacketSize(uint8_t lane) const;
  // False (logged once per endpoint) when the configuration in force has no such endpoint.
  bool IsInterruptInEndpoint(uint8_t endpoint);
  void Refuse(const std::vector<uint8_t>& packet, uint32_t ntStatus);
  // Returns the engine whose AfterRequest is owed once the packet's lane is free.
  IBotEngine* Execute(std::vector<uint8_t>& packet);
  IBotEngine* ExecuteBot(std::vector<uint8_t>& packet);
  void ExecuteRun(std::vector<std::vector<uint8_t>>& packets);
  // True when an engine answered the URB itself (its answer in the fields).
  bool EngineAnswers(const UsbTransfer& t, const uint8_t* out, uint32_t outLength,
                     uint32_t inLength, uint32_t& ntStatus, uint32_t& usbdStatus, uint32_t& actual,
                     std::vector<uint8_t>& data);
  void TransferAndAnswer(uint64_t urbId, const UsbTransfer& t, const uint8_t* out,
                         uint32_t outLength);
  // Bulk OUT URBs the engines left to the device, first to last, in runs as they join.
  void TransferRuns(const std::vector<const UsbUrbRequest*>& urbs);
  // One transfer for the run's URBs (the first run.Count() of urbs); their answers.
  std::vector<BulkOutRun::Answer> TransferRun(const BulkOutRun& run,
                                              const UsbUrbRequest* const* urbs);
  void SendResponse(uint64_t urbId, uint32_t ntStatus, uint32_t usbdStatus, uint32_t actual,
                    const uint8_t* data, size_t size);
  void NoteDeviceGone();
  uint32_t RunTransfer(const UsbTransfer& t, const uint8_t* out, uint32_t outLength,
                       uint32_t& actual, std::vector<uint8_t>& in);
  void ServeInterruptIn(uint64_t urbId, const UsbTransfer& transfer, uint32_t timeoutMs);
  void ServeParkedInterruptIn(uint64_t urbId, const UsbTransfer& transfer, uint32_t timeoutMs,
                              InterruptEndpoint& ep);
  std::shared_ptr<InterruptEndpoint> StartReaderLocked(const UsbTransfer& transfer)
      QV_REQUIRES(endpointMutex_);
  void InterruptReaderLoop(InterruptEndpoint& endpoint);
  BotEngineHooks MakeHooks(const QuorvaneUsbBotInterface& interface);

  IUsbBackend& backend_;
  IUsbLink& link_;
  const uint32_t device_;
  CaptureServices services_;
  std::vector<QuorvaneUsbBotInterface> botInterfaces_;
  // Runs on each mass-storage interface's lane (by its bulk OUT endpoint), fixed once Start has
  // run: the endpoint's wMaxPacketSize, and the buffer of kMaxBulkTransferLength a run's bytes
  // are gathered in, used only by the worker that holds the lane. Start makes the buffer and
  // touches every page of it: a megabyte of fresh memory is page faults, and on the way from one
  // transfer to the next they idle the device as long as the turnaround runs save.
  struct RunLane {
    uint16_t maxPacket = 0;
    std::vector<uint8_t> buffer;
  };
  std::map<uint8_t, RunLane> runLanes_;
  std::vector<std::unique_ptr<IBotEngine>> engines_;
  Platform::Mutex resetMutex_;
  Platform::Mutex queueMutex_;
  Platform::CondVar workAvailable_;
  Platform::CondVar transferDone_;
  Queue queue_ QV_GUARDED_BY(queueMutex_);
  Queue controlQueue_ QV_GUARDED_BY(queueMutex_);
  std::vector<std::thread> workers_ QV_GUARDED_BY(queueMutex_);
  size_t idleWorkers_ QV_GUARDED_BY(queueMutex_) = 0;
  size_t dataBusy_ QV_GUARDED_BY(queueMutex_) = 0;
  // The lanes a worker is running a packet of.
  std::vector<uint8_t> busyLanes_ QV_GUARDED_BY(queueMutex_);
  size_t parkedInterrupt_ QV_GUARDED_BY(endpointMutex_) = 0;
  std::vector<uint8_t> refusedEndpoints_ QV_GUARDED_BY(endpointMutex_);
  std::atomic<bool> stopRequested_{false};
  std::atomic<bool> deviceGone_{false};
  std::atomic<int> inFlight_{0};
  Platform::Mutex endpointMutex_;
  // Shared so that a worker still waiting on a replaced record keeps it alive.
  std::map<uint8_t, std::shared_ptr<InterruptEndpoint>> endpoints_ QV_GUARDED_BY(endpointMutex_);
};

// Mass-storage start-up on a device's back-end.
std::vector<QuorvaneUsbBotInterface> BotInterfaces(IUsbBackend& backend);
bool ResetBot(IUsbBackend& backend, const QuorvaneUsbBotInterface& interface);
void ResetMassStorage(IUsbBackend& backend);
void LoadMedium(IUsbBackend& backend, const std::function<void(uint32_t)>& sleepMs = {});

} // namespace Quorvane::Usb
