// The members of UsbRedirection that face the user's devices: listing, selection with its
// takeover confirmation, plug events and the plug prompt.
#include "app/usb/UsbRedirection.h"

#include <cstdio>

namespace Quorvane::Usb {
namespace {

constexpr auto kPromptTime = std::chrono::seconds(8);
constexpr auto kEnumerateLimit = std::chrono::seconds(10);

std::string Hex(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "%x", v);
  return b;
}

struct Listing {
  std::optional<std::vector<UsbDevice>> devices;
  bool usedFallback = false;
};

} // namespace

void UsbRedirection::refreshDevices(std::function<void()> then) {
  if (env_.helperExecutable.empty())
    return;
  if (then)
    pendingListCallbacks_.push_back(std::move(then));
  if (current().listing) {
    relistRequested_ = true;
    return;
  }
  update([](UsbState& s) { s.listing = true; });
  std::shared_ptr<UsbDaemon> client;
  if (daemonRoute()) {
    daemon();
    client = daemon_;
  }
  UsbHelperRunner* runner = env_.runner;
  std::string exe = env_.helperExecutable;
  UsbLogFn logFn = env_.log;
  listHandle_ = listWork_.Run<Listing>(
      [client, runner, exe, logFn](const Platform::CancelFlag&) {
        Listing l;
        if (client) {
          l.devices = client->enumerate();
          if (l.devices)
            return l;
          l.usedFallback = true;
        }
        auto out = runner->enumerate(exe, {"--enumerate", "--json"}, kEnumerateLimit);
        if (!out)
          return l;
        DeviceListResult decoded = DecodeDeviceListText(*out);
        if (!decoded.devices)
          logFn("[USB] enumerate output unreadable: " + decoded.error, CSLevel::error);
        l.devices = std::move(decoded.devices);
        return l;
      },
      [this](Listing l) { finishListing(std::move(l.devices), l.usedFallback); });
}

void UsbRedirection::finishListing(std::optional<std::vector<UsbDevice>> devices,
                                   bool usedFallback) {
  update([](UsbState& s) { s.listing = false; });
  if (usedFallback && !daemonFailed_) {
    log("[USB] daemon unreachable - using the user-level helper until the app is next activated",
        CSLevel::warning);
    daemonFailed_ = true;
  }
  if (relistRequested_) {
    relistRequested_ = false;
    refreshDevices();
    return;
  }
  auto callbacks = std::move(pendingListCallbacks_);
  pendingListCallbacks_.clear();
  if (!devices) {
    update([](UsbState& s) { s.listFailed = true; });
    for (auto& cb : callbacks)
      cb();
    return;
  }
  std::set<std::string> selected;
  for (const auto& id : current().selected)
    if (std::any_of(devices->begin(), devices->end(),
                    [&](const UsbDevice& d) { return d.id == id; }))
      selected.insert(id);
  bool selectionChanged = selected != current().selected;
  size_t total = devices->size(), capturable = 0;
  for (const auto& d : *devices)
    capturable += d.capturable ? 1 : 0;
  update([&](UsbState& s) {
    s.listFailed = false;
    s.devices = std::move(*devices);
    s.selected = selected;
  });
  if (selectionChanged && current().sessionState == UsbSessionState::ready) {
    if (!selected.empty()) {
      serveSelected();
    } else {
      stopServing();
      setHelperState({});
    }
  }
  log("[USB] " + std::to_string(total) + " devices listed, " + std::to_string(capturable) +
      " capturable");
  for (auto& cb : callbacks)
    cb();
}

void UsbRedirection::setDevice(const std::string& id, bool selected) {
  if (selected) {
    registerDaemonOnFirstUse();
    const auto& devices = current().devices;
    auto it = std::find_if(devices.begin(), devices.end(),
                           [&](const UsbDevice& d) { return d.id == id; });
    if (daemonRoute() && !confirmedTakeover_.count(id) && it != devices.end() &&
        (it->takeover || it->hid)) {
      std::weak_ptr<int> alive = alive_;
      env_.main->Post([this, alive, id] {
        if (!alive.expired())
          confirmTakeover(id);
      });
      return;
    }
  }
  applySelection(id, selected);
}

void UsbRedirection::confirmTakeover(const std::string& id) {
  const auto& devices = current().devices;
  auto it =
      std::find_if(devices.begin(), devices.end(), [&](const UsbDevice& d) { return d.id == id; });
  std::string name =
      it != devices.end() && !it->description.empty() ? it->description : "This USB device";
  std::string message =
      name + " will be disconnected from this computer while it is in use on the remote machine.";
  std::weak_ptr<int> alive = alive_;
  auto answer = [this, alive, id](bool proceed) {
    if (alive.expired())
      return;
    if (!proceed) {
      log("[USB] takeover of " + id + " cancelled");
      return;
    }
    confirmedTakeover_.insert(id);
    applySelection(id, true);
  };
  if (env_.confirmTakeover)
    env_.confirmTakeover(message, answer);
  else
    answer(false); // nobody to ask: taking a device from its driver needs a yes
}

void UsbRedirection::handlePlugEvent(const UsbPlugEvent& event, bool added) {
  if (event.isHub)
    return;
  log(std::string("[USB] ") + (added ? "arrived" : "removed") + ": " + event.name + " location=0x" +
      Hex(event.locationId));
  if (!added) {
    if (current().plugPrompt && current().plugPrompt->locationId == event.locationId)
      dismissPrompt();
    refreshDevices();
    return;
  }
  if (current().sessionState != UsbSessionState::ready || !current().enabled)
    return;
  std::weak_ptr<int> alive = alive_;
  refreshDevices([this, alive, event] {
    if (!alive.expired())
      considerPrompt(event);
  });
}

void UsbRedirection::considerPrompt(const UsbPlugEvent& event) {
  if (current().sessionState != UsbSessionState::ready || !current().enabled)
    return;
  const UsbDevice* d = MatchPlugEvent(current().devices, event);
  if (!d || !d->capturable || d->hid || current().selected.count(d->id) || declined_.count(d->id))
    return;
  showPrompt({d->id, d->description.empty() ? event.name : d->description, event.locationId});
}

void UsbRedirection::showPrompt(UsbPlugPrompt prompt) {
  dismissPrompt();
  update([&](UsbState& s) { s.plugPrompt = std::move(prompt); });
  promptTimer_ = env_.main->PostAfter(kPromptTime, [this] { answerPlugPrompt(false); });
}

void UsbRedirection::dismissPrompt() {
  promptTimer_.Cancel();
  if (current().plugPrompt)
    update([](UsbState& s) { s.plugPrompt.reset(); });
}

void UsbRedirection::answerPlugPrompt(bool connect) {
  if (!current().plugPrompt)
    return;
  std::string id = current().plugPrompt->deviceId;
  log("[USB] plug prompt for " + id + ": " + (connect ? "connect" : "not now"));
  dismissPrompt();
  if (connect)
    setDevice(id, true);
  else
    declined_.insert(id);
}

} // namespace Quorvane::Usb
