// What mass-storage batching buys over a slow link, and what the bridge itself can carry.
//
// UsbBatching/<mode>/<rtt ms>: a guest reads a disk in sequential 64 KiB READ(10)s through the
// far side's presenter, a delay line of half the round trip each way, and the server's engine
// over a FakeBotDisk whose data stage takes the time a 40 MB/s medium needs. Modes: 0 plain URBs,
// 1 batched commands, 7 batched with read-ahead. Counters: MBps (the guest's rate), media_share
// (of 40 MB/s), exchanges_per_cmd (requests the guest sent, a command), and the engine's
// read-aheads issued and noticed as used, a command. Modes 0 and 1 cost the same for every
// command, so 64 commands (4 MiB) measure them; read-ahead starts after two sequential reads and
// its window opens one read-ahead per use, so mode 7 reads 40 MiB for its sustained rate and
// reports the first 4 MiB on their own as cold_MBps.
//
// The bench runs the server's half in its own process and takes the server's allocator settings
// (usbserver/BulkAllocator.h) for every row, so the app's side (UsbBridgeThroughput included) is
// measured under them too, although the app itself keeps glibc's defaults.
//
// UsbMediumAlone: the medium's data stages back to back, the ceiling every row above meets (the
// medium keeps its pace through late wake-ups, so it should sit at the media rate).
// UsbChainBatching (UsbChainBench.cpp): the same reads through the whole chain.
//
// UsbBridgeThroughput: 64 KiB frames from the server's end of a socket pair through UsbBridge
// to its toHost callback.
#include "app/usb/UsbBridge.h"
#include "app/usb/testing/UsbBenchSupport.h"
#include "usbserver/BotEngine.h"
#include "usbserver/BotPresenter.h"
#include "usbserver/BulkAllocator.h"
#include "usbserver/MassStorage.h"
#include "usbserver/testing/FakeBotDisk.h"
#include "usbserver/testing/FakeUsbBackend.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace Quorvane::Usb;
using Testing::FakeBotDisk;
using P = QuorvaneUsbBotPresenter;
using namespace Quorvane::Usb::Bench;

// Guest and presenter on the caller's thread, the engine and the device on the server line's
// thread; the guest waits for each of its URBs as a guest's driver does.
class DelayedChain {
public:
  DelayedChain(const std::string& image, uint32_t mode, std::chrono::microseconds rtt)
      : disk_(image), presenter_(mode), toGuest_(rtt / 2), toServer_(rtt / 2) {
    device_ = disk_.MakeDevice("0x01100000");
    transport_.transfer = [this](uint8_t ep, const uint8_t* out, uint32_t outLength,
                                 uint32_t inLength, uint32_t timeoutMs, uint32_t& nt,
                                 uint32_t& usbd, uint32_t& actual, std::vector<uint8_t>& in) {
      UsbTransfer t;
      t.endpoint = ep;
      t.type = 2;
      t.direction = (ep & 0x80) ? 1 : 0;
      t.length = t.direction ? inLength : outLength;
      t.timeout = timeoutMs;
      in.clear();
      actual = 0;
      WireStatus w = TranslateUrbStatus(device_->handler(t, out, outLength, actual, in));
      nt = w.ntStatus;
      usbd = w.usbdStatus;
      if (t.direction && actual > 13) // a data stage: the medium's time
        medium_.Transfer(actual);
    };
    transport_.clearHalt = [](uint8_t) { return true; };
    transport_.reset = [] { return true; };
    bool batching = mode != 0;
    presenter_.SetDevice(1, device_->configDescriptor, batching, (mode & 5) == 5);
    if (batching) {
      BotEngineHooks hooks;
      hooks.transport = transport_;
      hooks.send = [this](const std::vector<uint8_t>& payload) {
        toGuest_.Post([this, payload] {
          auto done = presenter_.OnBotResponse(payload.data(), payload.size());
          std::lock_guard<std::mutex> lock(mutex_);
          for (auto& c : done)
            done_[c.urbId] = c.actual;
          cond_.notify_all();
        });
        return true;
      };
      hooks.stopping = [] { return false; };
      engine_ = std::make_unique<QuorvaneUsbBotEngine>(
          QuorvaneUsbBotInterface{0, FakeBotDisk::kBulkIn, FakeBotDisk::kBulkOut}, mode, hooks);
    }
  }

  bool Capacity() { return GuestCapacity(*this, ++tag_); }
  bool Read(uint32_t lba) { return GuestRead(*this, ++tag_, lba); }
  uint64_t Exchanges() const { return exchanges_; }
  double MediumBusySeconds() const { return medium_.BusySeconds(); }
  // The engine's read-ahead figures, taken on the thread it runs on.
  QuorvaneUsbBotEngine::Stats EngineStats() {
    if (!engine_)
      return {};
    std::promise<QuorvaneUsbBotEngine::Stats> stats;
    toServer_.Post([&] { stats.set_value(engine_->Snapshot()); });
    return stats.get_future().get();
  }

