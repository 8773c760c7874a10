#pragma once
// Turns the encoder's output for one picture into what the machine expects: an Annex-B stream
// (00 00 00 01 before every unit) with the last sequence and picture parameter sets in front of
// every key frame and never in other frames, and a frame id that runs on for the life of the
// capture (1 first, wrapping to 0 after 2^32 - 1). Unit lengths are checked against the block: a
// frame whose units do not fit is dropped whole.
//
// Threads: one at a time (the webcam's sample queue, where encoding is synchronous).

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace Quorvane::Channels {

struct EncodedFrame {
  uint16_t width = 0;
  uint16_t height = 0;
  uint32_t frameId = 0;
  bool isKeyframe = false;
  std::vector<uint8_t> data;
};

class WebcamPackager {
public:
  // Units of a block of 4-byte big-endian lengths, each followed by its bytes; none when a length
  // runs past the block or the block ends inside a length.
  static std::optional<std::vector<std::span<const uint8_t>>>
  SplitLengthPrefixed(std::span<const uint8_t> block);
  // Units of an Annex-B stream (3- or 4-byte start codes); none when it does not begin with one.
  static std::optional<std::vector<std::span<const uint8_t>>>
  SplitAnnexB(std::span<const uint8_t> stream);

  // One picture from the encoder, as units. Parameter sets among them are remembered (and not
  // repeated in the data); a key frame gets the remembered ones in front. None for a picture
  // that carries no unit or whose size does not fit 16 bits; the frame id is not used up then.
  std::optional<EncodedFrame> Package(const std::vector<std::span<const uint8_t>>& units,
                                      bool isKeyframe, int width, int height);
  // Forgets the parameter sets (a new encoder); the frame ids run on.
  void ResetParameterSets();

  uint32_t LastFrameId() const { return frameIdCounter_; }

private:
  std::vector<uint8_t> sps_;
  std::vector<uint8_t> pps_;
  uint32_t frameIdCounter_ = 0;
};

} // namespace Quorvane::Channels
