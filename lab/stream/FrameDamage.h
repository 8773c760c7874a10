#pragma once
// Damages some of the machine's own pictures on purpose, as a faulty encoder or a broken capture
// would: one picture in every kEvery (never a key frame, so the stream can recover at the next),
// in turn with its picture data cut to the slice headers, the whole access unit cut in half, or
// a run of its picture data overwritten with random bytes. The message around it stays honest
// (its length is the damaged length), so it reaches the client's decoder whole.
// The bytes come from a seeded generator, so a run can be repeated.
//
// Threads: one session's I/O thread.

#include <cstdint>
#include <random>
#include <vector>

namespace Quorvane::Lab {

class FrameDamage {
public:
  static constexpr uint64_t kEvery = 75; // 2.5 s at 30 fps: each damage gets its key frame
  explicit FrameDamage(uint64_t seed) : random_(seed) {}

  // One picture on its way out; true when it was damaged.
  bool Apply(std::vector<uint8_t>& accessUnit, bool hevc, bool keyFrame);
  uint64_t Damaged() const { return damaged_; }

private:
  void CutSlices(std::vector<uint8_t>& accessUnit, bool hevc);
  void Overwrite(std::vector<uint8_t>& accessUnit);

  std::mt19937_64 random_;
  uint64_t seen_ = 0;
  uint64_t damaged_ = 0;
};

} // namespace Quorvane::Lab
