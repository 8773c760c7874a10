#pragma once
// Turns the session controller's once-a-second HudInput into a short history (the newest 60
// samples, with per-second rates from the cumulative counters), watches it for notable moments,
// which go to the event log, and builds the frames the HUD views draw.
//
// Threads: main thread only; no lock and no thread of its own.

#include "app/ui/hud/HudModel.h"

#include <array>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace Quorvane::Hud {

// What the frame builder asks of the views: text widths in the HUD's fonts and the stream
// window's content height.
struct HudServices {
  // Width in points of a one-line text in a HUD style (0 medium 26, 1 medium 12, 2 regular 12,
  // 3 mono 12) with extra letter spacing; none: every text fits.
  std::function<double(const std::string& text, uint8_t style, double tracking)> textWidth;
  // The stream window's content height in points, 0 or less while unknown; none: unknown.
  std::function<double()> contentHeight;
};

class HudSampler {
public:
  explicit HudSampler(HudServices services = {}) : services_(std::move(services)) {
    signalGrade_.fill(HudGrade::ok);
  }

  void Reset();
  void Push(const HudInput& input);

  float RecentMedian(float HudSample::*figure) const;
  float RecentAllMedian(float HudStreamSample::*figure) const;
  float RecentLowHostEncFps(int64_t window) const;
  float NoIdrOnsetsPerMinute(uint8_t stream) const;
  float RecentStreamMedian(float HudStreamSample::*figure, uint8_t stream) const;
  float RecentStreamLow(float HudStreamSample::*figure, int64_t window, uint8_t stream) const;
  float RecentStreamHigh(float HudStreamSample::*figure, int64_t window, uint8_t stream) const;

  const HudEventLog& EventLog();
  std::vector<std::string> EventLogLines(size_t limit) const;
  void RecordEvent(const std::string& key, const std::string& token, const std::string& display,
                   HudGrade grade, double at);

  HudFrame Frame(HudMode mode, const std::optional<HudMonitorFacts>& monitor);

  const std::vector<HudSample>& Ring() const { return ring_; }
  const HudInput& LastInput() const { return lastInput_; }
  std::optional<double> EpochStart() const { return epochStart_; }
  int64_t PushCount() const { return pushCount_; }
  size_t EventCount() const { return events_.size(); }

  static constexpr size_t kCap = 60;
  static constexpr size_t kLogCap = 500;
  static constexpr size_t kMergeWindow = 12;
  static constexpr size_t kLogRows = 200;

private:
  struct Event {
    std::string key, token, display;
    HudGrade grade = HudGrade::none;
    std::string firstText, timeText;
    int64_t count = 1;
  };
  struct SignalFigures;
  void DetectEvents(const HudInput& input, const HudSample& sample);
  SignalFigures FiguresFor(const HudSample& sample) const;
  void GradeSignals(const HudSample& sample);
  void GradeProduction(const SignalFigures& f);
  void GradeDecodeErrors(const HudSample& sample);
  void GradeDrops(const HudSample& sample, const SignalFigures& f);
  void GradeQueueing(const HudSample& sample, const SignalFigures& f);
  void GradeRates(const HudSample& sample);
  void GradeDecoding(const SignalFigures& f);
  void GradeShown(const SignalFigures& f);
  void GradePath(const HudSample& sample, const SignalFigures& f);
  void NoteSignal(int n, HudGrade grade, const std::string& token, const std::string& display,
                  double at);
  double TextWidth(const std::string& text, uint8_t style, double tracking) const;
  template <class Read> std::vector<float> Newest(size_t window, Read read) const;

  HudServices services_;
  std::vector<HudSample> ring_;
  double lastNow_ = 0;
  bool havePrev_ = false;
  std::map<uint8_t, HudStreamCounters> prevStreams_;
  double sessionMinLinkRtt_ = std::numeric_limits<double>::max();
  HudInput lastInput_;
  std::optional<double> epochStart_;
  std::vector<Event> events_; // newest first
  std::array<HudGrade, 17> signalGrade_{};
  std::optional<double> stallSince_;
  bool prevConnected_ = false;
  std::string prevTransport_, prevRes_;
  int64_t prevMonitors_ = -1;
  int64_t logGeneration_ = 0;
  HudEventLog cachedLog_;
  int64_t pushCount_ = 0;
  double eventAt_ = 0; // the wall time of the push being examined
};

} // namespace Quorvane::Hud
