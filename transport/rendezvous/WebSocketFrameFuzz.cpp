#include <cstddef>
#include <cstdint>
#include <string_view>

#include "transport/rendezvous/WebSocket.h"

using namespace Quorvane::Transport::Rendezvous;

// The first byte picks the chunk size and the reader's mode; the rest is the byte stream.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0)
    return 0;
  const size_t chunk = (data[0] & 0x3F) + 1;
  WsReader reader((data[0] & 0x40) != 0);
  size_t delivered = 0;
  for (size_t i = 1; i < size; i += chunk) {
    const size_t n = i + chunk <= size ? chunk : size - i;
    reader.Append(data + i, n);
    WsEvent event;
    while (reader.Next(event)) {
      if (event.kind == WsEvent::Kind::message && event.payload.size() > kMaxWsMessage) {
        __builtin_trap();
      }
      if (event.kind != WsEvent::Kind::message && event.payload.size() > kMaxWsControlPayload) {
        __builtin_trap();
      }
      delivered += event.payload.size();
    }
  }
  if (delivered > size)
    __builtin_trap();

  // The same bytes as an upgrade response head.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const size_t end = FindHeaderEnd(data, size);
  if (end > size)
    __builtin_trap();
  (void)CheckUpgradeResponse(text.substr(0, end == 0 ? size : end), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  return 0;
}
