#pragma once
// The tests' way into the session controller's and its statistics' private state: the clock
// marks the watchdog keys on, the reconnect target, the frame-rate feedback, the renderer table
// and the statistics' history. The program reaches none of it; each test sets up the one state
// its case needs without driving a whole session there.
//
// Threads: the test's thread (the controller's main one).

#include "app/stream/session/StreamManager.h"

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace Quorvane::Stream::Testing {

struct StreamManagerPeer {
  static constexpr auto kMintWait = ReconnectController::kMintWait;
  // The monitors' menu-hint backdrops, which the decode lanes offer to directly.
  static MenuHintBackdrops& MenuHints(StreamManager& m) { return *m.menuHintBackdrops_; }
  static FrameLedger& Ledger(StreamManager& m) { return *m.ledger_; }
  static SessionLiveness& Liveness(StreamManager& m) { return m.live_; }
  static StreamMetrics& Metrics(StreamManager& m) { return m.metrics_; }
  // The frame trace the controller's pipeline writes.
  static FrameTrace* Trace(StreamManager& m) { return m.mediaSide_.Trace().get(); }
  // The "[PathHealth]" line as the ten-second log writes it.
  static void LogPathHealth(StreamManager& m) {
    m.pathHealth_.WriteLine(m.medium_.Medium(), m.statistics_->ReceivedBps());
  }
  static void ForgetReconnectTarget(StreamManager& m) {
    m.reconnect_->target_.rendezvousUrls.reset();
  }
  // One attempt of the reconnect loop, as the loop makes it.
  static void ConnectOnce(StreamManager& m, const std::string& machine, const std::string& token,
                          const std::vector<std::string>& urls, std::function<void(bool)> done) {
    static_cast<ReconnectSession&>(m).ReconnectConnectOnce(machine, token, urls, std::move(done));
  }
  static uint16_t& AutoFps(StreamManager& m) { return m.fpsFeedback_.state_.fps; }
  static int AutoFpsLaggingTicks(StreamManager& m) { return m.fpsFeedback_.state_.laggingTicks; }
  // The frame-rate feedback's second alone (the watchdog runs it only on a connected session).
  static void FpsFeedbackTick(StreamManager& m) { m.fpsFeedback_.Tick(); }
  // Stands in for the HUD sampler's newest delivery rates (none: read from the sampler).
  static void
  SetNewestDelivery(StreamManager& m,
                    std::function<std::optional<std::vector<std::pair<double, double>>>()> newest) {
    m.fpsFeedback_.newestDelivery_ = std::move(newest);
  }
  static std::map<uint8_t, std::shared_ptr<FrameSink>>& Renderers(StreamManager& m) {
    return m.renderers_;
  }
  // Sets one status field as the controller would (the views hear of it when it changed).
  template <class V>
  static void SetStatus(StreamManager& m, V SessionStatus::*field, std::type_identity_t<V> value) {
    m.status_.Set(field, std::move(value));
  }
  static void PublishStats(StreamManager& m) { m.statistics_->Publish(m.NowSeconds()); }
  static void SetUserInitiatedDisconnect(StreamManager& m) {
    m.live_.userInitiatedDisconnect = true;
  }
  static void RecordLatencySample(StreamManager& m) { m.statistics_->RecordLatencySample(); }
  static uint64_t WireBytesTotal(StreamManager& m) { return m.statistics_->WireBytesTotal(); }
  static std::deque<std::pair<int, double>>& LatencyHistory(StreamManager& m) {
    return m.statistics_->latencyHistory_;
  }
  static std::map<uint8_t, HudMonitorFacts>& MonitorGeometry(StreamManager& m) {
    return m.statistics_->perMonitorGeometry_;
  }
};

// Each distinct value of one status field, the current one first, as a view that shows only that
// field would see it.
template <class V>
[[nodiscard]] Platform::Subscription WatchStatusField(StreamManager& m, V SessionStatus::*field,
                                                      std::vector<V>& seen) {
  return m.StatusValue()
      .Values()
      .Map([field](const SessionStatus& s) { return s.*field; })
      .RemoveDuplicates()
      .Subscribe([&seen](const V& v) { seen.push_back(v); });
}

} // namespace Quorvane::Stream::Testing
