#pragma once
// The lab machine's ends of the client's microphone and webcam: the microphone sink decodes each
// type-9 packet with libopus (48 kHz mono) and keeps the samples; the webcam sink decodes each
// type-13 frame with the client's own H.264 decoder and notes the pictures' sizes and whether
// parameter sets came in front of key frames only.
//
// Threads: fed on the host's I/O thread, read by the test's thread; each takes its own lock.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/core/Mutex.h"

struct OpusDecoder;

namespace Quorvane::Video {
class VideoDecoder;
}

namespace Quorvane::Lab {

class LabMicSink {
public:
  ~LabMicSink();
  // A packet's Opus bytes and the header's channels and duration.
  void OnPacket(std::span<const uint8_t> opus, uint8_t channels, uint8_t frameMs);
  std::vector<float> Samples() const;
  size_t Packets() const;
  std::vector<uint8_t> FrameDurations() const; // one per packet
  size_t Undecodable() const;

private:
  mutable Platform::Mutex mutex_;
  OpusDecoder* decoder_ QV_GUARDED_BY(mutex_) = nullptr;
  std::vector<float> samples_ QV_GUARDED_BY(mutex_);
  size_t packets_ QV_GUARDED_BY(mutex_) = 0;
  size_t undecodable_ QV_GUARDED_BY(mutex_) = 0;
  std::vector<uint8_t> durations_ QV_GUARDED_BY(mutex_);
};

class LabWebcamSink {
public:
  LabWebcamSink();
  ~LabWebcamSink();
  void OnFrame(std::span<const uint8_t> annexB, uint32_t frameId, bool keyFrame, uint16_t width,
               uint16_t height);
  struct Summary {
    size_t frames = 0;
    size_t decoded = 0;
    size_t keyFrames = 0;
    int width = 0, height = 0;         // of the last decoded picture
    size_t parameterSetsMisplaced = 0; // missing before a key frame, or present in another
    size_t sizeMismatches = 0;         // header size differs from the picture's
    std::vector<uint8_t> lastLumaRow;  // the middle row of the last picture, every 8th pixel
  };
  Summary Get() const;

private:
  mutable Platform::Mutex mutex_;
  std::unique_ptr<Video::VideoDecoder> decoder_ QV_GUARDED_BY(mutex_);
  Summary summary_ QV_GUARDED_BY(mutex_);
};

} // namespace Quorvane::Lab
