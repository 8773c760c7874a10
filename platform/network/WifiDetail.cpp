/*
 * Samples the Wi-Fi link and turns the result into text. WifiDetail::Refresh posts RunSample to
 * the serial queue; that asks the source, formats the answer without the lock, then publishes both
 * texts and clears the running flag in one locked step. NetworkManagerWifi::Sample finds a
 * connected device over D-Bus, takes its rate and frequency there, and uses its interface name to
 * pick the line of the kernel's table with signal and noise. A zero or an empty optional stands
 * for a value that is not known, and the text functions leave it out.
 */
#include "platform/network/WifiDetail.h"
#include "platform/core/BoundedFile.h"

#include <charconv>

#include <gio/gio.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace Quorvane::Platform {

std::string WifiDetailText(const std::optional<WifiSample>& s) {
  if (!s)
    return "";
  std::vector<std::string> parts;
  if (s->rssiDbm != 0)
    parts.push_back("rssi=" + std::to_string(s->rssiDbm) + "dBm");
  if (s->noiseDbm != 0)
    parts.push_back("noise=" + std::to_string(s->noiseDbm) + "dBm");
  if (s->txRateMbps != 0) {
    char rate[48];
    // "%.0f" rounds to a whole number, so 866.7 prints as 867, and snprintf cuts a text that would
    // not fit the buffer.
    std::snprintf(rate, sizeof rate, "txRate=%.0fMbps", s->txRateMbps);
    parts.push_back(rate);
  }
  if (s->channel)
    parts.push_back("channel=" + std::to_string(*s->channel));
  std::string text;
  // The space goes before each part, so the text can be appended to another as it is and stays
  // empty when there are no parts.
  for (const auto& p : parts)
    text += " " + p;
  return text;
}

// The rate comes first here, unlike in WifiDetailText, and noise has no short part.
std::vector<std::string> WifiShortParts(const std::optional<WifiSample>& s) {
  std::vector<std::string> parts;
  if (!s)
    return parts;
  if (s->txRateMbps != 0) {
    char rate[48];
    std::snprintf(rate, sizeof rate, "%.0f Mbps", s->txRateMbps);
    parts.push_back(rate);
  }
  if (s->rssiDbm != 0)
    parts.push_back(std::to_string(s->rssiDbm) + " dBm");
  if (s->channel)
    parts.push_back("channel " + std::to_string(*s->channel));
  return parts;
}

std::optional<int> ChannelOfFrequency(unsigned mhz) {
  // 2484 lies off the 5 MHz grid of the other 2.4 GHz channels, so the formula below cannot give
  // 14.
  if (mhz == 2484)
    return 14;
  // 2437 gives (2437 - 2407) / 5 = 6; the remainder test turns away frequencies between channels,
  // such as 2438.
  if (mhz >= 2412 && mhz <= 2472 && (mhz - 2407) % 5 == 0)
    return int(mhz - 2407) / 5;
  // Numbers repeat across bands: 5955 gives 5 / 5 = 1, the same as 2412, so the result alone does
  // not tell the band.
  if (mhz >= 5955 && mhz <= 7115 && (mhz - 5950) % 5 == 0)
    return int(mhz - 5950) / 5;
  if (mhz >= 5160 && mhz <= 5885 && (mhz - 5000) % 5 == 0)
    return int(mhz - 5000) / 5;
  return std::nullopt;
}

namespace {

// One whitespace-separated number, with the table's trailing '.' allowed; none otherwise.
std::optional<int> TableNumber(const std::string& word) {
  std::string text = word;
  if (!text.empty() && text.back() == '.')
    text.pop_back();
  if (text.empty() || text.size() > 12)
    return std::nullopt;
  // At most one sign is allowed: "-55." arrives here as "-55" and passes, while "-" alone and
  // "+-55" give none. from_chars accepts a minus but not a plus, so a plus is stepped over below.
  size_t i = text[0] == '-' || text[0] == '+' ? 1 : 0;
  if (i == text.size())
    return std::nullopt;
  for (size_t k = i; k < text.size(); ++k)
    if (text[k] < '0' || text[k] > '9')
      return std::nullopt;
  // Twelve characters pass the length check but not always an int: from_chars says so where
  // stoi would throw.
  const char* first = text.data() + (text[0] == '+' ? 1 : 0);
  int value = 0;
  if (std::from_chars(first, text.data() + text.size(), value).ec != std::errc{})
    return std::nullopt;
  return value;
}

} // namespace

