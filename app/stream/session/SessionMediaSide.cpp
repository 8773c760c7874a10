/*
 * Joins what a session brings with the long-lived parts held here to make its picture pipeline and
 * its sound ingest.
 */
#include "app/stream/session/SessionMediaSide.h"

namespace Quorvane::Stream {

std::shared_ptr<VideoPipeline>
SessionMediaSide::MakePipeline(SessionServices session, std::weak_ptr<MediaHooks> hooks,
                               std::shared_ptr<MenuHintBackdrops> backdrops) const {
  // The executor, clock and settings go in as addresses and must outlive their use through env;
  // the two functions are moved from the by-value session.
  MediaEnvironment env{.main = &session.main,
                       .clock = &session.clock,
                       .pool = parts_.pool,
                       .settings = &session.settings,
                       .transport = std::move(session.transport),
                       .log = std::move(session.log),
                       .decoders = parts_.decoders};
  return VideoPipeline::Create(std::move(env), std::move(hooks), parts_.frameTrace,
                               std::move(backdrops));
}

std::shared_ptr<AudioIngest> SessionMediaSide::MakeAudioIngest(Platform::MainExecutor& main,
                                                               AudioIngest::Adopt adopt) const {
  // Each call makes a new ingest over the same player.
  return std::make_shared<AudioIngest>(*parts_.audio, main, std::move(adopt));
}

} // namespace Quorvane::Stream
