#pragma once
// What the session controller is made with: the feature parts made before it (with the route it
// attaches links to, and through which it logs and runs on the main executor; the clock, settings
// and media side they were made on are the controller's too, so the session has one of each), the
// link side (built by the program), and the neighbours it drives. Every member is required: an
// environment that leaves one out does not compile, and one given empty stops the program as it is
// made (see Required).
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
#include "platform/core/Required.h"

#include <memory>

namespace Quorvane::Stream {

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
  // Made first, with the executor, clock, settings and media side the session runs on.
  Platform::Required<std::shared_ptr<SessionFeatureParts>> features;
  // The link side the sessions run over; the program builds it, and it outlives no session's need.
  Platform::Required<std::shared_ptr<SessionLinkSide>> links;
  SessionNeighbours neighbours;
};

} // namespace Quorvane::Stream
