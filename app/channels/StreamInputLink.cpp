#include "app/channels/StreamInputLink.h"

namespace Quorvane::Channels {

SendResult FromStreamResult(Stream::SendResult result) {
  switch (result) {
  case Stream::SendResult::queued:
    return SendResult::queued;
  case Stream::SendResult::queueFull:
    return SendResult::queueFull; // nothing taken: the handler keeps the batch
  case Stream::SendResult::closed:
    return SendResult::closed;
  case Stream::SendResult::badMessage:
    return SendResult::badMessage;
  case Stream::SendResult::notEstablished:
  case Stream::SendResult::failed:
    break;
  }
  // Any other failure leaves the message gone with no session to take it.
  return SendResult::notEstablished;
}

SendResult StreamInputLink::Send(std::vector<uint8_t> message) {
  std::shared_ptr<Stream::StreamTransport> link = current_ ? current_() : nullptr;
  if (!link)
    return SendResult::notEstablished;
  return FromStreamResult(link->send(message));
}

} // namespace Quorvane::Channels
