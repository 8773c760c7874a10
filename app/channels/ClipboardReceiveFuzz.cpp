// Arbitrary clipboard messages from the machine, before and while a paste waits: nothing may
// crash, write outside the receive folder or leave a paste waiting after the session ends.
// Input: messages as [u16 little-endian length][body]; a body starts with the 16-byte header.
#include "app/channels/testing/ClipboardTestRig.h"

#include <cstddef>
#include <cstdint>
#include <deque>

using namespace Quorvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::deque<std::vector<uint8_t>> messages;
  size_t at = 0;
  while (at + 2 <= size && messages.size() < 64) {
    size_t length = data[at] | (data[at + 1] << 8);
    at += 2;
    length = std::min(length, size - at);
    messages.emplace_back(data + at, data + at + length);
    at += length;
  }
  Channels::Testing::ClipboardRig rig;
  rig.StartWithPolicy();
  auto deliver = [&] {
    if (messages.empty())
      return false;
    std::vector<uint8_t> body = std::move(messages.front());
    messages.pop_front();
    auto header = Stream::QuorvaneClipboardHeader::Read(body);
    if (header.Ok())
      rig.manager->Receive(header.Value(), std::span(body).subspan(16));
    rig.Settle();
    return true;
  };
  // Up to the first offer, then a paste that takes the rest while it waits.
  while (!rig.board.OwnOffer() && deliver()) {
  }
  if (rig.board.OwnOffer()) {
    rig.duringPaste = [&] {
      if (!deliver())
        rig.manager->Stop(); // the session ends: the wait must end too
    };
    rig.board.ExternalPaste(0);
  }
  return 0;
}
