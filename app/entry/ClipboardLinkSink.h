#pragma once
// What the program's links are made with for the machine's clipboard messages: each goes to the
// clipboard sync while it lives.
//
// Threads: main thread (the links hand clipboard messages over there).

#include "app/channels/ClipboardManager.h"
#include "app/stream/link/LinkDelegates.h"

#include <memory>

namespace Quorvane::Entry {

class ClipboardLinkSink final : public Stream::ClipboardMessageSink {
public:
  explicit ClipboardLinkSink(std::weak_ptr<Channels::ClipboardManager> clipboard)
      : clipboard_(std::move(clipboard)) {}
  void IngestClipboard(const Stream::QuorvaneClipboardHeader& header,
                       std::span<const uint8_t> chunk) override {
    if (auto clipboard = clipboard_.lock())
      clipboard->Receive(header, chunk);
  }
  void ClipboardMessagesLost(uint64_t count) override {
    if (auto clipboard = clipboard_.lock())
      clipboard->ReceiveLost(count);
  }

private:
  const std::weak_ptr<Channels::ClipboardManager> clipboard_;
};

} // namespace Quorvane::Entry
