#pragma once
// What the session controller is made with: the program's services it runs on, the link side
// and the media side (each built by the program), the neighbours it drives, and the two features
// that may be off. Every member but the optional record's is required: an environment that leaves
// one out does not compile, and one given empty stops the program as it is made (see Required).
//
// What only follows the session is not here: the program's windows redraw the HUD from the
// statistics' published snapshots (SessionStatsReader::OnPublished), network health follows the
// connection state (ProgramHealth::FollowSession), and the reconnect overlay words itself from the
// status and the health (ReconnectWords).
//
// Threads: filled in on the main thread, before the controller is made.

#include "app/stream/link/SessionSeams.h"
#include "app/stream/session/SessionLinkSide.h"
#include "app/stream/session/SessionMediaSide.h"
#include "app/stream/session/TypingController.h"
#include "platform/core/Required.h"

#include <functional>
#include <memory>
#include <string_view>

namespace Quorvane::Platform {
class Clock;
class MainExecutor;
class Settings;
} // namespace Quorvane::Platform

namespace Quorvane::Stream {

// The program's services the session runs on.
struct SessionPlatform {
  Platform::Required<Platform::MainExecutor*> main;
  Platform::Required<Platform::Clock*> clock;
  Platform::Required<Platform::Settings*> settings;
  // The app's log (CSLog) in the program.
  Platform::RequiredFn<void(std::string_view)> log;
};

// The neighbours it drives, a role each: USB sharing, the clipboard sync, the input handler, the
// stream windows and their layout, and the application (walkthrough, terminate).
struct SessionNeighbours {
  Platform::Required<SessionUsb*> usb;
  Platform::Required<SessionClipboard*> clipboard;
  Platform::Required<SessionInput*> input;
  Platform::Required<SessionWindows*> windows;
  Platform::Required<SessionApp*> app;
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

struct StreamManagerEnvironment {
  SessionPlatform platform;
  // The link side the sessions run over and the media side they play on; the program builds
  // both, and they outlive no session's need.
  Platform::Required<std::shared_ptr<SessionLinkSide>> links;
  SessionNeighbours neighbours;
  Platform::Required<std::shared_ptr<SessionMediaSide>> media;
  SessionOptionalParts optional;
};

} // namespace Quorvane::Stream
