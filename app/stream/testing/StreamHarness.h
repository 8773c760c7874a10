#pragma once

// Test support for the stream link: a stand-in session controller that implements the link's
// delegates and the media hooks, feeds a real VideoPipeline and AudioIngest, and records what
// reaches it; a recording frame sink; and an audio player that decodes Opus with libopus and
// keeps the samples. Linked by tests and benchmarks only.

#include "app/stream/link/BrokerClient.h"
#include "app/stream/media/AudioIngest.h"
#include "app/stream/media/VideoPipeline.h"
#include "platform/core/Clock.h"
#include "platform/core/MainExecutor.h"
#include "platform/core/testing/ManualExecutor.h"
#include "platform/settings/Settings.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct OpusDecoder;

namespace Quorvane::Stream::Testing {

struct Picture {
  uint32_t width = 0;
  uint32_t height = 0;
  Video::PixelFormat format = Video::PixelFormat::none;
  Video::ColourTags colour;
};

class RecordingSink final : public FrameSink {
public:
  bool Enqueue(const Video::VideoFrame& frame) override;
  std::vector<Picture> Pictures() const;
  size_t Count() const;

private:
  mutable std::mutex mutex_;
  std::vector<Picture> pictures_; // mutex_
};

// Decodes every packet with libopus (48 kHz) and keeps the samples of channel 0.
class RecordingAudioPlayer final : public AudioPlayer {
public:
  ~RecordingAudioPlayer() override;
  void Start(uint8_t channels) override;
  void Enqueue(std::span<const uint8_t> packet, uint8_t channels, uint8_t frameDurationMs) override;
  void Stop() override {}
  void SetPictureShown(bool) override {}
  size_t Starts() const;
  size_t Packets() const;
  std::vector<float> Samples() const; // channel 0
  std::vector<uint8_t> ChannelCounts() const;

private:
  mutable std::mutex mutex_;
  OpusDecoder* decoder_ = nullptr; // mutex_
  int decoderChannels_ = 0;        // mutex_
  size_t starts_ = 0;              // mutex_
  size_t packets_ = 0;             // mutex_
  std::vector<float> samples_;     // mutex_
  std::vector<uint8_t> channels_;  // mutex_
};

// The dominant frequency of a tone (zero crossings), in Hz at 48 kHz.
double ToneFrequency(const std::vector<float>& samples);

class TestSession final : public BrokerClientDelegate,
                          public NetworkClientDelegate,
                          public MediaHooks,
                          public std::enable_shared_from_this<TestSession> {
public:
  struct Options {
    bool advertiseDatagramVideo = false;
    bool headConnections = false;
    int monitorsWithSinks = 1;         // sinks for monitors 0..n-1
    std::shared_ptr<FrameTrace> trace; // handed to the pipeline
  };
  static std::shared_ptr<TestSession> Make(Options options);
  TestSession() = default;
  // Stops the pipeline and closes the link first: a picture still decoding, or a message the
  // link still receives, must not post to `main` once it is gone.
  ~TestSession() override;

  // Runs main-thread tasks until pred holds or the time is up.
  bool PumpUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit);
  void Connect(const std::string& url, const std::string& stun, const std::string& machineId,
               const std::string& token, uint32_t timeoutMs = 15000);

  Platform::ManualExecutor main;
  Platform::MemorySettings settings;
  std::shared_ptr<VideoPipeline> pipeline;
  std::shared_ptr<AudioIngest> audio;
  std::shared_ptr<RecordingAudioPlayer> player = std::make_shared<RecordingAudioPlayer>();
  std::unique_ptr<SharedAudioPlayer> sharedPlayer;
  std::shared_ptr<BrokerClient> client;
  std::map<uint8_t, std::shared_ptr<RecordingSink>> sinks;
  std::vector<std::string> LogLines() const;

  // What reached the controller (main thread unless noted).
  std::optional<std::string> establishedPath;
  std::optional<std::pair<std::string, std::string>> failure;
  int disconnects = 0;
  int pathsRestored = 0;
  int failovers = 0;
  std::vector<std::string> pathsMoved; // each OnPathMoved, in order
  std::vector<QuorvaneHandshake> handshakes;
  std::vector<std::vector<QuorvaneMonitorDesc>> layouts;
  int stats = 0;
  int pongs = 0;
  std::vector<QuorvaneCommand> commands;
  std::vector<std::string> audioTransports;
  std::shared_ptr<AudioPlayer> adoptedPlayer;
  std::atomic<uint64_t> videoFrames{0};        // video-ingest lane
  std::atomic<uint64_t> videoFramesOnMain{0};  // of those, handed in on the main thread
  std::atomic<uint64_t> audioPacketsOnMain{0}; // sound packets handed in on the main thread
  std::map<uint8_t, bool> firstPictures;

  // BrokerClientDelegate.
  void OnBrokerSessionEstablished(BrokerClient&, const std::string& pathName) override;
  void OnBrokerConnectFailed(BrokerClient&, const std::string& code,
                             const std::string& message) override;
  void OnPathRestored(BrokerClient&) override { ++pathsRestored; }
  void OnFailedOver(BrokerClient&) override { ++failovers; }
  void OnPathMoved(BrokerClient&, const std::string& pathName) override {
    pathsMoved.push_back(pathName);
  }
  // NetworkClientDelegate.
  void IngestVideoFrame(const QuorvaneVideoHeader& header, std::span<const uint8_t> data) override;
  void IngestAudioPacket(const QuorvaneAudioHeader& header, std::span<const uint8_t> data) override;
  void IngestUsbMessage(std::span<const uint8_t>) override {} // the sessions here share no USB
  void OnCommand(const QuorvaneCommand& command) override;
  void OnStats(const QuorvaneStats&) override { ++stats; }
  void OnHandshake(const QuorvaneHandshake& handshake) override;
  void OnTiledFrame() override {}
  void OnPong() override { ++pongs; }
  void OnMonitorLayout(const std::vector<QuorvaneMonitorDesc>& monitors,
                       const QuorvaneMonitorLayout&) override;
  void OnPeerName(const std::string&) override {}
  void OnDisconnect(BrokerClient&, const std::optional<std::string>&) override { ++disconnects; }
  void OnAudioTransport(const std::string& label) override { audioTransports.push_back(label); }
  void IngestClipboard(const QuorvaneClipboardHeader& header,
                       std::span<const uint8_t> chunk) override {
    if (clipboardHook)
      clipboardHook(header, chunk);
  }
  void ClipboardMessagesLost(uint64_t count) override { clipboardLost += count; }
  std::atomic<uint64_t> clipboardLost{0}; // main thread writes; any reads
  // Where clipboard messages go (main thread); none: dropped.
  std::function<void(const QuorvaneClipboardHeader&, std::span<const uint8_t>)> clipboardHook;
  // MediaHooks.
  void NoteFrameArrival(const FrameArrival&) override {}
  void NoteFirstPicture(uint8_t monitor, bool hardware) override {
    firstPictures[monitor] = hardware;
  }

private:
  void Log(std::string_view line);
  Options options_;
  mutable std::mutex logMutex_;
  std::vector<std::string> log_; // logMutex_
};

} // namespace Quorvane::Stream::Testing
