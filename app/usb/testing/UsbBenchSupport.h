#pragma once
// What the USB benchmarks share: a one-way delay line, a sparse disk image, and a medium that
// keeps a 40 MB/s disk's pace for its data stages and counts how long it was busy.

#include "usbserver/MassStorage.h"
#include "usbserver/testing/FakeBotDisk.h"
#include "usbserver/testing/PacedMedium.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>

namespace Quorvane::Usb::Bench {

using SteadyClock = std::chrono::steady_clock;
constexpr double kMediaBytesPerSecond = 40e6;
constexpr uint32_t kCommandBytes = 65536;
// Modes 0 and 1 cost the same for every command; mode 7 ramps up, so it reads ten times more.
constexpr int kColdCommands = 64;
constexpr int kSustainedCommands = 640;

// Runs each posted task on its own thread one way's delay after it was posted, in order.
class DelayLine {
public:
  explicit DelayLine(std::chrono::microseconds delay)
      : delay_(delay), thread_([this] { Loop(); }) {}
  ~DelayLine() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      quit_ = true;
    }
    cond_.notify_all();
    thread_.join();
  }
  void Post(std::function<void()> task) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.emplace_back(SteadyClock::now() + delay_, std::move(task));
    }
    cond_.notify_all();
  }

private:
  void Loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (queue_.empty()) {
        if (quit_)
          return;
        cond_.wait(lock);
        continue;
      }
      auto due = queue_.front().first;
      if (SteadyClock::now() < due) {
        cond_.wait_until(lock, due);
        continue;
      }
      auto task = std::move(queue_.front().second);
      queue_.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
  }

  std::chrono::microseconds delay_;
  std::mutex mutex_;
  std::condition_variable cond_;
  std::deque<std::pair<SteadyClock::time_point, std::function<void()>>> queue_;
  bool quit_ = false;
  std::thread thread_;
};

struct SparseImage {
  explicit SparseImage(uint64_t bytes) {
    char t[] = "/tmp/qv-usb-bench.XXXXXX";
    int fd = mkstemp(t);
    path = t;
    if (fd < 0 || ftruncate(fd, off_t(bytes)) != 0)
      path.clear();
    if (fd >= 0)
      close(fd);
  }
  ~SparseImage() {
    if (!path.empty())
      unlink(path.c_str());
  }
  std::string path;
};

// The engine rows' medium: a 40 MB/s disk's data stages (see PacedMedium).
class Medium : public Testing::PacedMedium {
public:
  Medium() : PacedMedium(kMediaBytesPerSecond) {}
};

// The guest's two commands, each as its three URBs over the chain's Urb(endpoint, out, inLength),
// which returns the URB's actual length; false when a stage did not end cleanly.
// READ CAPACITY(10), as a guest asks before it reads: read-ahead stays within the medium.
template <typename Chain> bool GuestCapacity(Chain& chain, uint32_t tag) {
  using Testing::FakeBotDisk;
  auto cbw = BuildCbw(tag, 8, 0x80, 0, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  return chain.Urb(FakeBotDisk::kBulkOut, cbw, 0) == 31 &&
         chain.Urb(FakeBotDisk::kBulkIn, {}, 8) == 8 &&
         chain.Urb(FakeBotDisk::kBulkIn, {}, 13) == 13;
}

// One 64 KiB READ(10).
template <typename Chain> bool GuestRead(Chain& chain, uint32_t tag, uint32_t lba) {
  using Testing::FakeBotDisk;
  uint16_t blocks = kCommandBytes / 512;
  auto cbw = BuildCbw(tag, kCommandBytes, 0x80, 0,
                      {0x28, 0, uint8_t(lba >> 24), uint8_t(lba >> 16), uint8_t(lba >> 8),
                       uint8_t(lba), 0, uint8_t(blocks >> 8), uint8_t(blocks), 0});
  return chain.Urb(FakeBotDisk::kBulkOut, cbw, 0) == 31 &&
         chain.Urb(FakeBotDisk::kBulkIn, {}, kCommandBytes) == kCommandBytes &&
         chain.Urb(FakeBotDisk::kBulkIn, {}, 13) == 13;
}

// Sequential 64 KiB READ(10)s of a fresh image through a chain made for (mode, rtt ms) from the
// benchmark's arguments. The chain offers Capacity(), Read(lba), Exchanges(), MediumBusySeconds()
// and EngineStats().
template <typename Chain> void RunSequentialReads(benchmark::State& state) {
  auto mode = uint32_t(state.range(0));
  auto rtt = std::chrono::milliseconds(state.range(1));
  const int commands = mode == 7 ? kSustainedCommands : kColdCommands;
  SparseImage image(uint64_t(commands + 1) * kCommandBytes);
  if (image.path.empty()) {
    state.SkipWithError("no temporary image");
    return;
  }
  double seconds = 0, coldSeconds = 0, exchanges = 0, issued = 0, used = 0, covered = 0, wasted = 0,
         busy = 0;
  int64_t done = 0, coldDone = 0;
  for (auto _ : state) {
    Chain chain(image.path, mode, rtt);
    if (!chain.Capacity()) {
      state.SkipWithError("READ CAPACITY did not complete cleanly");
      return;
    }
    uint64_t before = chain.Exchanges();
    auto start = SteadyClock::now();
    for (int i = 0; i < commands; ++i) {
      if (!chain.Read(uint32_t(i) * (kCommandBytes / 512))) {
        state.SkipWithError("a read did not complete cleanly");
        return;
      }
      if (i + 1 == kColdCommands)
        coldSeconds += std::chrono::duration<double>(SteadyClock::now() - start).count();
    }
    double took = std::chrono::duration<double>(SteadyClock::now() - start).count();
    state.SetIterationTime(took);
    seconds += took;
    exchanges += double(chain.Exchanges() - before);
    auto stats = chain.EngineStats();
    issued += double(stats.issued);
    used += double(stats.used);
    covered += double(stats.covered);
    wasted += double(stats.wasted);
    busy += chain.MediumBusySeconds();
    done += commands;
    coldDone += kColdCommands;
  }
  double bytes = double(done) * kCommandBytes;
  state.SetBytesProcessed(int64_t(bytes));
  state.counters["MBps"] = bytes / seconds / 1e6;
  state.counters["cold_MBps"] = double(coldDone) * kCommandBytes / coldSeconds / 1e6;
  state.counters["media_share"] = bytes / seconds / kMediaBytesPerSecond;
  state.counters["medium_busy"] = busy / seconds;
  state.counters["exchanges_per_cmd"] = exchanges / double(done);
  state.counters["readahead_per_cmd"] = issued / double(done);
  state.counters["noticed_per_cmd"] = used / double(done);
  state.counters["covered_per_cmd"] = covered / double(done);
  state.counters["wasted_per_cmd"] = wasted / double(done);
}
} // namespace Quorvane::Usb::Bench
