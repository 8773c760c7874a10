/*
 * Answers each Send from a script, keeps the messages it accepted, and decodes them again on
 * request.
 */
#include "app/channels/testing/FakeInputLink.h"

namespace Quorvane::Channels {

SendResult FakeInputLink::Send(std::span<const uint8_t> message) {
  ++attempts;
  SendResult result = fallback;
  // Each scripted answer serves one call; `fallback` applies once they run out.
  if (!script.empty()) {
    result = script.front();
    script.pop_front();
  }
  if (result == SendResult::queued)
    accepted.emplace_back(message.begin(), message.end());
  return result;
}

std::vector<QuorvaneInputEvent> FakeInputLink::Records() const {
  std::vector<QuorvaneInputEvent> out;
  for (const auto& msg : accepted) {
    auto view = Stream::ReadStreamMessage(msg);
    // A message that cannot be read as input adds no records.
    if (!view.Ok())
      continue;
    auto records = Stream::ReadInputBody(view->body);
    if (records.Ok())
      out.insert(out.end(), records.Value().begin(), records.Value().end());
  }
  return out;
}

} // namespace Quorvane::Channels
