/*
 * Stands in for the stream windows' host in tests. A test scripts the answers through plain
 * fields, hands the object to the window code, then reads back what that code asked for: counters
 * for bare requests, containers where the arguments matter. Nothing here resets itself, so a test
 * that checks one step compares with the values before it.
 */
#pragma once
// The session controller and app shell as the stream windows see them, in memory for tests.
//
// Threads: main thread only.

#include "app/windows/StreamWindows.h"

#include <set>

namespace Quorvane::Windows {

class FakeStreamWindowsHost final : public StreamWindowsHost {
public:
  bool visible = false, input = true, rendererFails = false;
  int keyframes = 0, terminations = 0, productUi = 0, clears = 0, mainRestored = 0;
  std::optional<PixelSize> mainView;
  std::vector<bool> stored;
  std::set<uint8_t> renderers;
  std::vector<std::vector<QuorvaneMonitorDesc>> multi;
  std::optional<uint8_t> singleHead;

  bool VideoVisible() const override { return visible; }
  void RequestKeyframeAll() override { ++keyframes; }
  void TerminateApplication() override { ++terminations; }
  void RestoreProductUi() override { ++productUi; }
  void StoreUseAllScreens(bool on) override { stored.push_back(on); }
  std::optional<PixelSize> MainViewSize() override { return mainView; }
  // A scripted failure returns before the insert, so `renderers` holds just the ids that were
  // granted and not yet dropped.
  bool MakeHeadRenderer(uint8_t id, WindowRef) override {
    if (rendererFails)
      return false;
    renderers.insert(id);
    return true;
  }
  void DropHeadRenderer(uint8_t id) override { renderers.erase(id); }
  void RestoreMainRenderer() override { ++mainRestored; }
  bool HasInputHandler() const override { return input; }
  void SetMultiMonitor(const std::vector<HeadFacts>&,
                       const std::vector<QuorvaneMonitorDesc>& monitors) override {
    multi.push_back(monitors);
  }
  // Counts only: `multi` and `singleHead` keep their last values after a clear.
  void ClearMultiMonitor() override { ++clears; }
  void InputToHeadView(uint8_t id, WindowRef) override { singleHead = id; }
};

} // namespace Quorvane::Windows
