/*
 * Turns one environment into a running session's parts in two steps, sharing the platform services
 * and neighbours between the feature parts and the controller that takes them over.
 */
#include "app/stream/session/StreamSession.h"

#include "app/stream/session/StreamManager.h"

namespace Quorvane::Stream {

StreamSessionParts MakeStreamSession(StreamSessionEnvironment env) {
  // The features read windows and input out of env.neighbours, so they must be made before the
  // return below moves the neighbours away.
  auto features = std::make_shared<SessionFeatureParts>(
      SessionFeatureParts::Environment{.main = env.platform.main,
                                       .clock = env.platform.clock,
                                       .settings = env.platform.settings,
                                       .log = env.platform.log,
                                       .windows = env.neighbours.windows,
                                       .input = env.neighbours.input,
                                       .media = env.media,
                                       .typingKeysIfEnabled = env.optional.typingKeysIfEnabled});
  return StreamManager::Create(StreamManagerEnvironment{.features = std::move(features),
                                                        .links = std::move(env.links),
                                                        .neighbours = std::move(env.neighbours)});
}

} // namespace Quorvane::Stream
