#pragma once
// The input channel's link: sends through whichever stream link the session controller holds at
// the time, so input follows a reconnect to the new link without being told.
//
// Threads: Send runs on the thread where `current` may run; the session controller's link is read
// on the main thread only, as the input handler sends. The stream link's own send takes any.

#include "app/channels/InputSeams.h"
#include "app/stream/link/LinkDelegates.h"

#include <functional>
#include <memory>

namespace Quorvane::Channels {

class StreamInputLink final : public InputLink {
public:
  using Current = std::function<std::shared_ptr<Stream::StreamTransport>()>;
  explicit StreamInputLink(Current current) : current_(std::move(current)) {}
  SendResult Send(std::vector<uint8_t> message) override;

private:
  Current current_;
};

} // namespace Quorvane::Channels
