/*
 * Encodes a sine at half of full scale into Opus packets, one for each call of Next. One encoder
 * and one running sample count serve all the calls, so the phase carries over from packet to
 * packet and a decoder hears an unbroken tone.
 */
#pragma once
// Test support: Opus packets of a sine tone, as the machine would send them.

#include <opus/opus.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace Quorvane::Channels::Testing {

class OpusTone {
public:
  OpusTone(double hz, int channels, int frameMs) : hz_(hz), channels_(channels), frameMs_(frameMs) {
    int error = 0;
    encoder_ = opus_encoder_create(48000, channels, OPUS_APPLICATION_AUDIO, &error);
  }
  ~OpusTone() { opus_encoder_destroy(encoder_); }
  // The destructor frees the encoder, so a copy would free it twice.
  OpusTone(const OpusTone&) = delete;
  OpusTone& operator=(const OpusTone&) = delete;

  std::vector<uint8_t> Next() {
    // 48 samples a millisecond for each channel: 10 ms gives 480.
    const int frames = 48 * frameMs_;
    std::vector<float> pcm(static_cast<size_t>(frames * channels_));
    for (int i = 0; i < frames; ++i, ++sample_)
      for (int c = 0; c < channels_; ++c)
        pcm[static_cast<size_t>(i * channels_ + c)] =
            0.5f *
            static_cast<float>(std::sin(2 * M_PI * hz_ * static_cast<double>(sample_) / 48000));
    std::vector<uint8_t> out(4000);
    int n = opus_encode_float(encoder_, pcm.data(), frames, out.data(),
                              static_cast<opus_int32>(out.size()));
    // Opus reports an error as a negative length, which becomes an empty packet here.
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
  }

private:
  double hz_;
  int channels_;
  int frameMs_;
  int64_t sample_ = 0;
  OpusEncoder* encoder_ = nullptr;
};

} // namespace Quorvane::Channels::Testing
