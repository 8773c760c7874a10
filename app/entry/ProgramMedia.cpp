/*
 * Gives a session its sound output, its clipboard sync and a few facts for the broker. The free
 * functions hand over factories and callbacks that run later, so what those hold by reference must
 * live as long as they can be called. ProgramMediaServices ties one clipboard manager to the queue
 * it works on: a start gives it the current link, a stop halts it, and Detach ends it for good.
 * From then on detached_ turns the start, stop and policy hooks into no-ops.
 */
#include "app/entry/ProgramMedia.h"

#include "app/channels/AudioPlayer.h"
#include "app/entry/ClipboardLinkSink.h"
#include "app/logging/RemoteLog.h"
#include "app/stream/media/AudioIngest.h"
#include "platform/audio/PulseAudioOutput.h"
#include "platform/core/MainLoopTurn.h"
#include "platform/video/VideoDecoder.h"

#include <glib.h>

namespace Quorvane::Entry {

void InstallProgramAudio(Channels::LogSink log, Platform::AudioOutputFactory makeOutput) {
  if (!makeOutput)
    makeOutput = [] { return std::make_unique<Platform::PulseAudioOutput>(); };
  Stream::SharedAudioPlayer::Install(
      [log = std::move(log),
       makeOutput = std::move(makeOutput)]() -> std::shared_ptr<Stream::AudioPlayer> {
        // makeOutput and log are copied into the environment, not moved, so another run of this
        // factory still finds both.
        Channels::AudioPlayerEnvironment env{
            .makeOutput = makeOutput, .clock = &Platform::SystemClock::Shared(), .log = log};
        return Channels::AudioPlayer::Create(std::move(env));
      });
}

void WireBrokerMedia(Stream::BrokerEnvironment& broker) {
  broker.optionalPublishSessionId = [](const std::string& id) -> std::function<void()> {
    // The token ties the returned undo to this one publication, so whoever ends the session needs
    // neither the id nor the log.
    const uint64_t token = Logging::RemoteLog::Shared().PublishSessionId(id);
    return [token] { Logging::RemoteLog::Shared().WithdrawSessionId(token); };
  };
  broker.optionalHardware444 = [] { return Video::VideoDecoder::SupportsHardware444(); };
  broker.optionalHardware10Bit = [] { return Video::VideoDecoder::SupportsHardware10Bit(); };
}

Stream::Uuid StoredClientInstanceId(Platform::Settings& settings) {
  Stream::IdentityDefaults defaults;
  defaults.read = [&settings](std::string_view key) {
    return settings.GetString(std::string(key));
  };
  defaults.write = [&settings](std::string_view key, const std::string& value) {
    settings.Set(std::string(key), value);
  };
  return Stream::ClientInstanceId(defaults);
}

std::string ClipboardReceiveRoot() {
  return std::string(g_get_user_cache_dir()) + "/quorvane/clipboard";
}

ProgramMediaServices::ProgramMediaServices(Environment env)
    : env_(std::move(env)),
      queue_(std::make_unique<Platform::ThreadSerialQueue>("com.quorvane.clipboard")) {
  // The manager gets plain pointers to the queue and to the caller's pasteboard and main executor:
  // the queue has to exist before this call, and the caller's objects must outlive the manager.
  clipboard_ = Channels::ClipboardManager::Create(
      {.pasteboard = &env_.pasteboard,
       .main = &env_.main,
       .queue = queue_.get(),
       .clock = &Platform::SystemClock::Shared(),
       .log = env_.log,
       .receiveRoot = env_.receiveRoot,
       // A paste waiting for its files keeps the desktop answering: the main loop turns meanwhile.
       .pumpMainLoop = [] { Platform::TurnMainLoopOnce(nullptr, std::chrono::milliseconds(50)); },
       .formatBytes = Channels::DesktopByteCount,
       .backOff = Channels::SleepingBackOff});
  linkSink_ = std::make_shared<ClipboardLinkSink>(clipboard_);
}

ProgramMediaServices::~ProgramMediaServices() {
  // The manager is stopped while its queue still exists, and the queue goes last because the
  // manager was given a plain pointer to it.
  Detach();
  clipboard_.reset();
  queue_.reset(); // joins the clipboard queue
}

void ProgramMediaServices::Detach() {
  if (detached_)
    return;
  detached_ = true;
  // ClipboardMessages() hands out weak pointers to this sink, so they expire once the last strong
  // reference is gone.
  linkSink_.reset();
  clipboard_->Stop();
  clipboard_->SetStatusSink(nullptr);
}

void ProgramMediaServices::ClipboardStart(std::function<void(const std::string&)> statusSink) {
  if (detached_)
    return;
  // The link is asked for at each start, since it changes between sessions. Without one, neither
  // the manager nor its earlier status sink is touched; with one, the sink is set first so that a
  // status reported during Start reaches it.
  auto link = env_.link();
  if (!link) {
    env_.log("[Clipboard] no session link to sync over");
    return;
  }
  clipboard_->SetStatusSink(std::move(statusSink));
  clipboard_->Start(link);
}

void ProgramMediaServices::ClipboardStop() {
  if (!detached_)
    clipboard_->Stop();
}

void ProgramMediaServices::ClipboardSetCopyToHostAllowed(bool allowed) {
  // The organisation's policy covers copies to the machine only; the machine's copies are always
  // written, so the ones held until the policy came go out now.
  if (!detached_)
    clipboard_->SetSessionPolicy(allowed, true);
}

} // namespace Quorvane::Entry
