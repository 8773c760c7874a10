// Feeds arbitrary bytes to the envelope reader and to every body reader.
#include "wire/StreamMessages.h"

#include <cstddef>
#include <cstdint>

using namespace Quorvane::Stream;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  // Walk the input as a stream of messages, the way the receive side cuts them.
  std::span<const uint8_t> rest = bytes;
  while (!rest.empty()) {
    auto msg = ReadStreamMessage(rest);
    if (!msg.Ok())
      break;
    if (msg->consumed > rest.size())
      __builtin_trap();
    rest = rest.subspan(msg->consumed);
  }
  (void)ReadVideoBody(bytes);
  (void)ReadDgramVideo(bytes);
  (void)ReadAudioBody(bytes);
  (void)ReadClipboardBody(bytes);
  (void)ReadHostLayoutBody(bytes);
  (void)ReadClientLayoutBody(bytes);
  (void)ReadTiledVideoBody(bytes);
  (void)ReadInputBody(bytes);
  (void)ReadFrameAckBody(bytes);
  (void)ReadPeerNameBody(bytes);
  (void)QuorvaneCommand::Read(bytes);
  (void)QuorvaneStats::Read(bytes);
  (void)QuorvaneHandshake::Read(bytes);
  return 0;
}
