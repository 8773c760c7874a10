#include "app/kiosk/TerminalWifi.h"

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

} // namespace

Json WifiScanReply(WifiDevice* device, bool locationAuthorized, const LogFn& log) {
  device = Usable(device);
  Json reply{{"ok", true}, {"available", device != nullptr}, {"connected", nullptr}};
  std::vector<WifiNetwork> scanned;
  if (device) {
    if (auto connected = device->Connected())
      reply["connected"] = Json{{"ssid", connected->ssid}, {"signal", Clamp(connected->strength)}};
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
  for (const auto& network : records)
    networks.push_back(
        {{"ssid", network.ssid}, {"signal", Clamp(network.strength)}, {"secure", network.secure}});
  reply["networks"] = networks;
  if (networks.empty() && !locationAuthorized)
    reply["error"] = "location_permission";
  return reply;
}

Json WifiJoinReply(WifiDevice* device, const std::string& ssid, const std::string& password,
                   const LogFn& log) {
  device = Usable(device);
  if (ssid.empty() || ssid.size() > 32 || password.size() > 64)
    return Failure("invalid");
  if (!device)
    return Failure("unavailable");
  std::string error;
  auto found = device->Scan(ssid, &error);
  if (!found) {
    Write(log, "[Terminal] Wi-Fi scan for a network: " + error, CSLevel::warning);
    return Failure("failed");
  }
  // Only a network of exactly this name: another name's network is never joined instead.
  const WifiNetwork* best = nullptr;
  for (const auto& network : *found)
    if (network.ssid == ssid && (!best || network.strength > best->strength))
      best = &network;
  if (!best)
    return Failure("not_found");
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
    std::string ssid = StringArg(args, 0), password = StringArg(args, 1);
    run([log, ssid,
         password](WifiDevice* wifi) { return WifiJoinReply(wifi, ssid, password, log); },
        std::move(reply));
  });
  settings.Serve("wifiDisconnect", [run, log](const Json&, TerminalSettings::Reply reply) {
    run([log](WifiDevice* wifi) { return WifiDisconnectReply(wifi, log); }, std::move(reply));
  });
}

} // namespace Quorvane::Kiosk