std::optional<WirelessLine> ParseProcWireless(std::string_view text, std::string_view interface) {
  // Without this check a line that starts with a colon would match an empty name.
  if (interface.empty())
    return std::nullopt;
  std::istringstream lines{std::string(text)};
  std::string line;
  while (std::getline(lines, line)) {
    const auto colon = line.find(':');
    // The table's header lines have no colon and are passed over here.
    if (colon == std::string::npos)
      continue;
    std::string name = line.substr(0, colon);
    name.erase(0, name.find_first_not_of(" \t"));
    if (name != interface)
      continue;
    std::istringstream words(line.substr(colon + 1));
    std::string status, link, level, noise;
    // Once the interface's line is found it decides the result: a short or unreadable one gives
    // none, and later lines are not tried.
    if (!(words >> status >> link >> level >> noise))
      return std::nullopt;
    auto l = TableNumber(level), n = TableNumber(noise);
    if (!l || !n || !TableNumber(link))
      return std::nullopt;
    WirelessLine out;
    // Drivers without a measurement report -256 (or 0); both read as "not said".
    out.level = *l > -256 && *l < 0 ? *l : 0;
    out.noise = *n > -256 && *n < 0 ? *n : 0;
    return out;
  }
  return std::nullopt;
}

// ---- NetworkManager ----

