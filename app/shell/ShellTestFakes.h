/*
 * Lets a test play the shell's surroundings without windows, a helper or a stream. The test sets
 * public fields to choose what the shell is told, runs the shell, then reads the counters and
 * recorded calls. Completion callbacks run inside the call that receives them, so their effects
 * are there when it returns. The fields are plain and unlocked, to be used from one thread.
 */
#pragma once
// In-memory neighbours of the shell, for its tests.

#include "app/shell/AppShell.h"

#include <string>
#include <vector>

namespace Quorvane::Shell::Testing {

// The observables are handed out by reference, so a value the test sets on a field is seen by
// whoever watches it through the interface. Settings and health are returned as copies: a change
// to those fields shows only at the next call.
struct FakeStream : StreamSession {
  explicit FakeStream(Platform::MainExecutor& main)
      : connection(main, ConnectionState{}), video(main, false), joinChoice(main, false),
        joinWait(main, false), hdr10(main, false), colour444(main, false), allScreens(main, false) {
  }
  Platform::Observable<ConnectionState> connection;
  Platform::Observable<bool> video, joinChoice, joinWait, hdr10, colour444, allScreens;
  StreamSettings settings;
  PathHealth health;
  std::optional<std::string> endCode;
  size_t perMonitor = 0;
  int broughtToFront = 0, announced = 0;

  Platform::Observable<ConnectionState>& Connection() override { return connection; }
  Platform::Observable<bool>& VideoVisible() override { return video; }
  Platform::Observable<bool>& JoinChoicePresent() override { return joinChoice; }
  Platform::Observable<bool>& JoinWaitPresent() override { return joinWait; }
  Platform::Observable<bool>& Hdr10Enabled() override { return hdr10; }
  Platform::Observable<bool>& Colour444Enabled() override { return colour444; }
  Platform::Observable<bool>& UseAllScreens() override { return allScreens; }
  StreamSettings Settings() override { return settings; }
  PathHealth Health() override { return health; }
  // Taking empties the field, so a second take gives none until the test sets a code again.
  std::optional<std::string> TakeSessionEndCode() override { return std::exchange(endCode, {}); }
  size_t PerMonitorWindowCount() override { return perMonitor; }
  void BringStreamWindowsToFront() override { ++broughtToFront; }
  void AnnounceChange() override { ++announced; }
};

struct FakeKiosk : KioskServices {
  bool lockdown = false, kioskMode = false, provisioned = false, restartAccepted = false;
  std::optional<std::string> powerError;
  std::vector<std::string> refused, sent;
  int refreshes = 0;
  bool minimised = false, streamFullscreen = false;
  int exits = 0;

  bool LockdownOn() override { return lockdown; }
  // Records the action only when it is refused; with lockdown off the list stays as it was.
  bool Refuses(const std::string& action) override {
    if (lockdown)
      refused.push_back(action);
    return lockdown;
  }
  bool IsKioskMode() override { return kioskMode; }
  // The default answer is a refusal; set restartAccepted first to test the accepted path.
  void RestartNow(std::function<void(bool)> done) override { done(restartAccepted); }
  // The callback is called unchecked, here and in the other kiosk methods that take one, so an
  // empty function would throw.
  void RefreshHelperStatus(std::function<void()> done) override {
    ++refreshes;
    done();
  }
  bool HelperProvisioned() override { return provisioned; }
  // The request is recorded before the answer, so the callback already finds it in the list. An
  // unset powerError means success.
  void SendPowerEvent(bool restart, std::function<void(std::optional<std::string>)> done) override {
    sent.push_back(restart ? "restart" : "shutdown");
    done(powerError);
  }
  bool MinimiseAllStreamWindows() override { return minimised; }
  bool StreamWindowInKioskFullscreen() override { return streamFullscreen; }
  // Clears the flag as well as counting, so the shell's next question about full screen gets
  // false.
  void ExitStreamKioskFullscreen() override {
    ++exits;
    streamFullscreen = false;
  }
  void ReapDeadWindows() override {}
};

struct FakeSurface : StreamSurface {
  bool exists = true, front = false, mini = false;
  int activations = 0;
  // Keeps the order of hiding, fronting and miniaturising across calls. Deminiaturise and
  // ActivateApp leave no entry here; look at mini and activations for those.
  std::vector<std::string> calls;
  bool Exists() override { return exists; }
  void OrderOut() override {
    front = false;
    calls.push_back("orderOut");
  }
  void MakeKeyAndOrderFront() override {
    front = true;
    calls.push_back("front");
  }
  bool Miniaturised() override { return mini; }
  void Deminiaturise() override { mini = false; }
  void Miniaturise() override {
    mini = true;
    calls.push_back("miniaturise");
  }
  void ActivateApp() override { ++activations; }
};

struct FakePresentation : KioskPresentation {
  bool locked = false;
  int enters = 0, exits = 0;
  // One entry for each call, the empty list that removes the backdrops included, so the last entry
  // is the current set.
  std::vector<std::vector<Platform::Rect>> backdrops;
  void EnterFullscreen(GtkWidget*) override { ++enters; }
  void ExitFullscreen(GtkWidget*) override { ++exits; }
  void SetBackdrops(const std::vector<Platform::Rect>& frames) override {
    backdrops.push_back(frames);
  }
  void SetLocked(bool on) override { locked = on; }
  int Options() override { return locked ? kLockedPresentationOptions : 0; }
};

struct FakeProductUI : ProductUIHost {
  bool shown = false, kiosk = false, page = true, mini = false;
  int shows = 0;
  std::vector<std::string> scripts;
  std::optional<std::string> evaluateError;
  std::optional<double> width, height;
  void Show() override {
    shown = true;
    ++shows;
  }
  void OrderOut() override { shown = false; }
  void SetKiosk(bool on) override { kiosk = on; }
  // Holds the last request, not a size: a side the page left out becomes none here, even if an
  // earlier call gave it.
  void Resize(std::optional<double> w, std::optional<double> h) override {
    width = w;
    height = h;
  }
  void Miniaturise() override { mini = true; }
  bool HasPage() override { return page; }
  // The script is recorded even when evaluateError makes the call fail or page is false. Unlike
  // the kiosk fakes, this accepts an empty callback.
  void Evaluate(const std::string& script,
                std::function<void(std::optional<std::string>)> done) override {
    scripts.push_back(script);
    if (done)
      done(evaluateError);
  }
};

struct FakePanel : PanelPort {
  std::vector<std::pair<std::string, Json>> events;
  int opens = 0;
  // Counts requests to open; the fake keeps no visible state, so repeated calls all add up.
  void OpenIfHidden() override { ++opens; }
  void Emit(const std::string& event, const Json& payload) override {
    events.emplace_back(event, payload);
  }
};

struct FakeRevealer : FileRevealer {
  std::vector<std::string> revealed;
  void Reveal(const std::string& path) override { revealed.push_back(path); }
};

} // namespace Quorvane::Shell::Testing
