/*
 * Fetches the session's current stream link for each message and answers notEstablished when there
 * is none.
 */
#include "app/channels/StreamInputLink.h"

namespace Quorvane::Channels {

SendResult StreamInputLink::Send(std::vector<uint8_t> message) {
  std::shared_ptr<Stream::StreamTransport> link = current_ ? current_() : nullptr;
  if (!link)
    return SendResult::notEstablished;
  return link->Send(message);
}

} // namespace Quorvane::Channels