namespace {

constexpr const char* kNm = "org.freedesktop.NetworkManager";

// A property as a variant of the given type; none when absent or of another type.
GVariant* Property(GDBusConnection* bus, const char* path, const char* interface, const char* name,
                   const GVariantType* type) {
  // Blocks the calling thread for up to two seconds per property. No GError is asked for, so a
  // timeout, a missing service and a missing property all come back as null.
  GVariant* reply =
      g_dbus_connection_call_sync(bus, kNm, path, "org.freedesktop.DBus.Properties", "Get",
                                  g_variant_new("(ss)", interface, name), G_VARIANT_TYPE("(v)"),
                                  G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  if (!reply)
    return nullptr;
  GVariant* inner = nullptr;
  // inner gets a reference of its own and outlives the reply; when it is returned, the caller must
  // unref it.
  g_variant_get(reply, "(v)", &inner);
  g_variant_unref(reply);
  if (inner && !g_variant_is_of_type(inner, type)) {
    g_variant_unref(inner);
    return nullptr;
  }
  return inner;
}

std::optional<std::string> Text(GDBusConnection* bus, const char* path, const char* interface,
                                const char* name, const GVariantType* type) {
  // The type must be a string or an object path, as g_variant_get_string reads both.
  GVariant* v = Property(bus, path, interface, name, type);
  if (!v)
    return std::nullopt;
  std::string text = g_variant_get_string(v, nullptr);
  g_variant_unref(v);
  return text;
}

std::optional<uint32_t> Number(GDBusConnection* bus, const char* path, const char* interface,
                               const char* name) {
  GVariant* v = Property(bus, path, interface, name, G_VARIANT_TYPE_UINT32);
  if (!v)
    return std::nullopt;
  const uint32_t n = g_variant_get_uint32(v);
  g_variant_unref(v);
  return n;
}

std::vector<std::string> Devices(GDBusConnection* bus) {
  std::vector<std::string> out;
  GVariant* reply = g_dbus_connection_call_sync(bus, kNm, "/org/freedesktop/NetworkManager", kNm,
                                                "GetDevices", nullptr, G_VARIANT_TYPE("(ao)"),
                                                G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  if (!reply)
    return out;
  GVariantIter* iter = nullptr;
  g_variant_get(reply, "(ao)", &iter);
  const char* path = nullptr;
  // "&o" lends a pointer into the reply, so each path is copied before the reply is released.
  while (g_variant_iter_next(iter, "&o", &path))
    out.emplace_back(path);
  g_variant_iter_free(iter);
  g_variant_unref(reply);
  return out;
}

} // namespace

NetworkManagerWifi::NetworkManagerWifi(GDBusConnection* busIfReachable, std::filesystem::path root)
    : root_(std::move(root)) {
  if (busIfReachable)
    bus_ = G_DBUS_CONNECTION(g_object_ref(busIfReachable));
}

NetworkManagerWifi::~NetworkManagerWifi() {
  if (bus_)
    g_object_unref(bus_);
}

std::optional<WifiSample> NetworkManagerWifi::Sample() {
  if (!bus_)
    return std::nullopt;
  constexpr uint32_t kWifiDevice = 2;
  for (const auto& device : Devices(bus_)) {
    const char* path = device.c_str();
    // An absent or mistyped DeviceType is an empty optional, which also compares unequal to 2, so
    // such a device is skipped.
    if (Number(bus_, path, "org.freedesktop.NetworkManager.Device", "DeviceType") != kWifiDevice)
      continue;
    auto ap = Text(bus_, path, "org.freedesktop.NetworkManager.Device.Wireless",
                   "ActiveAccessPoint", G_VARIANT_TYPE_OBJECT_PATH);
    // D-Bus has no null object path; "/" stands for no access point.
    if (!ap || *ap == "/")
      continue;
    WifiSample sample;
    // Bitrate is the device's current transmit rate in kbit/s.
    if (auto kbps = Number(bus_, path, "org.freedesktop.NetworkManager.Device.Wireless", "Bitrate"))
      sample.txRateMbps = *kbps / 1000.0;
    // The frequency is a property of the access point's object, not of the device. One outside the
    // known channels leaves the channel empty.
    if (auto mhz =
            Number(bus_, ap->c_str(), "org.freedesktop.NetworkManager.AccessPoint", "Frequency"))
      sample.channel = ChannelOfFrequency(*mhz);
    auto name = Text(bus_, path, "org.freedesktop.NetworkManager.Device", "Interface",
                     G_VARIANT_TYPE_STRING);
    const auto read = ReadBoundedFile(root_ / "proc/net/wireless", {kSystemFileBound, true});
    // Without a name, a readable table or a matching line, signal and noise stay 0 and the sample
    // still carries rate and channel.
    if (name && read.Ok()) {
      if (auto line = ParseProcWireless(read.text, *name)) {
        sample.rssiDbm = line->level;
        sample.noiseDbm = line->noise;
      }
    }
    return sample;
  }
  return std::nullopt;
}

// ---- WifiDetail ----

WifiDetail::WifiDetail(std::unique_ptr<WifiSource> source, std::unique_ptr<SerialQueue> queue)
    : source_(std::move(source)), queue_(std::move(queue)) {
  if (!queue_)
    queue_ = std::make_unique<ThreadSerialQueue>("com.quorvane.stream.wifi-detail");
}

WifiDetail::~WifiDetail() {
  queue_.reset(); // joins a sample in flight before the source goes
}

void WifiDetail::Refresh() {
  {
    MutexLock lock(mutex_);
    if (running_)
      return;
    // Set here rather than in RunSample, so a second Refresh is turned away even while the first
    // task still waits in the queue.
    running_ = true;
  }
  // Posted after the mutex is released, because RunSample takes it too.
  queue_->Post([this] { RunSample(); });
}

void WifiDetail::RunSample() {
  auto sample = source_->Sample();
  auto detail = WifiDetailText(sample);
  auto parts = WifiShortParts(sample);
  // Texts and flag change under one lock, so a reader that sees Running() turn false after a
  // refresh finds the new texts. A sample of none replaces the old texts with empty ones.
  MutexLock lock(mutex_);
  detail_ = std::move(detail);
  parts_ = std::move(parts);
  running_ = false;
}

std::string WifiDetail::Detail() const {
  MutexLock lock(mutex_);
  return detail_;
}

std::vector<std::string> WifiDetail::Parts() const {
  MutexLock lock(mutex_);
  return parts_;
}

bool WifiDetail::Running() const {
  MutexLock lock(mutex_);
  return running_;
}

} // namespace Quorvane::Platform
