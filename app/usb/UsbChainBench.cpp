// UsbChainBatching/<mode>/<rtt ms>: the sequential reads of UsbBatching through the whole chain
// the product runs: guest and presenter → a delay line of half the round trip → UsbBridge → a
// unix socket → the server's BridgeSocketLink → capture session → device pump → batching engine
// → a FakeBotDisk behind the same 40 MB/s medium, and the answers back through a delay line.
// Beside UsbBatching (the engine alone) it shows what the bridge, the socket, the session loop
// and the pump's workers cost.
#include "app/usb/UsbBridge.h"
#include "app/usb/testing/UsbBenchSupport.h"
#include "usbserver/BotEngine.h"
#include "usbserver/BotPresenter.h"
#include "usbserver/BridgeSocketLink.h"
#include "usbserver/CaptureSession.h"
#include "usbserver/MassStorage.h"
#include "usbserver/testing/FakeBotDisk.h"
#include "usbserver/testing/FakeUsbBackend.h"

#include <benchmark/benchmark.h>

#include <map>
#include <span>
#include <sys/socket.h>

namespace {

using namespace Quorvane::Usb;
using namespace Quorvane::Usb::Bench;
using Testing::FakeBotDisk;
using P = QuorvaneUsbBotPresenter;
constexpr uint32_t kDevice = 1;
constexpr size_t kStreamHead = 20; // the stream message's head before the server's packet
constexpr auto kUrbDeadline = std::chrono::seconds(30);

class SocketChain {
public:
  SocketChain(const std::string& image, uint32_t mode, std::chrono::microseconds rtt)
      : disk_(image), presenter_(mode), toServer_(rtt / 2), toGuest_(rtt / 2) {
    setenv("QUORVANE_USB_BOT_BATCH", std::to_string(mode).c_str(), 1);
    setenv("QUORVANE_USB_RECV_TIMEOUT_MS", "10", 1);
    auto device = disk_.MakeDevice("0x01100000");
    auto inner = device->handler;
    device->handler = [this, inner](const UsbTransfer& t, const uint8_t* out, uint32_t outLength,
                                    uint32_t& actual, std::vector<uint8_t>& in) {
      uint32_t status = inner(t, out, outLength, actual, in);
      if (t.direction && actual > 13) // a data stage: the medium's time
        medium_.Transfer(actual);
      return status;
    };
    config_ = device->configDescriptor;
    bus_.Add(device);
    CapturedDevice captured;
    captured.number = kDevice;
    captured.id = device->id;
    captured.backend = bus_.Factory()();
    opened_ = captured.backend->Open(device->id);
    devices_.push_back(std::move(captured));
    options_.stop = [this] { return stop_.load(); };
    options_.services.engines = [this](const QuorvaneUsbBotInterface& interface, uint32_t m,
                                       BotEngineHooks hooks) {
      auto engine = MakeBotEngine(interface, m, std::move(hooks));
      std::lock_guard<std::mutex> lock(mutex_);
      engine_ = dynamic_cast<QuorvaneUsbBotEngine*>(engine.get());
      return engine;
    };
    options_.services.sleepMs = [](uint32_t) {};
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0 || !serverLink_.Adopt(fds[0]))
      return;
    bridge_.SetToHost([this](std::vector<uint8_t> message) {
      auto shared = std::make_shared<std::vector<uint8_t>>(std::move(message));
      toGuest_.Post([this, shared] { FromServer(*shared); });
    });
    bridge_.Start();
    bridge_.Attach(fds[1]);
    server_ = std::thread([this] { RunCaptureSession(serverLink_, devices_, options_); });
  }
  ~SocketChain() {
    stop_ = true;
    if (server_.joinable())
      server_.join();
    bridge_.Stop();
    unsetenv("QUORVANE_USB_BOT_BATCH");
    unsetenv("QUORVANE_USB_RECV_TIMEOUT_MS");
  }

