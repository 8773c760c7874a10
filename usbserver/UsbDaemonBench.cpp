// How long the daemon takes to answer a caller while another caller connected to it never reads.
//
// UsbdAnswer/silent_caller:<0|1>: the daemon's loop (the one --daemon runs) on a socket of its
// own, with no devices; each iteration asks "version" on one connection and waits for the
// answer. With silent_caller:1 another connection keeps asking "version" without ever reading an
// answer, connecting again whenever the daemon drops it. Counters: p50_ms, p99_ms and max_ms of
// the answers (the iteration's mean is Google Benchmark's own time), dropped (how often the daemon
// cut the silent caller off).
//
// Both callers are this program, admitted as the daemon's own program: run it as the owner of
// its executable (any account: the seat rule is stood in for by one that admits everyone).
#include "platform/ipc/IpcFrame.h"
#include "usbserver/UsbDaemon.h"
#include "usbserver/UsbLog.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

namespace {

using namespace Quorvane::Usb;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class NoDevices final : public Usbd::ServeHost {
public:
  bool Enumerate(std::vector<UsbDeviceEntry>&) override { return true; }
  bool Serve(uint64_t, const std::vector<std::string>&, void*, std::vector<std::string>&,
             std::vector<Usbd::Refusal>&, std::string& error) override {
    error = "nothing to serve";
    return false;
  }
  void Stop() override {}
  bool Serving() override { return false; }
};

// The daemon's loop on a socket in a folder of its own, stopped as a signal stops it.
class Daemon {
public:
  Daemon() {
    char folder[] = "/tmp/qv-usbd-bench-XXXXXX";
    if (!mkdtemp(folder))
      std::abort();
    folder_ = folder;
    address_.sun_family = AF_UNIX;
    std::snprintf(address_.sun_path, sizeof address_.sun_path, "%s/usbd.sock", folder);
    listen_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (bind(listen_, reinterpret_cast<sockaddr*>(&address_), sizeof address_) != 0 ||
        listen(listen_, 64) != 0 || pipe2(stop_, O_CLOEXEC) != 0)
      std::abort();
    options_.callers.activeOnSeat = [](uid_t) { return true; };
    const std::string self = std::filesystem::canonical("/proc/self/exe").string();
    struct stat info {};
    stat(self.c_str(), &info);
    options_.apps = {{self}, info.st_uid};
    loop_ = std::thread([this] { RunUsbDaemonLoop(listen_, stop_[0], core_, options_); });
  }
  ~Daemon() {
    signalfd_siginfo info{};
    info.ssi_signo = SIGTERM;
    if (write(stop_[1], &info, sizeof info) != ssize_t(sizeof info))
      std::abort();
    loop_.join();
    for (int fd : {listen_, stop_[0], stop_[1]})
      close(fd);
    std::filesystem::remove_all(folder_);
  }
  int Connect() const {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address_), sizeof address_) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }

private:
  std::string folder_;
  sockaddr_un address_{};
  int listen_ = -1;
  int stop_[2] = {-1, -1};
  NoDevices host_;
  Usbd::Core core_{host_, "bench"};
  DaemonOptions options_;
  std::thread loop_;
};

// A caller that asks and asks and never reads an answer, until told to stop. It sends a lot of
// requests at a time, each once the daemon has taken the one before (the daemon holds no more
// than a request's worth of bytes ahead of what it has handled).
class SilentCaller {
public:
  explicit SilentCaller(const Daemon& daemon) {
    thread_ = std::thread([this, &daemon] {
      const std::string one = *Quorvane::Platform::Ipc::EncodeFrame({{"op", "version"}});
      std::string lot;
      while (lot.size() + one.size() <= 8192)
        lot += one;
      while (!stop_) {
        int fd = daemon.Connect();
        if (fd < 0)
          continue;
        while (!stop_ && send(fd, lot.data(), lot.size(), MSG_NOSIGNAL) == ssize_t(lot.size())) {
          int queued = 1;
          while (!stop_ && ioctl(fd, SIOCOUTQ, &queued) == 0 && queued > 0)
            std::this_thread::sleep_for(1ms);
        }
        if (!stop_)
          ++dropped_;
        close(fd);
      }
    });
  }
  ~SilentCaller() {
    stop_ = true;
    thread_.join();
  }
  uint64_t Dropped() const { return dropped_; }

private:
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> dropped_{0};
  std::thread thread_;
};

void UsbdAnswer(benchmark::State& state) {
  SetUsbLogSinkForTesting([](std::string_view) {}); // the log is not what is measured
  auto daemon = std::make_unique<Daemon>();
  auto silent = state.range(0) ? std::make_unique<SilentCaller>(*daemon) : nullptr;
  int fd = daemon->Connect();
  Quorvane::Platform::Ipc::FrameDecoder decoder;
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = Clock::now();
    nlohmann::json reply;
    if (Quorvane::Platform::Ipc::WriteFrame(fd, {{"op", "version"}}, 10s) !=
            Quorvane::Platform::Ipc::IoResult::kOk ||
        Quorvane::Platform::Ipc::ReadFrame(fd, decoder, &reply, 10s) !=
            Quorvane::Platform::Ipc::IoResult::kOk) {
      state.SkipWithError("the daemon did not answer");
      break;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  close(fd);
  if (silent)
    state.counters["dropped"] = double(silent->Dropped());
  silent.reset();
  daemon.reset();
  SetUsbLogSinkForTesting(nullptr);
  if (ms.empty())
    return;
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  state.counters["max_ms"] = ms.back();
}
BENCHMARK(UsbdAnswer)
    ->ArgName("silent_caller")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(50)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

BENCHMARK_MAIN();