  // One guest URB, waited for as a guest's driver does; returns its actual length.
  uint32_t Urb(uint8_t ep, const std::vector<uint8_t>& out, uint32_t inLength) {
    P::GuestUrb u;
    u.urbId = ++nextUrb_;
    u.device = 1;
    u.endpoint = ep;
    u.transferType = 2;
    u.inLength = inLength;
    u.out = out.data();
    u.outLength = out.size();
    P::Action a = presenter_.OnGuestUrb(u);
    if (!a.notice.empty())
      ToEngine(a.notice);
    if (a.kind == 2)
      return a.ntStatus == 0 ? a.actual : 0;
    ++exchanges_;
    if (a.kind == 1) {
      presenter_.MarkSent(1, ep, u.urbId);
      ToEngine(a.request);
    } else {
      uint64_t id = u.urbId;
      toServer_.Post([this, id, ep, out, inLength] {
        uint32_t nt = 0, usbd = 0, actual = 0;
        std::vector<uint8_t> in;
        transport_.transfer(ep, out.data(), uint32_t(out.size()), inLength, 30000, nt, usbd, actual,
                            in);
        toGuest_.Post([this, id, nt, actual] {
          std::lock_guard<std::mutex> lock(mutex_);
          done_[id] = nt == 0 ? actual : 0;
          cond_.notify_all();
        });
      });
    }
    std::unique_lock<std::mutex> lock(mutex_);
    cond_.wait(lock, [&] { return done_.count(u.urbId) != 0; });
    uint32_t actual = done_[u.urbId];
    done_.erase(u.urbId);
    return actual;
  }

private:
  void ToEngine(const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> packet(12, 0);
    StoreLe32(packet.data(), kPacketMagic);
    StoreLe16(packet.data() + 4, kPacketBotRequest);
    StoreLe32(packet.data() + 8, uint32_t(payload.size()));
    packet.insert(packet.end(), payload.begin(), payload.end());
    toServer_.Post([this, packet] {
      QUORVANE_USB_BOT_REQUEST r;
      const uint8_t* out = nullptr;
      if (QuorvaneUsbBotParseRequest(packet.data(), packet.size(), r, &out)) {
        engine_->OnRequest(packet.data(), packet.size(), r, out);
        engine_->AfterRequest();
      }
    });
  }

  Medium medium_;
  FakeBotDisk disk_;
  std::shared_ptr<Testing::FakeUsbDevice> device_;
  QuorvaneUsbBotTransport transport_;
  P presenter_;
  std::unique_ptr<QuorvaneUsbBotEngine> engine_;
  std::mutex mutex_;
  std::condition_variable cond_;
  std::map<uint64_t, uint32_t> done_;
  uint64_t nextUrb_ = 0;
  uint32_t tag_ = 0;
  uint64_t exchanges_ = 0;
  // Declared last: destroyed first, so no delivery runs into a half-destroyed chain; the server
  // line goes first since what it runs still posts to the guest line.
  DelayLine toGuest_, toServer_;
};

void BM_UsbBatching(benchmark::State& state) {
  RunSequentialReads<DelayedChain>(state);
}
BENCHMARK(BM_UsbBatching)
    ->ArgNames({"mode", "rtt_ms"})
    ->ArgsProduct({{0, 1, 7}, {0, 2, 10, 30, 60}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The simulated medium alone, its data stages back to back: the most any chain can reach on this
// machine, and a check that the medium's pacing holds the media rate under load.
void BM_UsbMediumAlone(benchmark::State& state) {
  double seconds = 0;
  int64_t done = 0;
  for (auto _ : state) {
    Medium medium;
    auto start = SteadyClock::now();
    for (int i = 0; i < kSustainedCommands; ++i)
      medium.Transfer(kCommandBytes);
    double took = std::chrono::duration<double>(SteadyClock::now() - start).count();
    state.SetIterationTime(took);
    seconds += took;
    done += kSustainedCommands;
  }
  double bytes = double(done) * kCommandBytes;
  state.SetBytesProcessed(int64_t(bytes));
  state.counters["MBps"] = bytes / seconds / 1e6;
  state.counters["media_share"] = bytes / seconds / kMediaBytesPerSecond;
}
BENCHMARK(BM_UsbMediumAlone)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_UsbBridgeThroughput(benchmark::State& state) {
  constexpr size_t kFrame = 65536, kFrames = 2048;
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    state.SkipWithError("socketpair failed");
    return;
  }
  UsbBridge::Options options{.log = [](std::string_view, std::optional<Quorvane::CSLevel>) {}};
  UsbBridge bridge(options);
  std::mutex m;
  std::condition_variable cv;
  uint64_t received = 0;
  bridge.SetToHost([&](std::vector<uint8_t> message) {
    std::lock_guard<std::mutex> lock(m);
    received += message.size() - 20;
    cv.notify_all();
  });
  bridge.Start();
  bridge.Attach(pair[0]);
  std::vector<uint8_t> frame(8 + kFrame, 0xA5);
  WriteFrameHead(frame.data(), uint32_t(kFrame));
  uint64_t target = 0;
  for (auto _ : state) {
    target += kFrame * kFrames;
    for (size_t i = 0; i < kFrames; ++i)
      for (size_t sent = 0; sent < frame.size();) {
        ssize_t n = send(pair[1], frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
          state.SkipWithError("the bridge stopped reading");
          bridge.Stop();
          close(pair[1]);
          return;
        }
        sent += size_t(n);
      }
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return received >= target; });
  }
  state.SetBytesProcessed(int64_t(target));
  bridge.Stop();
  close(pair[1]);
}
BENCHMARK(BM_UsbBridgeThroughput)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
  Quorvane::Usb::KeepBulkBuffersInHeap();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
