/*
 * Answers the page's Bluetooth requests by driving a BluetoothHost and turning its events into
 * replies. Start must run before a scan or a pairing, since it hooks up the events that finish
 * them. Scan callers wait in a shared list that FinishScan empties, whether the host or the
 * watchdog ended the scan. A pairing is one slot of id, reply, timer and code panels: Pair fills
 * it, the events and the time-out act only while it is filled, and EndPairing clears it.
 */
#include "app/kiosk/TerminalBluetooth.h"

#include "app/kiosk/TerminalSettings.h"

#include <cstdio>
#include <set>

namespace Quorvane::Kiosk {

// The host's events are not hooked up here, because weak_from_this gives nothing until a
// shared_ptr owns the object; Start does it.
TerminalBluetooth::TerminalBluetooth(Environment env) : env_(std::move(env)) {}
namespace {

Json Failure(const char* error) {
  return Json{{"ok", false}, {"error", error}};
}

// Lower case, ":" as "-": the identifier the page knows a device by.
std::string IdOf(const std::string& address) {
  std::string id = address;
  for (char& c : id) {
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
    else if (c == ':')
      c = '-';
  }
  return id;
}

// "aa-bb-cc-dd-ee-ff" back to the stack's "aa:bb:cc:dd:ee:ff".
std::string AddressOf(const std::string& id) {
  // Expects an id already checked by DeviceId; it only swaps the separators and leaves the case
  // alone.
  std::string address = id;
  for (char& c : address)
    if (c == '-')
      c = ':';
  return address;
}

// Falls back from the device's own name to the stack's alias and then to the id, so the page gets
// a label even for a nameless device.
std::string NameOf(const BluetoothDeviceInfo& device, const std::string& id) {
  if (!device.name.empty())
    return device.name;
  if (!device.alias.empty())
    return device.alias;
  return id;
}

} // namespace

// The host is held by plain pointer and may live longer than this object, so its callbacks are
// replaced with empty ones.
TerminalBluetooth::~TerminalBluetooth() {
  env_.host->SetEvents({});
}

// The callbacks hold weak pointers, so the host neither keeps this object alive nor calls into it
// once it is gone.
void TerminalBluetooth::Start() {
  std::weak_ptr<TerminalBluetooth> weak = weak_from_this();
  BluetoothHost::Events events;
  events.scanEnded = [weak](bool started) {
    // An end reported while no scan is open is ignored, for example one that arrives after the
    // watchdog has finished the scan.
    if (auto self = weak.lock(); self && self->scanning_)
      self->FinishScan(started);
  };
  events.confirm = [weak](uint32_t number, std::function<void(bool)> answer) {
    // The host waits for an answer, so it gets a refusal even when the object no longer exists.
    if (auto self = weak.lock())
      self->OnConfirm(number, std::move(answer));
    else
      answer(false);
  };
  events.passkey = [weak](uint32_t passkey) {
    auto self = weak.lock();
    // The order matters: the panels are shown only when the object lives and a pairing is open.
    // One screen showing the passkey is enough to go on.
    if (!self || !self->pairingId_ || self->ShowPasskeyPanels(PasskeyText(passkey)) > 0)
      return;
    // Nobody can type a passkey nobody sees: no use waiting for the time-out.
    self->Log("[Terminal] Bluetooth pairing code could not be shown", CSLevel::warning);
    self->env_.host->StopPairing();
    self->FinishPairing(Failure("pairing_failed"));
  };
  // The page has no way to enter a PIN here, so the pairing is stopped and the caller gets its own
  // error word for this case.
  events.pinRequested = [weak] {
    auto self = weak.lock();
    if (!self || !self->pairingId_)
      return;
    self->env_.host->StopPairing();
    self->FinishPairing(Failure("pin_required"));
  };
  events.pairingEnded = [weak](bool ok) {
    auto self = weak.lock();
    if (!self || !self->pairingId_)
      return; // after the time-out, say: the caller already has its answer
    self->FinishPairing(ok ? Json{{"ok", true}} : Failure("pairing_failed"));
  };
  env_.host->SetEvents(std::move(events));
}

std::optional<std::string> TerminalBluetooth::DeviceId(const std::string& address) {
  std::string id = IdOf(address);
  // Six pairs of digits and five separators make 17 characters.
  if (id.size() != 17)
    return std::nullopt;
  for (size_t i = 0; i < id.size(); ++i) {
    char c = id[i];
    // Indexes 2, 5, 8, 11 and 14 hold the separators; the others must be hex digits. IdOf has
    // already lowered the case and turned ":" into "-", so "AA:BB:CC:DD:EE:FF" passes as
    // "aa-bb-cc-dd-ee-ff".
    bool ok = i % 3 == 2 ? c == '-' : ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    if (!ok)
      return std::nullopt;
  }
  return id;
}

std::string TerminalBluetooth::DeviceKind(int majorClass, int minorClass) {
  if (majorClass == 5) {
    // The keyboard bit is tested first, so a device with both bits, 0x30, counts as a keyboard.
    // The low four bits matter only when neither bit is set: 0x02 is a gamepad, 0x05 is "other".
    if (minorClass & 0x10)
      return "keyboard";
    if (minorClass & 0x20)
      return "mouse";
    int low = minorClass & 0x0f;
    if (low == 1 || low == 2)
      return "gamepad";
    return "other";
  }
  if (majorClass == 4)
    return "audio";
  if (majorClass == 2)
    return "phone";
  return "other";
}

std::string TerminalBluetooth::PasskeyText(uint32_t passkey) {
  // The largest 32-bit number has ten digits, so 16 bytes suffice for any value. 1234 becomes
  // "001234"; a number over six digits is not cut.
  char text[16];
  std::snprintf(text, sizeof text, "%06u", static_cast<unsigned>(passkey));
  return text;
}

void TerminalBluetooth::Devices(bool scan, Reply reply) {
  // Bluetooth being off is a normal state for the page, so the answer is ok with available false
  // and empty lists, and no scan is tried.
  if (!env_.host->PoweredOn()) {
    reply(Json{
        {"ok", true}, {"available", false}, {"paired", Json::array()}, {"nearby", Json::array()}});
    return;
  }
  if (!scan) {
    reply(Listing());
    return;
  }
  // The callback waits in this object's own list, so a shared pointer in it would make the object
  // keep itself alive until the scan ends.
  std::weak_ptr<TerminalBluetooth> weak = weak_from_this();
  Scan([weak, reply](bool started) {
    auto self = weak.lock();
    if (!self)
      return;
    reply(started ? self->Listing() : Failure("unavailable"));
  });
}

Json TerminalBluetooth::Listing() {
  Json paired = Json::array(), nearby = Json::array();
  // A scan can also find devices that are already paired; their ids are collected first so that
  // they are not listed again as nearby.
  std::set<std::string> pairedIds;
  for (const BluetoothDeviceInfo& device : env_.host->Paired()) {
    // Without an address there is no id by which the page could ask for the device.
    if (device.address.empty())
      continue;
    std::string id = IdOf(device.address);
    pairedIds.insert(id);
    paired.push_back(Json{{"id", id},
                          {"name", NameOf(device, id)},
                          {"kind", DeviceKind(device.majorClass, device.minorClass)},
                          {"connected", device.connected},
                          {"canRemove", false}});
  }
  for (const BluetoothDeviceInfo& device : env_.host->Found()) {
    if (device.address.empty())
      continue;
    std::string id = IdOf(device.address);
    if (pairedIds.count(id))
      continue;
    nearby.push_back(Json{{"id", id},
                          {"name", NameOf(device, id)},
                          {"kind", DeviceKind(device.majorClass, device.minorClass)}});
  }
  return Json{{"ok", true}, {"available", true}, {"paired", paired}, {"nearby", nearby}};
}

void TerminalBluetooth::Scan(std::function<void(bool)> done) {
  if (!scanning_) {
    // A refused start answers this caller at once and leaves scanning_ false, so the next call
    // tries again.
    int result = env_.host->StartScan(kScanLength);
    if (result != 0) {
      Log("[Terminal] Bluetooth scan did not start: " + std::to_string(result), CSLevel::warning);
      done(false);
      return;
    }
    scanning_ = true;
    // Numbers this scan so that its watchdog cannot end a later one.
    uint64_t generation = ++scanGeneration_;
    std::weak_ptr<TerminalBluetooth> weak = weak_from_this();
    // Steps in when the host never reports the end: the scan is given 8 seconds and the watchdog
    // fires after 12. The waiters then get true and list whatever was found so far.
    watchdog_ = env_.main->PostAfter(kScanWatchdog, [weak, generation] {
      auto self = weak.lock();
      if (!self || !self->scanning_ || self->scanGeneration_ != generation)
        return;
      self->env_.host->StopScan();
      self->FinishScan(true);
    });
  }
  scanWaiters_.push_back(std::move(done));
}

void TerminalBluetooth::FinishScan(bool started) {
  scanning_ = false;
  watchdog_.Cancel();
  std::vector<std::function<void(bool)>> waiters;
  // The state is reset and the list taken out before the waiters run, so a waiter that calls Scan
  // again starts a new scan and does not change the list being walked.
  waiters.swap(scanWaiters_);
  for (auto& waiter : waiters)
    waiter(started);
}

// Cheap refusals come first, and nothing is stored until they have passed. Each early return
// answers the caller directly and leaves a pairing already under way untouched.
void TerminalBluetooth::Pair(const Json& address, Reply reply) {
  std::optional<std::string> id;
  if (address.is_string())
    id = DeviceId(address.get<std::string>());
  if (!id) {
    reply(Failure("not_found"));
    return;
  }
  if (!env_.host->PoweredOn()) {
    reply(Failure("unavailable"));
    return;
  }
  if (pairingId_) {
    reply(Failure("pairing_failed"));
    return;
  }
  std::optional<BluetoothDeviceInfo> device = env_.host->Device(AddressOf(*id));
  if (!device) {
    reply(Failure("not_found"));
    return;
  }
  // Already paired counts as success, so repeating the request does no harm.
  if (device->paired) {
    reply(Json{{"ok", true}});
    return;
  }
  // A scan running would slow the pairing; its waiters are answered when it ends.
  if (scanning_)
    env_.host->StopScan();

  // Filled in before StartPairing, because the host may report events during that call and the
  // handlers ignore them while no pairing is open.
  pairingId_ = *id;
  pairingDone_ = reply;
  int result = env_.host->StartPairing(AddressOf(*id));
  if (result != 0) {
    Log("[Terminal] Bluetooth pairing did not start: " + std::to_string(result), CSLevel::warning);
    // EndPairing drops the stored reply, so the caller is answered through the local copy.
    EndPairing();
    reply(Failure("pairing_failed"));
    return;
  }
  if (pairingId_ != id)
    return; // the host already ended it, and the caller has its answer
  Log("[Terminal] Bluetooth pairing " + *id);
  std::weak_ptr<TerminalBluetooth> weak = weak_from_this();
  // Carries the id it was set for, so it does nothing if a different device is being paired when
  // it fires.
  pairingTimeout_ = env_.main->PostAfter(kPairingLimit, [weak, pairing = *id] {
    auto self = weak.lock();
    if (!self || self->pairingId_ != pairing)
      return;
    self->env_.host->StopPairing();
    self->FinishPairing(Failure("timeout"));
  });
}

void TerminalBluetooth::FinishPairing(Json reply) {
  // Taken out first because EndPairing clears the member. It is called last, when the slot is free
  // again, so the caller may start another pairing from inside its reply.
  Reply done = std::move(pairingDone_);
  std::string outcome;
  if (reply.contains("ok") && reply["ok"] == true)
    outcome = "paired";
  else if (reply.contains("error") && reply["error"].is_string())
    outcome = reply["error"].get<std::string>();
  else
    outcome = "failed";
  // Logged before EndPairing, which forgets the id.
  Log("[Terminal] Bluetooth pairing " + pairingId_.value_or("?") + ": " + outcome);
  EndPairing();
  if (done)
    done(std::move(reply));
}

// Frees the slot without answering anyone; the reply is up to the calling method. Taking the
// panels down here removes the code from the screens however the pairing ended.
void TerminalBluetooth::EndPairing() {
  pairingId_.reset();
  pairingDone_ = nullptr;
  pairingTimeout_.Cancel();
  HidePasskeyPanels();
}

void TerminalBluetooth::OnConfirm(uint32_t number, std::function<void(bool)> answer) {
  if (!pairingId_) {
    answer(false); // nobody here asked for this pairing
    return;
  }
  // The user compares the number on the screens with the device's, which confirms on its
  // side; a number nobody can see must not be confirmed for them.
  if (ShowPasskeyPanels(PasskeyText(number)) == 0) {
    Log("[Terminal] Bluetooth pairing code could not be shown", CSLevel::warning);
    // Only refuses the number. The pairing stays open until the host reports its end or the
    // time-out strikes.
    answer(false);
    return;
  }
  // Lets the host go on while the panels stay up; the comparison itself is settled on the device.
  answer(true);
}

size_t TerminalBluetooth::ShowPasskeyPanels(const std::string& text) {
  // Old panels go first, so two codes are never held at once and the returned size counts only the
  // new ones. A screen whose panel could not be made is skipped.
  HidePasskeyPanels();
  for (const Platform::Screen& screen : env_.screens->All())
    if (auto panel = env_.panels->Show(screen, text))
      passkeyPanels_.push_back(std::move(panel));
  return passkeyPanels_.size();
}

void TerminalBluetooth::HidePasskeyPanels() {
  passkeyPanels_.clear();
}

void TerminalBluetooth::Log(const std::string& line, std::optional<CSLevel> level) {
  env_.log(line, level);
}

// The handlers share ownership, so the Bluetooth object lives at least as long as they do.
void ServeBluetooth(TerminalSettings& settings, std::shared_ptr<TerminalBluetooth> bluetooth) {
  settings.Serve("bluetooth", [bluetooth](const Json& args, TerminalSettings::Reply reply) {
    bool scan = false;
    // Only a literal true under "scan" starts a scan; a missing argument or another type just
    // lists the known devices.
    if (args.is_array() && !args.empty() && args[0].is_object()) {
      auto it = args[0].find("scan");
      scan = it != args[0].end() && it->is_boolean() && it->get<bool>();
    }
    bluetooth->Devices(scan, std::move(reply));
  });
  settings.Serve("bluetoothPair", [bluetooth](const Json& args, TerminalSettings::Reply reply) {
    // A missing argument becomes null, which Pair answers with "not_found".
    Json address = args.is_array() && !args.empty() ? args[0] : Json();
    bluetooth->Pair(address, std::move(reply));
  });
}

} // namespace Quorvane::Kiosk
