#pragma once
// What the session controller is made with: the feature parts made before it (with the route it
// attaches links to, and through which it logs and runs on the main executor), the program's
// clock and settings, the link side and the media side (each built by the program), and the
// neighbours it drives. Every member is required: an environment that leaves one out does not
// compile, and one given empty stops the program as it is made (see Required).
//
// What only follows the session is not here: the program's windows redraw the HUD from the
// statistics' published snapshots (SessionStatsReader::OnPublished), network health follows the
// connection state (ProgramHealth::FollowSession), the reconnect overlay words itself from the
// status and the health (ReconnectWords), and the program holds back repeated log lines while the
// machine keeps dropping the sessions it accepts (ReconnectController::OnSessionsUnsettled).
//
// Threads: filled in on the main thread, before the controller is made.

#include "app/stream/link/SessionSeams.h"
#include "app/stream/session/SessionFeatureParts.h"
#include "app/stream/session/SessionLinkSide.h"
#include "app/stream/session/SessionMediaSide.h"
#include "platform/core/Required.h"

#include <memory>

namespace Quorvane::Platform {
class Clock;
class Settings;
} // namespace Quorvane::Platform

namespace Quorvane::Stream {

// The program's services the session runs on, beside the route's executor and log.
struct SessionPlatform {
  Platform::Required<Platform::Clock*> clock;
  Platform::Required<Platform::Settings*> settings;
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

struct StreamManagerEnvironment {
  // Made first, on the same executor, clock, settings and media side.
  Platform::Required<std::shared_ptr<SessionFeatureParts>> features;
  SessionPlatform platform;
  // The link side the sessions run over and the media side they play on; the program builds
  // both, and they outlive no session's need.
  Platform::Required<std::shared_ptr<SessionLinkSide>> links;
  SessionNeighbours neighbours;
  Platform::Required<std::shared_ptr<SessionMediaSide>> media;
};

} // namespace Quorvane::Stream
