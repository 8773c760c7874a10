// Cuts arbitrary bytes, split at points the input itself chooses, and routes and checks every
// message the way the link does, on each of its lanes. The first byte picks the split pattern.
#include "app/stream/link/MessageRouter.h"
#include "app/stream/testing/IgnoringClientDelegate.h"
#include "wire/MessageCutter.h"

#include <cstddef>
#include <cstdint>

using namespace Quorvane::Stream;

namespace {
struct NullDelegate : IgnoringClientDelegate {
  void IngestUsbMessage(std::span<const uint8_t> b) override {
    if (b.empty() || b.size() > kMaxUsbBody)
      __builtin_trap();
  }
  void OnMonitorLayout(const std::vector<QuorvaneMonitorDesc>& m,
                       const QuorvaneMonitorLayout&) override {
    if (m.size() > kMaxHostMonitors)
      __builtin_trap();
  }
  // The chunk is what follows the header in the body, whatever the header claims of it.
  void IngestClipboard(const QuorvaneClipboardHeader&, std::span<const uint8_t> chunk) override {
    clipboardBytes += QuorvaneClipboardHeader::kSize + chunk.size();
  }
  uint64_t clipboardBytes = 0;
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0)
    return 0;
  const uint8_t pattern = data[0];
  std::span<const uint8_t> bytes(data + 1, size - 1);
  MessageCutter cutter;
  NullDelegate delegate;
  size_t at = 0, step = 1 + pattern % 37;
  uint64_t total = 0;
  while (at < bytes.size()) {
    const size_t n = std::min(step, bytes.size() - at);
    std::vector<CutMessage> messages;
    cutter.Feed(bytes.subspan(at, n), messages);
    at += n;
    step = 1 + (step * 7 + pattern) % 257;
    for (const auto& m : messages)
      total += 20 + m.body.size();
    std::optional<uint16_t> caps;
    auto routed = SortMessages(std::move(messages), &delegate, caps);
    for (const auto& m : routed.video)
      DispatchMessage(m.type, m.body, delegate);
    for (const auto& m : routed.audio)
      DispatchMessage(m.type, m.body, delegate);
    for (const auto& m : routed.main)
      DispatchMessage(m.type, m.body, delegate);
    // The clipboard lane is drained on the main thread; each body that passes its check reaches
    // the clipboard whole, none more.
    for (const auto& m : routed.clipboard) {
      if (m.type != static_cast<uint8_t>(StreamMessageType::clipboard))
        __builtin_trap();
      const uint64_t before = delegate.clipboardBytes;
      const bool passed = DispatchMessage(m.type, m.body, delegate);
      if (delegate.clipboardBytes - before != (passed ? m.body.size() : 0))
        __builtin_trap();
    }
  }
  // Every byte is cut, skipped or still buffered; nothing is invented.
  if (total + cutter.SkippedBytes() + cutter.Buffered() != bytes.size())
    __builtin_trap();
  return 0;
}
