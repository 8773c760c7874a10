#pragma once
// The stream's sound and clipboard as the program has them: the process's one audio player plays
// the machine's Opus sound on PulseAudio, and the clipboard manager keeps the desktop clipboard in
// step with the machine's while a session runs. The session controller reaches the clipboard
// through its clipboard role (start, stop, the machine's policy and its messages).
//
// Threads: main thread only. The clipboard manager's own work runs on the clipboard queue owned
// here, which is joined when this goes (after the manager has been stopped).

#include "app/channels/ClipboardManager.h"
#include "app/channels/InputTypes.h"
#include "app/stream/link/BrokerClient.h"
#include "app/stream/link/SessionSeams.h"
#include "platform/audio/AudioOutput.h"
#include "platform/clipboard/Pasteboard.h"
#include "platform/core/Clock.h"
#include "platform/core/MainExecutor.h"
#include "platform/core/Required.h"
#include "platform/core/SerialQueue.h"
#include "platform/settings/Settings.h"
#include "wire/ClientIdentity.h"

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Quorvane::Entry {

// Makes the process's audio player on the first packet: PulseAudio's default output unless
// `makeOutput` is given.
void InstallProgramAudio(Channels::LogSink log, Platform::AudioOutputFactory makeOutput = nullptr);

class ProgramMediaServices final : public Stream::SessionClipboard {
public:
  // The link the session controller has attached now; none between sessions.
  using LinkSource = std::function<std::shared_ptr<Stream::StreamTransport>()>;
  struct Environment {
    Platform::MainExecutor& main;
    Platform::Pasteboard& pasteboard;
    Platform::Required<LinkSource> link;
    Platform::Required<Channels::LogSink> log;
    // Incoming files land below it (made 0700 by the manager).
    Platform::Required<std::string> receiveRoot;
  };
  explicit ProgramMediaServices(Environment env);
  ~ProgramMediaServices() override;
  // At shutdown: sync stops, every hook does nothing from here on, and the links' clipboard
  // messages are dropped.
  void Detach();

  void ClipboardStart(std::function<void(const std::string&)> statusSink) override;
  void ClipboardStop() override;
  void ClipboardSetCopyToHostAllowed(bool allowed) override;
  std::weak_ptr<Stream::ClipboardMessageSink> ClipboardMessages() override { return linkSink_; }

  Channels::ClipboardManager* Clipboard() { return clipboard_.get(); }

private:
  Environment env_;
  std::unique_ptr<Platform::ThreadSerialQueue> queue_; // the clipboard queue
  std::shared_ptr<Channels::ClipboardManager> clipboard_;
  std::shared_ptr<Stream::ClipboardMessageSink> linkSink_; // none once detached
  bool detached_ = false;
};

// The link's media facts: the remote log's session id, and the decode probes' answers (what the
// decoder of this computer takes, asked once per process) for the hello's 4:4:4 and 10-bit bits.
void WireBrokerMedia(Stream::BrokerEnvironment& broker);

// This installation's client instance id, kept in the settings under "quorvane.clientInstanceId"
// (made and stored on first use, so the machine knows this client again after a relaunch).
Stream::Uuid StoredClientInstanceId(Platform::Settings& settings);

// Where the program keeps files pasted from the machine: $XDG_CACHE_HOME/quorvane/clipboard.
std::string ClipboardReceiveRoot();

} // namespace Quorvane::Entry
