#pragma once
// Test support: records a PulseAudio source (say a null sink's monitor) and measures the tone on
// it by its zero crossings.

#include <pulse/simple.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace Quorvane::Platform::Testing {

// `seconds` of 48 kHz mono float from `source`; empty when the source cannot be opened.
inline std::vector<float> RecordSource(const std::string& source, double seconds) {
  pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, 1};
  int error = 0;
  pa_simple* s = pa_simple_new(nullptr, "Quorvane tests", PA_STREAM_RECORD, source.c_str(), "meter",
                               &spec, nullptr, nullptr, &error);
  if (s == nullptr)
    return {};
  std::vector<float> samples(static_cast<size_t>(seconds * 48000));
  if (pa_simple_read(s, samples.data(), samples.size() * sizeof(float), &error) < 0)
    samples.clear();
  pa_simple_free(s);
  return samples;
}

// Frequency of the loud part of `samples` (above `floor`), none without one.
inline std::optional<double> ToneFrequency(const std::vector<float>& samples, int rate = 48000,
                                           float floor = 0.05f) {
  double first = -1, last = -1;
  int crossings = 0;
  for (size_t i = 1; i < samples.size(); ++i) {
    float a = samples[i - 1], b = samples[i];
    if (a < 0 && b >= 0 && std::fabs(a - b) > floor / 10) {
      double t = (static_cast<double>(i - 1) + a / (a - b)) / rate;
      if (first < 0)
        first = t;
      last = t;
      ++crossings;
    }
  }
  if (crossings < 3 || last <= first)
    return std::nullopt;
  return (crossings - 1) / (last - first);
}

} // namespace Quorvane::Platform::Testing
