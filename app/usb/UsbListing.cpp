// The members of UsbRedirection that face the user's devices: listing, selection with its
// takeover confirmation, plug events and the plug prompt.
#include "app/usb/UsbRedirection.h"

#include <cstdio>

namespace Quorvane::Usb {
namespace {

// A prompt left unanswered this long counts as "not now", so its device lands in declined_.
constexpr auto kPromptTime = std::chrono::seconds(8);
// Bounds the helper's run only; the daemon's Enumerate is not given it.
constexpr auto kEnumerateLimit = std::chrono::seconds(10);

std::string Hex(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "%x", v);
  return b;
}

// No `devices` means the listing failed; an empty vector means it worked and found nothing.
struct Listing {
  std::optional<std::vector<UsbDevice>> devices;
  bool usedFallback = false;
};

} // namespace

// Runs one listing at a time off the main thread and hands the result to FinishListing. With no
// helper executable it returns at once, and `then` is dropped without being called.
void UsbRedirection::RefreshDevices(std::function<void()> then) {
  if (env_.helperExecutable.empty())
    return;
  if (then)
    pendingListCallbacks_.push_back(std::move(then));
  if (Current().listing) {
    // The running listing may have looked before the change that led to this call, so its result
    // cannot be relied on. Three calls during one listing still cause a single rerun.
    relistRequested_ = true;
    return;
  }
  Update([](UsbState& s) { s.listing = true; });
  std::shared_ptr<UsbDaemon> client;
  if (DaemonRoute()) {
    // Makes daemon_ if there is none yet; the copy taken next keeps the client alive while the
    // work runs.
    Daemon();
    client = daemon_;
  }
  UsbHelperRunner* runner = env_.runner;
  std::string exe = env_.helperExecutable;
  UsbLogFn logFn = env_.log;
  listHandle_ = listWork_.Run<Listing>(
      [client, runner, exe, logFn](const Platform::CancelFlag&) {
        Listing l;
        if (client) {
          l.devices = client->Enumerate();
          if (l.devices)
            return l;
          // Makes FinishListing set daemonFailed_, which turns DaemonRoute() off for serving as
          // well as for later listings.
          l.usedFallback = true;
        }
        auto out = runner->Enumerate(exe, {"--enumerate", "--json"}, kEnumerateLimit);
        if (!out)
          return l;
        DeviceListResult decoded = DecodeDeviceListText(*out);
        if (!decoded.devices)
          logFn("[USB] enumerate output unreadable: " + decoded.error, CSLevel::error);
        l.devices = std::move(decoded.devices);
        return l;
      },
      [this](Listing l) { FinishListing(std::move(l.devices), l.usedFallback); });
}

void UsbRedirection::FinishListing(std::optional<std::vector<UsbDevice>> devices,
                                   bool usedFallback) {
  // Must come before the rerun below: with `listing` still set, RefreshDevices would only ask for
  // another rerun and nothing would start.
  Update([](UsbState& s) { s.listing = false; });
  if (usedFallback && !daemonFailed_) {
    Log("[USB] daemon unreachable - using the user-level helper until the app is next activated",
        CSLevel::warning);
    daemonFailed_ = true;
  }
  // This result is thrown away, even a good one; the callbacks stay pending until the rerun
  // finishes.
  if (relistRequested_) {
    relistRequested_ = false;
    RefreshDevices();
    return;
  }
  // Moved out first, because a callback may call RefreshDevices and add to the member during the
  // loop.
  auto callbacks = std::move(pendingListCallbacks_);
  pendingListCallbacks_.clear();
  // A failure keeps the old devices and selection, and the callbacks still run, so they may see an
  // older list.
  if (!devices) {
    Update([](UsbState& s) { s.listFailed = true; });
    for (auto& cb : callbacks)
      cb();
    return;
  }
  std::set<std::string> selected;
  for (const auto& id : Current().selected)
    if (std::any_of(devices->begin(), devices->end(),
                    [&](const UsbDevice& d) { return d.id == id; }))
      selected.insert(id);
  // Worked out before the Update below stores the new selection, after which the two would be
  // equal.
  bool selectionChanged = selected != Current().selected;
  size_t total = devices->size(), capturable = 0;
  for (const auto& d : *devices)
    capturable += d.capturable ? 1 : 0;
  Update([&](UsbState& s) {
    s.listFailed = false;
    s.devices = std::move(*devices);
    s.selected = selected;
  });
  // With two devices served and one unplugged, the server is restarted with the one that is left.
  if (selectionChanged && Current().sessionState == UsbSessionState::ready) {
    if (!selected.empty()) {
      ServeSelected();
    } else {
      StopServing();
      SetHelperState({});
    }
  }
  Log("[USB] " + std::to_string(total) + " devices listed, " + std::to_string(capturable) +
      " capturable");
  for (auto& cb : callbacks)
    cb();
}

