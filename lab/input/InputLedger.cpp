/*
 * Keeps a running account of the keys and buttons a client holds. Whole messages and bare bodies
 * are decoded first and counted, refused ones going no further, while ready-made records skip both
 * steps. Records then reach Apply in their order under the lock, since a release is matched
 * against presses already applied. EndSession hands the account over and resets it, Snapshot
 * copies it, and Describe prints either.
 */
#include "lab/input/InputLedger.h"

#include <cstdio>

namespace Quorvane::Lab {

namespace {
constexpr uint8_t kMove = 1, kButton = 2, kKey = 4, kExtraButton = 5;
constexpr uint8_t kKeyRelease = 0x01, kKeyExtended = 0x02;
} // namespace

void InputLedger::OnMessage(std::span<const uint8_t> message) {
  auto view = Stream::ReadStreamMessage(message);
  bool input = view.Ok() && view->consumed == message.size() &&
               view->header.TypeByte() == static_cast<uint8_t>(Stream::StreamMessageType::input);
  // A message of another type, or one with bytes left over after its frame, gets an error result
  // here, so it takes the same refused path as a body that fails to decode.
  auto records = input ? Stream::ReadInputBody(view->body)
                       : Stream::WireResult<std::vector<Stream::QuorvaneInputEvent>>(
                             Stream::WireError::badValue);
  Platform::MutexLock lock(mutex_);
  ++report_.messages;
  if (!records.Ok()) {
    ++report_.refused;
    return;
  }
  for (const auto& r : records.Value())
    Apply(r);
}

void InputLedger::OnInputBody(std::span<const uint8_t> body) {
  auto records = Stream::ReadInputBody(body);
  Platform::MutexLock lock(mutex_);
  ++report_.messages;
  if (!records.Ok()) {
    ++report_.refused;
    return;
  }
  for (const auto& r : records.Value())
    Apply(r);
}

void InputLedger::OnRecords(std::span<const Stream::QuorvaneInputEvent> records) {
  Platform::MutexLock lock(mutex_);
  for (const auto& r : records)
    Apply(r);
}

void InputLedger::Apply(const Stream::QuorvaneInputEvent& r) {
  ++report_.records;
  char text[64];
  switch (r.type) {
  case kKey: {
    if (r.y == 0)
      return; // a stroke named by virtual key only (the app's shortcuts): nothing to hold
    HeldKey key{r.y, (r.flags & kKeyExtended) != 0, r.data};
    if (!(r.flags & kKeyRelease)) {
      report_.heldKeys.insert(key);
      return;
    }
    // A release matches the press of the same scan code, whatever its virtual key says.
    for (auto it = report_.heldKeys.begin(); it != report_.heldKeys.end(); ++it) {
      if (it->scan == key.scan && it->extended == key.extended) {
        report_.heldKeys.erase(it);
        return;
      }
    }
    std::snprintf(text, sizeof text, "key scan=%02X ext=%d vk=%02X", key.scan, key.extended ? 1 : 0,
                  key.vk);
    report_.unmatchedReleases.push_back(text);
    return;
  }
  case kButton:
  case kExtraButton: {
    // The two types encode a button differently. For kButton, bit 0x100 of data marks a release
    // and the low byte counts from 1, so 0x102 releases button 1. For kExtraButton, zero flags
    // mark a release and data is the number itself.
    bool release = r.type == kButton ? (r.data & 0x100) != 0 : r.flags == 0;
    int n = r.type == kButton ? (r.data & 0xFF) - 1 : r.data;
    // A kButton low byte of 0 gives -1 and ends here: the record is counted, but heldButtons keeps
    // to 0..31.
    if (n < 0 || n > 31)
      return;
    if (!release) {
      report_.heldButtons.insert(n);
    } else if (!report_.heldButtons.erase(n)) {
      std::snprintf(text, sizeof text, "button %d", n);
      report_.unmatchedReleases.push_back(text);
    }
    return;
  }
  case kMove:
  default:
    return;
  }
}

InputLedger::Report InputLedger::EndSession() {
  Platform::MutexLock lock(mutex_);
  Report out = std::move(report_);
  // Moving leaves the plain counters at their old values, so this assignment is what zeroes them.
  report_ = {};
  return out;
}

InputLedger::Report InputLedger::Snapshot() const {
  Platform::MutexLock lock(mutex_);
  return report_;
}

std::string Describe(const InputLedger::Report& r) {
  std::string out;
  char line[80];
  for (const auto& k : r.heldKeys) {
    std::snprintf(line, sizeof line, "held key scan=%02X ext=%d vk=%02X\n", k.scan,
                  k.extended ? 1 : 0, k.vk);
    out += line;
  }
  for (int b : r.heldButtons)
    out += "held button " + std::to_string(b) + "\n";
  for (const auto& u : r.unmatchedReleases)
    out += "release without press: " + u + "\n";
  if (r.refused)
    out += std::to_string(r.refused) + " refused message(s)\n";
  return out;
}

} // namespace Quorvane::Lab
