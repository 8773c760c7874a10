#pragma once
// What the session controller is made with, in a few records: the program's services it runs on,
// the neighbours it drives, the media side's parts, this client's identity and the link factory,
// beside the two features that may be off.
//
// Threads: filled in on the main thread, before the controller is made.

#include "app/stream/link/SessionSeams.h"
#include "app/stream/media/AudioIngest.h"
#include "app/stream/media/VideoPipeline.h"
#include "app/stream/session/HudFeed.h"
#include "app/stream/session/SessionControls.h"
#include "app/stream/session/TypingController.h"
#include "wire/ClientIdentity.h"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace Quorvane::Health {
class NetworkHealth;
}
namespace Quorvane::Platform {
class Clock;
class MainExecutor;
class NotificationBus;
class PathMonitor;
class ScreenProvider;
class Settings;
class SleepInhibitor;
class WifiDetail;
} // namespace Quorvane::Platform

namespace Quorvane::Stream {

// The program's services the session runs on.
struct SessionPlatform {
  Platform::MainExecutor* main = nullptr;
  Platform::Clock* clock = nullptr;
  Platform::Settings* settings = nullptr;
  // The app's log (CSLog) in the program.
  std::function<void(std::string_view)> log;
  Platform::SleepInhibitor* inhibitor = nullptr;
  // The input handler's hidden key sequences arrive here ("QuorvaneToggleWatermark",
  // "QuorvaneToggleDevOverlay").
  Platform::NotificationBus* notifications = nullptr;
  // The attached screens, read on every use.
  Platform::ScreenProvider* screens = nullptr;
  // Which medium this computer's network path uses, and the Wi-Fi link's sample for the link
  // line.
  Platform::PathMonitor* linkMonitor = nullptr;
  Platform::WifiDetail* wifi = nullptr;
};

// The neighbours it drives, a role each: USB sharing, the clipboard sync, the input handler, the
// stream windows and their layout, the HUD's views, the application (walkthrough, terminate), and
// network health (the reconnect overlay's words, and "reconnect" urgency while reconnecting).
struct SessionNeighbours {
  SessionUsb* usb = nullptr;
  SessionClipboard* clipboard = nullptr;
  SessionInput* input = nullptr;
  SessionWindows* windows = nullptr;
  SessionHud* hudViews = nullptr;
  SessionApp* app = nullptr;
  Health::NetworkHealth* networkHealth = nullptr;
};

// The media side's parts.
struct SessionMediaParts {
  // The decode pool and decoders (the shared pool and the real decoder in the program); main,
  // clock, settings, transport and log are the controller's own, filled in at creation.
  MediaEnvironment decode;
  // The process's one audio player and its lane (SharedAudioPlayer::Shared() in the program).
  SharedAudioPlayer* audio = nullptr;
  // The frame trace of monitor 0's frames; it traces only while "quorvane.frameTrace" is on.
  // Shared with the video pipeline, whose lanes may write it until the last decode has ended.
  std::shared_ptr<FrameTrace> frameTrace;
  // The heads-up display's sampler.
  HudSampler* hudSampler = nullptr;
  // The renderers by monitor (monitor 0's is the main view's when it has none of its own).
  std::function<std::map<uint8_t, RendererCounters>()> renderers;
  // Each renderer's presenting since it was last asked, by monitor (the frame ledger).
  std::function<std::map<uint8_t, PresentStats>()> takePresentStats;
  // The per-monitor windows of all-screens mode by monitor (empty while there are none).
  std::function<std::map<uint8_t, PerMonitorWindowFacts>()> perMonitorWindows;
  // The webcam and microphone captures, made on first use.
  std::function<std::unique_ptr<WebcamCapture>()> makeWebcam;
  std::function<std::unique_ptr<MicCapture>()> makeMic;
};

// Who this client is to the machine: the identity message's device name and this client's stored
// instance id (not all zero).
struct SessionIdentity {
  std::string deviceName = LocalDeviceName();
  std::array<uint8_t, 16> clientInstanceId{};
};

// The features that may be off, each off without its part (names end in "IfEnabled").
struct SessionOptionalParts {
  // This computer's keys for the machine's layout, Shift and the clipboard's text, which Type
  // Clipboard uses; without them typing is off, and Type Clipboard says so.
  TypingKeys* typingKeysIfEnabled = nullptr;
  // Told each time the machine drops a session the controller had only just reconnected (it keeps
  // breaking the sessions it accepts, and each reconnect logs a connect's worth of lines again);
  // the program then holds back the log lines such reconnects repeat.
  std::function<void()> sessionsUnsettledIfEnabled;
};

// What the controller is made with. Every member of the first five is required and checked at
// creation, in one place (a program that forgot one would run a session with that part silently
// missing; Create stops the process naming each); `optional` holds the parts that may be off.
struct StreamManagerEnvironment {
  SessionPlatform platform;
  SessionLinkFactory links;
  SessionNeighbours neighbours;
  SessionMediaParts media;
  SessionIdentity identity;
  SessionOptionalParts optional;
};

} // namespace Quorvane::Stream
