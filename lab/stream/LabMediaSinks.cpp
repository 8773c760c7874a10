/*
 * Decodes the microphone packets and webcam frames it is given and keeps results a test can check.
 * Each sink runs its decoder under its own lock as data arrives and adds to running totals; the
 * getters return copies, so a reader never holds a reference into changing state. Input that fails
 * to decode does not stop the sink.
 */
#include "lab/stream/LabMediaSinks.h"

#include "platform/video/ParameterSets.h"
#include "platform/video/VideoDecoder.h"

#include <opus/opus.h>

namespace Quorvane::Lab {

LabMicSink::~LabMicSink() {
  if (decoder_ != nullptr)
    opus_decoder_destroy(decoder_);
}

void LabMicSink::OnPacket(std::span<const uint8_t> opus, uint8_t channels, uint8_t frameMs) {
  Platform::MutexLock lock(mutex_);
  // Count and duration are recorded before any check, so both cover undecodable packets too.
  ++packets_;
  durations_.push_back(frameMs);
  if (channels != 1) {
    ++undecodable_;
    return;
  }
  int error = 0;
  // One decoder serves all packets because Opus carries state from one to the next. If creation
  // fails, the next mono packet tries again.
  if (decoder_ == nullptr)
    decoder_ = opus_decoder_create(48000, 1, &error);
  if (decoder_ == nullptr) {
    ++undecodable_;
    return;
  }
  // 5760 samples are 120 ms at 48 kHz, the longest an Opus packet can last.
  float pcm[5760];
  int n =
      opus_decode_float(decoder_, opus.data(), static_cast<opus_int32>(opus.size()), pcm, 5760, 0);
  if (n < 0) {
    ++undecodable_;
    return;
  }
  samples_.insert(samples_.end(), pcm, pcm + n);
}

std::vector<float> LabMicSink::Samples() const {
  Platform::MutexLock lock(mutex_);
  return samples_;
}

size_t LabMicSink::Packets() const {
  Platform::MutexLock lock(mutex_);
  return packets_;
}

std::vector<uint8_t> LabMicSink::FrameDurations() const {
  Platform::MutexLock lock(mutex_);
  return durations_;
}

size_t LabMicSink::Undecodable() const {
  Platform::MutexLock lock(mutex_);
  return undecodable_;
}

LabWebcamSink::LabWebcamSink() : decoder_(std::make_unique<Video::VideoDecoder>()) {
  decoder_->SetLogSink([](std::string_view, bool) {});
  decoder_->onFrameDecoded = [this](const Video::VideoFrame& frame, uint32_t, uint32_t) {
    // Runs inside Decode(), with mutex_ held by OnFrame.
    mutex_.AssertHeld();
    ++summary_.decoded;
    summary_.width = frame.Width();
    summary_.height = frame.Height();
    summary_.lastLumaRow.clear();
    // Rows lie Stride bytes apart, which may be more than the width. A picture 1280 pixels wide
    // yields 160 samples.
    const uint8_t* row = frame.Plane(0) + (frame.Height() / 2) * frame.Stride(0);
    for (int x = 0; x < frame.Width(); x += 8)
      summary_.lastLumaRow.push_back(row[x]);
  };
}

// Defined here because destroying the unique_ptr needs the complete VideoDecoder type, which the
// header only declares.
LabWebcamSink::~LabWebcamSink() = default;

void LabWebcamSink::OnFrame(std::span<const uint8_t> annexB, uint32_t frameId, bool keyFrame,
                            uint16_t width, uint16_t height) {
  Platform::MutexLock lock(mutex_);
  ++summary_.frames;
  if (keyFrame)
    ++summary_.keyFrames;
  auto units = Video::SplitAnnexB(annexB);
  // Type 7 is an H.264 sequence parameter set. A key frame without one in front and another frame
  // with one both count as misplaced.
  bool leadsWithSps = !units.empty() && Video::NalUnitType(units[0], false) == 7;
  if (leadsWithSps != keyFrame)
    ++summary_.parameterSetsMisplaced;
  size_t before = summary_.decoded;
  decoder_->Decode(annexB, frameId, keyFrame ? Video::StreamFlags::keyFrame : 0);
  // Without a new picture from this call, the summary still holds an earlier picture's size, which
  // must not be compared with this header.
  if (summary_.decoded > before && (summary_.width != width || summary_.height != height))
    ++summary_.sizeMismatches;
}

LabWebcamSink::Summary LabWebcamSink::Get() const {
  Platform::MutexLock lock(mutex_);
  return summary_;
}

} // namespace Quorvane::Lab
