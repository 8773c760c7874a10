#pragma once
// What the USB benchmarks share: a one-way delay line, a sparse disk image, and a medium that
// keeps a 40 MB/s disk's pace for its data stages and counts how long it was busy.

#include "usbserver/MassStorage.h"
#include "usbserver/testing/FakeBotDisk.h"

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

// A data stage of this many bytes takes the medium's time, on the medium's own timeline: a read
// starts when the medium is free and the request has arrived, and ends its duration later. The
// thread sleeps until that absolute end, so a sleep that overshoots on a busy machine delays this
// answer but not the medium: a caller that comes straight back for the next read finds it started
// when the late wake-up began, not when the thread got the CPU again. Reads never overlap and
// never start before the medium is free, so no chain can beat the media rate; the busy time is the
// medium's own (the sum of its reads' durations).
class Medium {
public:
  void Transfer(uint32_t bytes) {
    auto duration = std::chrono::duration_cast<SteadyClock::duration>(
        std::chrono::duration<double>(bytes / kMediaBytesPerSecond));
    SteadyClock::time_point end;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The caller's own gap since its last answer counts; the scheduler's lateness does not.
      auto arrived = SteadyClock::now() - lateness_;
      lateness_ = {};
      end = std::max(arrived, busyUntil_) + duration;
      busyUntil_ = end;
      busyNs_ += std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count();
    }
    std::this_thread::sleep_until(end);
    auto woke = SteadyClock::now();
    std::lock_guard<std::mutex> lock(mutex_);
    if (end == busyUntil_ && woke > end)
      lateness_ = woke - end; // only the last read's: lateness never adds up across reads
  }
  double BusySeconds() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return double(busyNs_) / 1e9;
  }

private:
  mutable std::mutex mutex_;
  SteadyClock::time_point busyUntil_{};
  SteadyClock::duration lateness_{};
  int64_t busyNs_ = 0;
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
// benchmark's arguments. The chain offers Capacity(), Read(lba), exchanges(), MediumBusySeconds()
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
    uint64_t before = chain.exchanges();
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
    exchanges += double(chain.exchanges() - before);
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
