/*
 * Turns buffers placed at sample times into one continuous stream. Schedule keeps the queue sorted
 * by start; Pull copies from its front and advances the position. One mutex guards both, so the
 * two may run on different threads. Times count frames, vectors hold interleaved samples.
 */
#include "platform/audio/AudioOutput.h"

#include <algorithm>

namespace Quorvane::Platform {

void SampleSchedule::Schedule(int64_t sampleTime, std::vector<float> interleaved) {
  MutexLock lock(mutex_);
  // Late sound loses its head instead of shifting: at position 480, a stereo buffer for 240 drops
  // 240 × 2 = 480 floats and starts at 480.
  if (sampleTime < position_) {
    size_t skip = static_cast<size_t>(position_ - sampleTime) * static_cast<size_t>(channels_);
    if (skip >= interleaved.size())
      return;
    interleaved.erase(interleaved.begin(), interleaved.begin() + static_cast<long>(skip));
    sampleTime = position_;
  }
  auto at = std::upper_bound(buffers_.begin(), buffers_.end(), sampleTime,
                             [](int64_t t, const Buffer& b) { return t < b.start; });
  buffers_.insert(at, Buffer{sampleTime, std::move(interleaved)});
}

void SampleSchedule::Pull(float* out, size_t frames) {
  MutexLock lock(mutex_);
  const size_t ch = static_cast<size_t>(channels_);
  std::fill(out, out + frames * ch, 0.0f);
  const int64_t end = position_ + static_cast<int64_t>(frames);
  while (!buffers_.empty()) {
    Buffer& b = buffers_.front();
    int64_t bFrames = static_cast<int64_t>(b.samples.size() / ch);
    int64_t bEnd = b.start + bFrames;
    if (bEnd <= position_) {
      buffers_.pop_front();
      continue;
    }
    if (b.start >= end)
      break;
    int64_t from = std::max(b.start, position_);
    int64_t to = std::min(bEnd, end);
    std::copy(b.samples.begin() + (from - b.start) * static_cast<int64_t>(ch),
              b.samples.begin() + (to - b.start) * static_cast<int64_t>(ch),
              out + (from - position_) * static_cast<int64_t>(ch));
    // The rest of this buffer is due in the next pull, so it stays queued.
    if (bEnd > end)
      break;
    buffers_.pop_front();
  }
  position_ = end;
}

int64_t SampleSchedule::Position() const {
  MutexLock lock(mutex_);
  return position_;
}

int64_t SampleSchedule::Ahead() const {
  MutexLock lock(mutex_);
  if (buffers_.empty())
    return 0;
  const Buffer& last = buffers_.back();
  // Gaps count too: at position 1000, a last buffer of 480 frames at 1200 gives 680.
  const int64_t end =
      last.start + static_cast<int64_t>(last.samples.size() / static_cast<size_t>(channels_));
  return std::max<int64_t>(0, end - position_);
}

} // namespace Quorvane::Platform
