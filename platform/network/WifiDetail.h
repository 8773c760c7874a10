#pragma once
// A sample of the Wi-Fi link for the statistics lines: signal and noise from the kernel's
// wireless table (/proc/net/wireless, under a root tests can move), the transmit rate and the
// channel of the active access point from NetworkManager over D-Bus. One sample runs at a time,
// on its own queue; readers get the last finished sample at once.
//
// Threads: Refresh, Detail and Parts from any thread; the sample runs on the owned queue. One
// mutex guards the published texts and the running flag, never held across a sample.

#include "platform/core/Mutex.h"
#include "platform/core/SerialQueue.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

typedef struct _GDBusConnection GDBusConnection;

namespace Quorvane::Platform {

struct WifiSample {
  int rssiDbm = 0;
  int noiseDbm = 0;
  double txRateMbps = 0;
  std::optional<int> channel;
};

// Where a sample comes from; NetworkManagerWifi in the app, a fake in tests.
class WifiSource {
public:
  virtual ~WifiSource() = default;
  // None when there is no Wi-Fi link.
  virtual std::optional<WifiSample> Sample() = 0;
};

// The detail (" rssi=-55dBm noise=-92dBm txRate=867Mbps channel=36", empty without parts) and
// the short parts ("867 Mbps", "-55 dBm", "channel 36").
std::string WifiDetailText(const std::optional<WifiSample>& sample);
std::vector<std::string> WifiShortParts(const std::optional<WifiSample>& sample);

// The channel number of a centre frequency in MHz (2.4, 5 and 6 GHz bands); none for others.
std::optional<int> ChannelOfFrequency(unsigned mhz);

struct WirelessLine {
  int level = 0; // dBm
  int noise = 0; // dBm; 0 when the driver does not say
};
// The interface's line of /proc/net/wireless; none when it is missing or malformed.
std::optional<WirelessLine> ParseProcWireless(std::string_view text, std::string_view interface);

// NetworkManager's first Wi-Fi device with an active access point, joined with its line of the
// wireless table. Answers of the wrong type read as absent.
class NetworkManagerWifi final : public WifiSource {
public:
  // busIfReachable: the system bus, where NetworkManager is asked, as the program reached it (none:
  // not reachable, and no sample is taken); a reference of its own is kept. root: prefix of /proc.
  explicit NetworkManagerWifi(GDBusConnection* busIfReachable, std::filesystem::path root = "/");
  ~NetworkManagerWifi() override;
  NetworkManagerWifi(const NetworkManagerWifi&) = delete;
  NetworkManagerWifi& operator=(const NetworkManagerWifi&) = delete;
  std::optional<WifiSample> Sample() override;

private:
  GDBusConnection* bus_ = nullptr; // owned reference
  std::filesystem::path root_;
};

class WifiDetail {
public:
  explicit WifiDetail(std::unique_ptr<WifiSource> source,
                      std::unique_ptr<SerialQueue> queue = nullptr);
  ~WifiDetail();
  // Starts one sample unless one is running.
  void Refresh();
  std::string Detail() const;
  std::vector<std::string> Parts() const;
  bool Running() const;

private:
  void RunSample();
  std::unique_ptr<WifiSource> source_;
  mutable Mutex mutex_;
  std::string detail_ QV_GUARDED_BY(mutex_);
  std::vector<std::string> parts_ QV_GUARDED_BY(mutex_);
  bool running_ QV_GUARDED_BY(mutex_) = false;
  std::unique_ptr<SerialQueue> queue_; // last: its thread is joined first
};

} // namespace Quorvane::Platform
