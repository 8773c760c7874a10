#pragma once
// The input channel's way to the session's link. The session controller makes one when a link
// becomes the session's and lets go of it the moment that link stops being so; the input handler
// is handed it weakly, by the same path that made the link. Input sent after the link ended
// therefore finds nothing (and is dropped as the handler's "no link" case) instead of reaching a
// link that is closing, and input after a reconnect goes to the sender of the new link.
//
// Threads: made, handed over and released on the main thread; Send takes the thread of its caller
// (the input handler's, the main thread) and the link's own send takes any.

#include "app/stream/link/LinkDelegates.h"

#include <memory>
#include <span>

namespace Quorvane::Stream {

class LinkInputSender {
public:
  virtual ~LinkInputSender() = default;
  virtual SendResult Send(std::span<const uint8_t> message) = 0;
};

// One attached link's sender: it keeps the link alive only while the controller holds it.
class AttachedLinkInput final : public LinkInputSender {
public:
  explicit AttachedLinkInput(std::shared_ptr<StreamTransport> link) : link_(std::move(link)) {}
  SendResult Send(std::span<const uint8_t> message) override { return link_->Send(message); }

private:
  std::shared_ptr<StreamTransport> link_;
};

} // namespace Quorvane::Stream
