// Sequences of arbitrary access units through one decoder, with the stream-format flags taken
// from the input so that format switches, parameter-set changes and damaged pictures mix.
// Input: a flags byte, then access units separated by the bytes "AU|".
#include "platform/video/VideoDecoder.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace Quorvane::Video;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 64 * 1024)
    return 0;
  VideoDecoder decoder(VideoDecoder::Options{1, false, {}});
  decoder.SetLogSink(nullptr);
  uint8_t selector = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  uint32_t frameId = 0;
  while (true) {
    size_t cut = rest.find("AU|");
    std::string_view au = rest.substr(0, cut);
    uint32_t flags =
        ((selector & 1) ? StreamFlags::hevc : 0) | ((selector & 2) ? StreamFlags::chroma444 : 0) |
        ((selector & 4) ? StreamFlags::tenBit : 0) | ((selector & 8) ? StreamFlags::hdr10 : 0);
    decoder.Decode({reinterpret_cast<const uint8_t*>(au.data()), au.size()}, frameId++, flags);
    if (cut == std::string_view::npos)
      break;
    rest.remove_prefix(cut + 3);
    selector = static_cast<uint8_t>(selector >> 4 | selector << 4); // alternate formats
  }
  return 0;
}
