#pragma once

// What the stream link's receive threads hand to other threads, each with a bound and a policy,
// so that a machine sending faster than the program handles cannot grow it without limit:
//   video     -> the video-ingest lane: over 32 MiB or 256 batches the oldest batches are
//                dropped (the frame ingest sees the gap and repairs it or asks for a key frame);
//   datagram  -> the video-ingest lane, reassembled frames: over 4 frames the oldest are dropped;
//   control   -> the main thread (every message but media, USB and the clipboard, all of them
//                small): never dropped. Over 8 MiB the receive thread waits for the main loop
//                (up to a second a batch), so the transport stops reading and the machine is
//                pushed back on; the wait is released when the link closes, which waits for the
//                receive thread;
//   clipboard -> the main thread, in a lane of its own: a file's chunks come as fast as the
//                machine reads the file, and waiting on them would hold the video and sound
//                behind them on the same stream. The receive thread never waits here: over
//                32 MiB a batch is refused, counted, and a loss marker is queued behind what is
//                already waiting, so the clipboard sink is told (ClipboardMessagesLost) how many
//                messages it missed, in order, and abandons the file receive they belonged to with
//                an error the user sees. Nothing is lost silently, and the machine, which sends a
//                fetched file without waiting for acknowledgements, cannot be pushed back on
//                without pushing back on the video too.

#include "platform/core/BoundedHandoff.h"
#include "wire/DgramReassembler.h"
#include "wire/MessageCutter.h"

#include <chrono>
#include <cstddef>
#include <vector>

namespace Quorvane::Stream {

struct ReceiveHandoffs {
  static constexpr size_t kVideoBytes = size_t{32} << 20;
  static constexpr size_t kVideoBatches = 256;
  static constexpr size_t kDatagramFrames = 4;
  static constexpr size_t kControlBytes = size_t{8} << 20;
  static constexpr std::chrono::milliseconds kControlWait{1000};
  static constexpr size_t kClipboardBytes = size_t{32} << 20;

  static size_t BodyBytes(const std::vector<CutMessage>& messages) {
    size_t bytes = 0;
    for (const CutMessage& m : messages)
      bytes += m.body.size() + 8;
    return bytes;
  }

  Platform::BoundedHandoff<std::vector<CutMessage>> video{kVideoBytes, kVideoBatches};
  Platform::BoundedHandoff<DgramReassembler::Frame> datagram{SIZE_MAX, kDatagramFrames};
  Platform::BoundedHandoff<std::vector<CutMessage>> control{kControlBytes, SIZE_MAX};
  // An empty batch is the loss marker (see above); the count lost is the link's.
  Platform::BoundedHandoff<std::vector<CutMessage>> clipboard{kClipboardBytes, SIZE_MAX};
};

} // namespace Quorvane::Stream
