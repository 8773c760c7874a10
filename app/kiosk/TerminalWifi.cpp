#include "app/kiosk/TerminalWifi.h"
#include "platform/core/HexDigits.h"

#include "app/kiosk/TerminalSettings.h"

#include <algorithm>
#include <map>

namespace Quorvane::Kiosk {

namespace {

Json Failure(const char* code) {
  return Json{{"ok", false}, {"error", code}};
}

int Clamp(int strength) {
  return std::clamp(strength, 0, 100);
}

void Write(const LogFn& log, const std::string& line, std::optional<CSLevel> level) {
  if (log)
    log(line, level);
}

std::string StringArg(const Json& args, size_t index) {
  if (args.is_array() && index < args.size() && args[index].is_string())
    return args[index].get<std::string>();
  return "";
}

// Without the hardware the device counts as none.
WifiDevice* Usable(WifiDevice* device) {
  return device && device->Present() ? device : nullptr;
}

// Length of the valid UTF-8 sequence at `i`, 0 when none starts there (overlong forms,
// surrogates and values past U+10FFFF are no valid sequence).
size_t SequenceAt(const std::string& s, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char lead = byte(i);
  if (lead < 0x80)
    return 1;
  size_t length = lead >= 0xC2 && lead <= 0xDF   ? 2
                  : lead >= 0xE0 && lead <= 0xEF ? 3
                  : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                 : 0;
  if (length == 0 || i + length > s.size())
    return 0;
  for (size_t k = 1; k < length; ++k)
    if ((byte(i + k) & 0xC0) != 0x80)
      return 0;
  unsigned char second = byte(i + 1);
  if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F) ||
      (lead == 0xF0 && second < 0x90) || (lead == 0xF4 && second > 0x8F))
    return 0;
  return length;
}

const char kReplacement[] = "\xEF\xBF\xBD";

// The name as the page shows it, with the raw bytes beside it when the two differ.
Json NameFields(const std::string& ssid) {
  std::string shown = WifiDisplayName(ssid);
  Json fields{{"ssid", shown}};
  if (shown != ssid)
    fields["ssidHex"] = Platform::HexDigits(ssid);
  return fields;
}

// A network answers to its raw name, or to the text the page was shown for a name that is not
// UTF-8 (the page may only have that text to send back).
bool Named(const WifiNetwork& network, const std::string& asked) {
  if (network.ssid == asked)
    return true;
  std::string shown = WifiDisplayName(network.ssid);
  return shown != network.ssid && shown == asked;
}

} // namespace

std::string WifiDisplayName(const std::string& ssid) {
  std::string out;
  for (size_t i = 0; i < ssid.size();) {
    size_t length = SequenceAt(ssid, i);
    if (length == 0) {
      out += kReplacement;
      ++i;
    } else {
      out.append(ssid, i, length);
      i += length;
    }
  }
  return out;
}

std::optional<std::string> WifiConnectName(const Json& args) {
  std::string hex = StringArg(args, 2);
  if (hex.empty())
    return StringArg(args, 0);
  if (hex.size() % 2 != 0 || hex.size() > 64)
    return std::nullopt;
  std::string bytes;
  for (size_t i = 0; i < hex.size(); i += 2) {
    int high = Platform::HexDigitValue(hex[i]), low = Platform::HexDigitValue(hex[i + 1]);
    if (high < 0 || low < 0)
      return std::nullopt;
    bytes += static_cast<char>(high * 16 + low);
  }
  return bytes;
}

Json WifiScanReply(WifiDevice* device, bool locationAuthorized, const LogFn& log) {
  device = Usable(device);
  Json reply{{"ok", true}, {"available", device != nullptr}, {"connected", nullptr}};
  std::vector<WifiNetwork> scanned;
  if (device) {
    if (auto connected = device->Connected()) {
      reply["connected"] = NameFields(connected->ssid);
      reply["connected"]["signal"] = Clamp(connected->strength);
    }
    if (device->PoweredOn()) {
      std::string error;
      if (auto found = device->Scan("", &error))
        scanned = std::move(*found);
      else
        Write(log, "[Terminal] Wi-Fi scan: " + error, CSLevel::warning);
    }
  }
  // One record per name: the strongest access point, its security going with it.
  std::map<std::string, WifiNetwork> byName;
  for (const auto& network : scanned) {
    if (network.ssid.empty())
      continue;
    auto [it, added] = byName.emplace(network.ssid, network);
    if (!added && Clamp(network.strength) > Clamp(it->second.strength))
      it->second = network;
  }
  std::vector<WifiNetwork> records;
  for (auto& [name, network] : byName)
    records.push_back(network);
  std::stable_sort(records.begin(), records.end(), [](const auto& a, const auto& b) {
    return Clamp(a.strength) > Clamp(b.strength);
  });
  Json networks = Json::array();
  for (const auto& network : records) {
    Json record = NameFields(network.ssid);
    record["signal"] = Clamp(network.strength);
    record["secure"] = network.secure;
    networks.push_back(std::move(record));
  }
  reply["networks"] = networks;
  if (networks.empty() && !locationAuthorized)
    reply["error"] = "location_permission";
  return reply;
}