  bool Capacity() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!opened_ || !cond_.wait_for(lock, kUrbDeadline, [&] { return arrived_; }))
      return false;
    lock.unlock();
    return GuestCapacity(*this, ++tag_);
  }
  bool Read(uint32_t lba) { return GuestRead(*this, ++tag_, lba); }
  uint64_t Exchanges() const { return exchanges_; }
  double MediumBusySeconds() const { return medium_.BusySeconds(); }
  QuorvaneUsbBotEngine::Stats EngineStats() {
    std::lock_guard<std::mutex> lock(mutex_);
    return engine_ ? engine_->Snapshot() : QuorvaneUsbBotEngine::Stats{};
  }

  // One guest URB to its completion; returns its actual length, 0 when it failed or timed out.
  uint32_t Urb(uint8_t ep, const std::vector<uint8_t>& out, uint32_t inLength) {
    P::GuestUrb u;
    u.urbId = ++nextUrb_;
    u.device = kDevice;
    u.endpoint = ep;
    u.transferType = 2;
    u.inLength = inLength;
    u.out = out.data();
    u.outLength = out.size();
    P::Action a = presenter_.OnGuestUrb(u);
    if (!a.notice.empty())
      Send(kPacketBotRequest, a.notice);
    if (a.kind == 2)
      return a.ntStatus == 0 ? a.actual : 0;
    ++exchanges_;
    if (a.kind == 1) {
      Send(kPacketBotRequest, a.request);
      presenter_.MarkSent(kDevice, ep, u.urbId);
    } else {
      const uint8_t none[8] = {};
      const uint8_t dir = (ep & 0x80) ? 1 : 0;
      Send(kPacketUrbRequest,
           UrbRequestPayload(u.urbId, kDevice, ep, 2, dir, dir ? inLength : uint32_t(out.size()),
                             30000, none, out.data(), out.size()));
    }
    std::unique_lock<std::mutex> lock(mutex_);
    if (!cond_.wait_for(lock, kUrbDeadline, [&] { return done_.count(u.urbId) != 0; }))
      return 0;
    uint32_t actual = done_[u.urbId];
    done_.erase(u.urbId);
    return actual;
  }

private:
  void Send(uint16_t type, const std::vector<uint8_t>& payload) {
    auto frame = std::make_shared<std::vector<uint8_t>>(EncodeFrame(type, payload));
    toServer_.Post([this, frame] {
      bridge_.SendToHelper(std::span<const uint8_t>(*frame).subspan(kFrameHeadSize));
    });
  }

  // On the guest's delay line: one server packet, as the far side's host glue takes it.
  void FromServer(const std::vector<uint8_t>& message) {
    if (message.size() < kStreamHead + kPacketHeaderSize)
      return;
    const uint8_t* payload = message.data() + kStreamHead + kPacketHeaderSize;
    const size_t size = message.size() - kStreamHead - kPacketHeaderSize;
    const uint16_t type = LoadLe16(message.data() + kStreamHead + 4);
    std::lock_guard<std::mutex> lock(mutex_);
    if (type == kPacketDeviceArrival) {
      UsbArrival a;
      if (ParseArrival(payload, size, a)) {
        presenter_.SetDevice(kDevice, config_, (a.flags & 2) != 0, (a.flags & 4) != 0);
        arrived_ = true;
      }
    } else if (type == kPacketBotResponse) {
      for (auto& c : presenter_.OnBotResponse(payload, size))
        done_.emplace(c.urbId, c.ntStatus == 0 ? c.actual : 0); // the first completion counts
    } else if (type == kPacketUrbResponse) {
      UsbUrbResponse r;
      if (ParseUrbResponse(payload, size, r))
        done_[r.urbId] = r.ntStatus == 0 ? r.actualLength : 0;
    }
    cond_.notify_all();
  }

  Medium medium_;
  FakeBotDisk disk_;
  std::vector<uint8_t> config_;
  Testing::FakeUsbBus bus_;
  std::vector<CapturedDevice> devices_;
  SessionOptions options_;
  std::atomic<bool> stop_{false};
  bool opened_ = false;
  BridgeSocketLink serverLink_;
  UsbBridge bridge_{
      UsbBridge::Options{{}, [](std::string_view, std::optional<Quorvane::CSLevel>) {}, {}}};
  std::thread server_;
  P presenter_;
  std::mutex mutex_;
  std::condition_variable cond_;
  bool arrived_ = false;                   // under mutex_
  std::map<uint64_t, uint32_t> done_;      // under mutex_
  QuorvaneUsbBotEngine* engine_ = nullptr; // under mutex_; owned by the pump
  uint64_t nextUrb_ = 0;
  uint32_t tag_ = 0;
  uint64_t exchanges_ = 0;
  // Declared last: destroyed first. Both drain what was posted before they go.
  DelayLine toServer_, toGuest_;
};

void BM_UsbChainBatching(benchmark::State& state) {
  RunSequentialReads<SocketChain>(state);
}
BENCHMARK(BM_UsbChainBatching)
    ->ArgNames({"mode", "rtt_ms"})
    ->ArgsProduct({{0, 1, 7}, {0, 2, 10, 30, 60}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace
