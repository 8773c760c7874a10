#pragma once
// The lab machine's ledger of the input a client sends: which keys and buttons it holds, the
// releases that came without a press, and what is still held when the session ends. The stream
// message recorder of the lab machine hands it every input message; tests read it back.
//
// Threads: any, one at a time (the recorder's thread); every call takes the ledger's lock.

#include "platform/core/Mutex.h"
#include "wire/StreamMessages.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace Quorvane::Lab {

class InputLedger {
public:
  struct HeldKey {
    uint16_t scan = 0;
    bool extended = false;
    uint16_t vk = 0;
    auto operator<=>(const HeldKey&) const = default;
  };
  struct Report {
    std::set<HeldKey> heldKeys;                 // pressed and not released
    std::set<int> heldButtons;                  // 0..31
    std::vector<std::string> unmatchedReleases; // "key scan=1E ext=0 vk=41", "button 0"
    size_t records = 0;
    size_t messages = 0;
    size_t refused = 0; // messages that were not well-formed input messages
  };

  // One framed stream message; anything but a well-formed input message is counted as refused.
  void OnMessage(std::span<const uint8_t> message);
  // The body of one input message (the recorder has already taken its frame off).
  void OnInputBody(std::span<const uint8_t> body);
  void OnRecords(std::span<const Stream::QuorvaneInputEvent> records);
  // What the session leaves held; the ledger starts afresh for the next session.
  Report EndSession();
  Report Snapshot() const;

private:
  void Apply(const Stream::QuorvaneInputEvent& r) QV_REQUIRES(mutex_);

  mutable Platform::Mutex mutex_; // leaf lock
  Report report_ QV_GUARDED_BY(mutex_);
};

std::string Describe(const InputLedger::Report& report); // one line per finding, for test output

} // namespace Quorvane::Lab
