#pragma once

// Where each received message goes, and the size and layout checks a body must pass before the
// session controller sees it. A message that fails its check is dropped without a log line.

#include "app/stream/link/LinkDelegates.h"
#include "wire/MessageCutter.h"

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace Quorvane::Stream {

inline constexpr size_t kMaxUsbBody = 0x20000;

// The messages of one routing pass, sorted by the thread that handles them.
struct RoutedMessages {
  std::vector<CutMessage> video;     // types 1 and 7: the video-ingest lane
  std::vector<CutMessage> audio;     // type 8: the audio sink, from the receiving thread
  std::vector<CutMessage> clipboard; // type 15: the clipboard lane, to the main thread
  std::vector<CutMessage> main;      // everything else but USB: the control lane, main thread
};

// Sorts the messages; USB bodies go to usb at once (when there is one and the body is 1 to
// 131072 bytes). A handshake of at least 8 bytes yields the machine's Capabilities word in
// machineCaps, which decides datagram video.
RoutedMessages SortMessages(std::vector<CutMessage>&& messages, UsbMessageSink* usb,
                            std::optional<uint16_t>& machineCaps);

// The machine's handshake opens a session, once: a second one on the same session is a protocol
// violation, which ends the session. Answers how many of the messages, from the front, come
// before such a second handshake (all of them when there is none); `handshakes` counts the
// well-formed ones (at least 8 bytes) seen on the session so far. A shorter one is dropped by the
// dispatch and counts for nothing.
size_t MessagesBeforeRepeatedHandshake(const std::vector<CutMessage>& messages,
                                       uint32_t& handshakes);

// Checks one message and calls the delegate. True when the message passed. Which way sound came is
// the link's to report (once, on the main thread, after its audio lane passed a packet).
bool DispatchMessage(uint8_t type, std::span<const uint8_t> body, NetworkClientDelegate& delegate);

} // namespace Quorvane::Stream
