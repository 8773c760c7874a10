#pragma once
// Test support: records a PulseAudio source (say a null sink's monitor) and measures the tone on
// it by its zero crossings.

#include <pulse/simple.h>

#include <algorithm>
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

// Frequency of the tone in `samples`, from the median spacing of its rising zero crossings, so
// that a gap (an underrun under load) does not pull it down; none without a tone.
inline std::optional<double> ToneFrequency(const std::vector<float>& samples, int rate = 48000) {
  std::vector<double> periods;
  double last = -1;
  for (size_t i = 1; i < samples.size(); ++i) {
    float a = samples[i - 1], b = samples[i];
    if (a < 0 && b >= 0) {
      double t = (static_cast<double>(i - 1) + a / (a - b)) / rate;
      if (last >= 0)
        periods.push_back(t - last);
      last = t;
    }
  }
  if (periods.size() < 10)
    return std::nullopt;
  std::nth_element(periods.begin(), periods.begin() + static_cast<long>(periods.size() / 2),
                   periods.end());
  return 1.0 / periods[periods.size() / 2];
}

} // namespace Quorvane::Platform::Testing
