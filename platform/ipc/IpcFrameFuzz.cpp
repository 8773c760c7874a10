// Frames arrive from any local process that can open the daemons' sockets.
#include "platform/ipc/IpcFrame.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace Quorvane::Platform::Ipc;
  FrameDecoder decoder;
  // Feed in two pieces so that frames split across reads are covered.
  size_t half = size / 2;
  decoder.Feed(std::string_view(reinterpret_cast<const char*>(data), half));
  nlohmann::json object;
  for (int round = 0; round < 2; ++round) {
    for (;;) {
      auto result = decoder.Next(&object);
      if (result == FrameDecoder::Result::kNeedMore || result == FrameDecoder::Result::kTooLarge)
        break;
      if (result == FrameDecoder::Result::kObject) {
        if (!object.is_object())
          __builtin_trap();
        auto again = EncodeFrame(object);
        if (again && ParseObject(again->substr(4)) != object)
          __builtin_trap();
      }
    }
    decoder.Feed(std::string_view(reinterpret_cast<const char*>(data) + half, size - half));
  }
  return 0;
}
