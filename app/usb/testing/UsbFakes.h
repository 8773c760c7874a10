#pragma once
// Fakes for the redirection controller's tests: the stream link, the helper runner, the daemon
// and the hot-plug source. Each records what it was asked and answers what the test scripted.

#include "app/usb/UsbRedirection.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <unistd.h>

namespace Quorvane::Usb::Testing {

class FakeLink final : public UsbStreamLink {
public:
  explicit FakeLink(uint16_t caps2) : caps2_(caps2) {}
  uint16_t AdvertisedCaps2() const override { return caps2_; }
  UsbSendOutcome Send(std::span<const uint8_t> message) override {
    std::lock_guard<std::mutex> lock(mutex);
    ++attempts;
    // Scripted outcomes go first, in order; once the queue is empty every send gets `otherwise`.
    // With one queued outcome other than sent and the default left alone, two sends give attempts
    // 2 and one kept message.
    UsbSendOutcome outcome = otherwise;
    if (!outcomes.empty()) {
      outcome = outcomes.front();
      outcomes.pop_front();
    }
    // The span is the caller's memory, so the bytes are copied; a message not taken shows only in
    // `attempts`.
    if (outcome == UsbSendOutcome::sent)
      sent.emplace_back(message.begin(), message.end());
    changed.notify_all();
    return outcome;
  }
  uint64_t ConnectionsReplaced() const override { return replaced.load(); }
  size_t SentCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return sent.size();
  }
  // Waits up to 30 s for n messages to have been taken; gives how many were.
  size_t WaitSent(size_t n) {
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate is checked before sleeping, so messages already taken count. On timeout the
    // smaller number comes back: waiting for 2 when one was taken gives 1.
    changed.wait_for(lock, std::chrono::seconds(30), [&] { return sent.size() >= n; });
    return sent.size();
  }
  // Guards outcomes, otherwise, attempts and sent. It is not recursive: release it before calling
  // SentCount or WaitSent.
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<UsbSendOutcome> outcomes; // what the next sends answer, one each
  UsbSendOutcome otherwise = UsbSendOutcome::sent;
  int attempts = 0;
  std::vector<std::vector<uint8_t>> sent;
  std::atomic<uint64_t> replaced{0}; // the session's failovers and renewals

private:
  uint16_t caps2_;
};

class FakeRunner final : public UsbHelperRunner {
public:
  struct Launch {
    std::vector<std::string> args;
    pid_t pid;
    std::function<void(HelperExit)> onExit;
  };
  std::optional<pid_t> SpawnHelper(const std::string&, const std::vector<std::string>& args,
                                   std::function<void(std::string)> onLine,
                                   std::function<void(HelperExit)> onExit,
                                   std::string* error) override {
    // A failed launch uses up no pid and records nothing; `error` must be non-null here.
    if (failLaunch) {
      *error = "No such file or directory";
      return std::nullopt;
    }
    pid_t pid = nextPid++;
    launches.push_back({args, pid, std::move(onExit)});
    // Only the newest helper's line callback is kept, whereas each launch keeps its own onExit.
    lastOnLine = std::move(onLine);
    return pid;
  }
  void Terminate(pid_t pid) override { terminated.push_back(pid); }
  std::optional<std::string> Enumerate(const std::string&, const std::vector<std::string>& args,
                                       std::chrono::milliseconds) override {
    ++enumerations;
    enumerateArgs = args;
    return listing;
  }
  bool failLaunch = false;
  pid_t nextPid = 4000;
  std::vector<Launch> launches;
  std::vector<pid_t> terminated;
  std::function<void(std::string)> lastOnLine;
  std::optional<std::string> listing = std::string("[]");
  std::vector<std::string> enumerateArgs;
  int enumerations = 0;
};

class FakeDaemon final : public UsbDaemon {
public:
  std::optional<std::vector<UsbDevice>> Enumerate() override {
    ++enumerations;
    return devices;
  }
  std::optional<UsbServeResult> Serve(const std::vector<std::string>& ids, int fd) override {
    served.push_back(ids);
    calls.push_back("serve");
    fdWasSocket.push_back(fd >= 0);
    // The copy stays valid after the caller closes its fd, and the other end of the pair sees no
    // hang-up until `kept` is closed too. Another Serve overwrites the number, so close the
    // earlier copy first.
    if (keepEnd && fd >= 0)
      kept = dup(fd); // the test's to close
    return reply;
  }
  void Stop() override {
    ++stops;
    calls.push_back("stop");
  }
  void Close() override { ++closes; }
  // Empty until scripted, so Enumerate and Serve answer nullopt by default, unlike the runner's
  // listing, which starts as an empty array.
  std::optional<std::vector<UsbDevice>> devices;
  std::optional<UsbServeResult> reply;
  std::vector<std::vector<std::string>> served;
  std::vector<bool> fdWasSocket;
  std::vector<std::string> calls; // "serve" and "stop" in the order they came
  bool keepEnd = false;           // keep a copy of the daemon's end of the pair in `kept`
  int kept = -1;
  int enumerations = 0, stops = 0, closes = 0;
  std::function<void()> onServeLost;
};

class FakeHotplug final : public UsbHotplugSource {
public:
  void Arm() override { ++arms; }
  int arms = 0;
};

inline UsbDevice Device(std::string id, bool capturable = true, bool hid = false,
                        bool takeover = false, std::string description = "Disk") {
  UsbDevice d;
  d.id = std::move(id);
  d.description = std::move(description);
  d.vendorId = "1452";
  d.productId = "4660";
  d.capturable = capturable;
  d.hid = hid;
  d.takeover = takeover;
  return d;
}

inline std::string ListingJson(const std::vector<UsbDevice>& devices) {
  // Made an array explicitly: a default json value is null, and no devices would dump as "null"
  // instead of "[]".
  nlohmann::json a = nlohmann::json::array();
  for (const auto& d : devices)
    a.push_back({{"id", d.id},
                 {"description", d.description},
                 {"vendorId", d.vendorId},
                 {"productId", d.productId},
                 {"capturable", d.capturable},
                 {"reason", d.reason},
                 {"takeover", d.takeover},
                 {"hid", d.hid}});
  return a.dump();
}

} // namespace Quorvane::Usb::Testing