Json WifiJoinReply(WifiDevice* device, const std::string& ssid, const std::string& password,
                   const LogFn& log) {
  device = Usable(device);
  // A name shown with replacement characters is longer than its 32 raw bytes.
  const bool shownName = ssid.find(kReplacement) != std::string::npos;
  if (ssid.empty() || ssid.size() > (shownName ? 32 * 3 : 32) || password.size() > 64)
    return Failure("invalid");
  if (!device)
    return Failure("unavailable");
  std::string error;
  auto found = device->Scan(ssid, &error);
  if (!found) {
    Write(log, "[Terminal] Wi-Fi scan for a network: " + error, CSLevel::warning);
    return Failure("failed");
  }
  // Only a network of exactly this name: another name's network is never joined instead. A
  // network whose raw name is the text asked wins; a shown text that stands for more than one raw
  // name is refused, as joining either could hand the password to the wrong network.
  bool ambiguous = false;
  auto strongest = [&ssid, &ambiguous](const std::vector<WifiNetwork>& networks) {
    const WifiNetwork *exact = nullptr, *shown = nullptr;
    ambiguous = false;
    for (const auto& network : networks) {
      if (!Named(network, ssid))
        continue;
      const WifiNetwork*& best = network.ssid == ssid ? exact : shown;
      if (&best == &shown && shown && shown->ssid != network.ssid)
        ambiguous = true;
      if (!best || network.strength > best->strength)
        best = &network;
    }
    return exact ? exact : shown;
  };
  const WifiNetwork* best = strongest(*found);
  if (!best && shownName) {
    // A directed scan sends the shown text, which is not the network's name: look at them all.
    found = device->Scan("", &error);
    if (!found) {
      Write(log, "[Terminal] Wi-Fi scan for a network: " + error, CSLevel::warning);
      return Failure("failed");
    }
    best = strongest(*found);
  }
  if (!best)
    return Failure("not_found");
  if (best->ssid != ssid && ambiguous)
    return Failure("ambiguous");
  if (best->secure && password.empty())
    return Failure("password_required");
  if (!device->Join(*best, best->secure ? password : "", &error)) {
    Write(log, "[Terminal] Wi-Fi join failed: " + error, CSLevel::warning);
    return Failure("failed");
  }
  Write(log, "[Terminal] Wi-Fi joined", std::nullopt);
  return Json{{"ok", true}};
}

Json WifiDisconnectReply(WifiDevice* device, const LogFn& log) {
  device = Usable(device);
  if (!device)
    return Failure("unavailable");
  device->Disconnect();
  Write(log, "[Terminal] Wi-Fi disconnected", std::nullopt);
  return Json{{"ok", true}};
}

void ServeWifi(TerminalSettings& settings, std::shared_ptr<WifiDevice> device, LogFn log,
               std::shared_ptr<Platform::BackgroundWork> background) {
  // Runs `work` with the device (null without Wi-Fi hardware) and replies on the main thread.
  auto run = [device, background](std::function<Json(WifiDevice*)> work,
                                  TerminalSettings::Reply reply) {
    auto call = [device, work](const Platform::CancelFlag&) { return work(device.get()); };
    if (!background) {
      reply(call(Platform::CancelFlag()));
      return;
    }
    background->Run<Json>(call, [reply](Json answer) { reply(std::move(answer)); }).Detach();
  };
  // No location permission exists here: network names are always visible.
  settings.Serve("wifi", [run, log](const Json&, TerminalSettings::Reply reply) {
    run([log](WifiDevice* wifi) { return WifiScanReply(wifi, true, log); }, std::move(reply));
  });
  settings.Serve("wifiConnect", [run, log](const Json& args, TerminalSettings::Reply reply) {
    std::optional<std::string> ssid = WifiConnectName(args);
    if (!ssid) {
      reply(Failure("invalid"));
      return;
    }
    std::string password = StringArg(args, 1);
    run([log, ssid = *ssid,
         password](WifiDevice* wifi) { return WifiJoinReply(wifi, ssid, password, log); },
        std::move(reply));
  });
  settings.Serve("wifiDisconnect", [run, log](const Json&, TerminalSettings::Reply reply) {
    run([log](WifiDevice* wifi) { return WifiDisconnectReply(wifi, log); }, std::move(reply));
  });
}

} // namespace Quorvane::Kiosk
