#pragma once
// A stream session made from one environment: the feature parts first (on their route), then the
// session controller with them; both are handed out, each feature part for the wiring to give to
// the parts that use it. The program graph makes the two steps itself; harnesses and tools that
// build a session beside the program use this.
//
// Threads: main thread (the controller's).

#include "app/stream/link/SessionSeams.h"
#include "app/stream/session/SessionFeatures.h"
#include "app/stream/session/SessionLinkSide.h"
#include "app/stream/session/SessionMediaSide.h"
#include "app/stream/session/StreamManagerEnvironment.h"
#include "app/stream/session/TypingController.h"
#include "platform/core/Required.h"

#include <memory>
#include <string_view>

namespace Quorvane::Platform {
class Clock;
class MainExecutor;
class Settings;
} // namespace Quorvane::Platform

namespace Quorvane::Stream {

class StreamManager;

// The program's services the session and its features run on.
struct SessionServices {
  Platform::Required<Platform::MainExecutor*> main;
  Platform::Required<Platform::Clock*> clock;
  Platform::Required<Platform::Settings*> settings;
  // The app's log (CSLog) in the program.
  Platform::RequiredFn<void(std::string_view)> log;
};

// The features that may be off, each off without its part (names end in "IfEnabled").
struct SessionOptionalParts {
  // This computer's keys for typing the clipboard (see SessionFeatureParts); none: typing is off.
  TypingKeys* typingKeysIfEnabled = nullptr;
};

struct StreamSessionEnvironment {
  SessionServices platform;
  Platform::Required<std::shared_ptr<SessionLinkSide>> links;
  SessionNeighbours neighbours;
  Platform::Required<std::shared_ptr<SessionMediaSide>> media;
  SessionOptionalParts optional;
};

// What the session is made as: the controller, which runs the session's life, and the feature
// parts, the ones made before it and the ones it made (all live as long as it does).
struct StreamSessionParts {
  std::shared_ptr<StreamManager> manager;
  SessionFeatures features;
};

StreamSessionParts MakeStreamSession(StreamSessionEnvironment env);

} // namespace Quorvane::Stream