// Selecting may need a yes first: on the daemon route, a listed device marked `takeover` or `hid`
// goes through ConfirmTakeover, unless it was confirmed earlier. Releasing goes straight to
// ApplySelection.
void UsbRedirection::SetDevice(const std::string& id, bool selected) {
  if (selected) {
    RegisterDaemonOnFirstUse();
    const auto& devices = Current().devices;
    auto it = std::find_if(devices.begin(), devices.end(),
                           [&](const UsbDevice& d) { return d.id == id; });
    if (DaemonRoute() && !confirmedTakeover_.count(id) && it != devices.end() &&
        (it->takeover || it->hid)) {
      std::weak_ptr<int> alive = alive_;
      // The question comes in a later turn of the main executor, so the device is not yet selected
      // when SetDevice returns.
      env_.main.Post([this, alive, id] {
        if (!alive.expired())
          ConfirmTakeover(id);
      });
      return;
    }
  }
  ApplySelection(id, selected);
}

void UsbRedirection::ConfirmTakeover(const std::string& id) {
  const auto& devices = Current().devices;
  auto it =
      std::find_if(devices.begin(), devices.end(), [&](const UsbDevice& d) { return d.id == id; });
  std::string name =
      it != devices.end() && !it->description.empty() ? it->description : "This USB device";
  std::string message =
      name + " will be disconnected from this computer while it is in use on the remote machine.";
  std::weak_ptr<int> alive = alive_;
  // The answer may come after this object is gone, hence the weak check before any member is
  // touched.
  auto answer = [this, alive, id](bool proceed) {
    if (alive.expired())
      return;
    if (!proceed) {
      Log("[USB] takeover of " + id + " cancelled");
      return;
    }
    // Remembered until EndSession(true) clears it, so selecting the device again does not ask
    // again.
    confirmedTakeover_.insert(id);
    ApplySelection(id, true);
  };
  env_.confirmTakeover(message, answer);
}

void UsbRedirection::HandlePlugEvent(const UsbPlugEvent& event, bool added) {
  if (event.isHub)
    return;
  Log(std::string("[USB] ") + (added ? "arrived" : "removed") + ": " + event.name + " location=0x" +
      Hex(event.locationId));
  if (!added) {
    // Dismissed rather than answered "not now", so the device is not put in declined_ and can
    // prompt again when it is plugged back in.
    if (Current().plugPrompt && Current().plugPrompt->locationId == event.locationId)
      DismissPrompt();
    RefreshDevices();
    return;
  }
  if (Current().sessionState != UsbSessionState::ready || !Current().enabled)
    return;
  std::weak_ptr<int> alive = alive_;
  // The event does not say whether the device can be captured, so the prompt waits for a fresh
  // listing.
  RefreshDevices([this, alive, event] {
    if (!alive.expired())
      ConsiderPrompt(event);
  });
}

void UsbRedirection::ConsiderPrompt(const UsbPlugEvent& event) {
  // Checked again, since the session may have ended or sharing been turned off while the listing
  // ran.
  if (Current().sessionState != UsbSessionState::ready || !Current().enabled)
    return;
  const UsbDevice* d = MatchPlugEvent(Current().devices, event);
  if (!d || !d->capturable || d->hid || Current().selected.count(d->id) || declined_.count(d->id))
    return;
  ShowPrompt({d->id, d->description.empty() ? event.name : d->description, event.locationId});
}

void UsbRedirection::ShowPrompt(UsbPlugPrompt prompt) {
  // Also cancels the earlier prompt's timer, which would otherwise answer the new prompt too soon.
  DismissPrompt();
  Update([&](UsbState& s) { s.plugPrompt = std::move(prompt); });
  promptTimer_ = env_.main.PostAfter(kPromptTime, [this] { AnswerPlugPrompt(false); });
}

void UsbRedirection::DismissPrompt() {
  promptTimer_.Cancel();
  if (Current().plugPrompt)
    Update([](UsbState& s) { s.plugPrompt.reset(); });
}

void UsbRedirection::AnswerPlugPrompt(bool connect) {
  if (!Current().plugPrompt)
    return;
  // Copied, because DismissPrompt resets the prompt it comes from.
  std::string id = Current().plugPrompt->deviceId;
  Log("[USB] plug prompt for " + id + ": " + (connect ? "connect" : "not now"));
  DismissPrompt();
  // Goes through SetDevice, so a takeover is still confirmed after "connect".
  if (connect)
    SetDevice(id, true);
  else
    declined_.insert(id);
}

} // namespace Quorvane::Usb
