// Feeds arbitrary bytes to the lab's input ledger as the messages a client would send: whatever
// arrives, the ledger keeps its books without reading out of bounds.
#include "lab/input/InputLedger.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Quorvane::Lab::InputLedger ledger;
  std::span<const uint8_t> bytes(data, size);
  ledger.OnMessage(bytes);
  // Also as a run of messages, cut the way the receive side cuts them.
  std::span<const uint8_t> rest = bytes;
  while (!rest.empty()) {
    auto msg = Quorvane::Stream::ReadStreamMessage(rest);
    if (!msg.Ok())
      break;
    ledger.OnMessage(rest.first(msg->consumed));
    rest = rest.subspan(msg->consumed);
  }
  auto report = ledger.EndSession();
  if (report.heldButtons.size() > 32)
    __builtin_trap();
  (void)Quorvane::Lab::Describe(report);
  // The same bytes as the body of one input message, the way the lab machine's recorder hands
  // it over once it has taken the frame off.
  ledger.OnInputBody(bytes);
  report = ledger.EndSession();
  if (report.heldButtons.size() > 32 || report.messages != 1)
    __builtin_trap();
  (void)Quorvane::Lab::Describe(report);
  return 0;
}
