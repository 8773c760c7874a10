/*
 * Runs a stream session for tests: it feeds what a broker link delivers into a real video pipeline
 * and audio path and records the results. Make builds the session and its media side, Connect then
 * creates the link, and PumpUntil runs the main-thread tasks that the link and the pipeline post.
 * Pictures end up in the recording sinks and sound in the recording player, whose samples
 * ToneFrequency can turn into a pitch. Sinks, player and log each guard their records with a mutex
 * and hand out copies, so a test can read them while other threads still add to them.
 */
#include "app/stream/testing/StreamHarness.h"

#include "platform/core/Clock.h"

#include <opus/opus.h>

#include <thread>

namespace Quorvane::Stream::Testing {

// Keeps only the size, format and colour tags, so a recorded picture does not hold on to the
// frame's pixels.
bool RecordingSink::Enqueue(const Video::VideoFrame& frame) {
  std::lock_guard<std::mutex> lock(mutex_);
  pictures_.push_back({static_cast<uint32_t>(frame.Width()), static_cast<uint32_t>(frame.Height()),
                       frame.Format(), frame.Colour()});
  return false;
}
std::vector<Picture> RecordingSink::Pictures() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pictures_;
}
size_t RecordingSink::Count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pictures_.size();
}

RecordingAudioPlayer::~RecordingAudioPlayer() {
  if (decoder_ != nullptr)
    opus_decoder_destroy(decoder_);
}
void RecordingAudioPlayer::Start(uint8_t channels) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++starts_;
  // A repeated Start is counted but keeps the first decoder, with its state and channel count,
  // even if `channels` differs this time.
  if (decoder_ != nullptr)
    return;
  int error = 0;
  // Opus decoders take one or two channels, so every count other than 1 becomes stereo: 6 gives 2,
  // and so does 0.
  decoderChannels_ = channels == 1 ? 1 : 2;
  decoder_ = opus_decoder_create(48000, decoderChannels_, &error);
}
void RecordingAudioPlayer::Enqueue(std::span<const uint8_t> packet, uint8_t channels,
                                   uint8_t frameDurationMs) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++packets_;
  channels_.push_back(channels);
  // Packets that come before Start still count in packets_ and channels_, but leave no samples.
  if (decoder_ == nullptr)
    return;
  // 48 samples per millisecond at 48 kHz, with room for at least 120 ms, the longest Opus packet.
  // A 20 ms packet in stereo thus gets 5760 samples per channel, 11520 floats in all, and a
  // duration stated too short cannot make the buffer too small.
  const int maxSamples = 48 * std::max<int>(frameDurationMs, 120);
  std::vector<float> pcm(static_cast<size_t>(maxSamples * decoderChannels_));
  const int n = opus_decode_float(decoder_, packet.data(), static_cast<int>(packet.size()),
                                  pcm.data(), maxSamples, 0);
  // The decoded samples are interleaved, so stepping by the channel count picks channel 0. A
  // packet that fails to decode gives a negative n and adds nothing.
  for (int i = 0; i < n; ++i)
    samples_.push_back(pcm[static_cast<size_t>(i * decoderChannels_)]);
}
size_t RecordingAudioPlayer::Starts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return starts_;
}
size_t RecordingAudioPlayer::Packets() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return packets_;
}
std::vector<float> RecordingAudioPlayer::Samples() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return samples_;
}
std::vector<uint8_t> RecordingAudioPlayer::ChannelCounts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return channels_;
}

// A tone crosses zero upwards once per period, so crossings per second are its frequency. With
// 52800 samples the first 4800 (0.1 s) are skipped and 48000 remain, one second: 440 crossings
// give 440 Hz. With 4800 samples or fewer nothing remains and the result is 0.
double ToneFrequency(const std::vector<float>& samples) {
  // Skip the codec's start-up, then count rising zero crossings.
  const size_t from = std::min<size_t>(samples.size(), 4800);
  size_t crossings = 0;
  for (size_t i = from + 1; i < samples.size(); ++i)
    if (samples[i - 1] < 0 && samples[i] >= 0)
      ++crossings;
  const double seconds = static_cast<double>(samples.size() - from) / 48000.0;
  return seconds > 0 ? static_cast<double>(crossings) / seconds : 0;
}

std::shared_ptr<TestSession> TestSession::Make(Options options) {
  auto session = std::make_shared<TestSession>();
  session->options_ = options;
  if (options.headConnections)
    session->settings.Set(BrokerClient::kHeadConnectionsKey, true);
  // The session owns the pipeline and audio that hold these callbacks. A strong pointer in them
  // would form a cycle, and the destructor that stops everything would not run.
  std::weak_ptr<TestSession> weak = session;
  auto log = [weak](std::string_view line) {
    if (auto s = weak.lock())
      s->Log(line);
  };
  // The lab runs on real time, the shared pool and the real decoder, as the program does.
  MediaEnvironment env{.main = &session->main,
                       .clock = &Platform::SystemClock::Shared(),
                       .pool = &WorkerPool::Shared(),
                       .settings = &session->settings,
                       .transport = [weak]() -> std::shared_ptr<StreamTransport> {
                         // Looked up at each call because the client is null until Connect, well
                         // after the pipeline is made.
                         auto s = weak.lock();
                         return s ? s->client : nullptr;
                       },
                       .log = log,
                       .decoders =
                           RealDecoderFactory([log](std::string_view line, bool) { log(line); })};
  session->pipeline = VideoPipeline::Create(env, session, options.trace);
  std::map<uint8_t, std::shared_ptr<FrameSink>> sinks;
  for (int m = 0; m < options.monitorsWithSinks; ++m) {
    auto sink = std::make_shared<RecordingSink>();
    // The same sink goes into both maps: the session's for the test to read, the local one for the
    // pipeline to draw to.
    session->sinks[static_cast<uint8_t>(m)] = sink;
    sinks[static_cast<uint8_t>(m)] = sink;
  }
  session->pipeline->State().RefreshDecodeRenderers(sinks);
  session->sharedPlayer = std::make_unique<SharedAudioPlayer>(
      WorkerPool::Shared(), [player = session->player] { return player; });
  session->audio = std::make_shared<AudioIngest>(*session->sharedPlayer, session->main,
                                                 [weak](std::shared_ptr<AudioPlayer> p) {
                                                   if (auto s = weak.lock())
                                                     s->adoptedPlayer = std::move(p);
                                                 });
  return session;
}

TestSession::~TestSession() {
  if (pipeline)
    pipeline->Stop();
  // The link's threads post to `main` and read `settings` until it is closed. A packet it handed
  // over before may still be on the audio lane: `sharedPlayer` waits for that as it goes.
  if (client)
    client->Close();
}

void TestSession::Log(std::string_view line) {
  std::lock_guard<std::mutex> lock(logMutex_);
  log_.emplace_back(line);
}

std::vector<std::string> TestSession::LogLines() const {
  std::lock_guard<std::mutex> lock(logMutex_);
  return log_;
}

bool TestSession::PumpUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Tasks run before the check and the check before the deadline, so even a zero limit gives one
    // full pass.
    main.RunPending();
    if (pred())
      return true;
    if (std::chrono::steady_clock::now() > end)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void TestSession::Connect(const std::string& url, const std::string& stun,
                          const std::string& machineId, const std::string& token,
                          uint32_t timeoutMs) {
  std::weak_ptr<TestSession> weak = weak_from_this();
  BrokerEnvironment env{.main = &main,
                        .optionalSettings = &settings,
                        .clock = &Platform::SystemClock::Shared(),
                        .pool = &WorkerPool::Shared(),
                        .log =
                            [weak](std::string_view line) {
                              if (auto s = weak.lock())
                                s->Log(line);
                            },
                        .advertiseDatagramVideo = options_.advertiseDatagramVideo};
  client = BrokerClient::Create(env, {url}, stun, timeoutMs);
  // Both delegates are set before Prewarm and Connect, so no event of the attempt can come before
  // them. They are weak, which requires the session to be owned by a shared_ptr, as Make returns
  // it.
  client->SetDelegate(weak_from_this());
  client->SetRecvDelegate(weak_from_this());
  client->Prewarm();
  client->Connect(machineId, token, "");
}

void TestSession::OnBrokerSessionEstablished(BrokerClient&, const std::string& pathName) {
  establishedPath = pathName;
}
void TestSession::OnBrokerConnectFailed(BrokerClient&, const std::string& code,
                                        const std::string& message) {
  failure = std::make_pair(code, message);
}
void TestSession::IngestVideoFrame(const QuorvaneVideoHeader& header,
                                   std::span<const uint8_t> data) {
  ++videoFrames;
  if (main.IsMainThread())
    ++videoFramesOnMain;
  pipeline->FeedForLink()->IngestVideoFrame(header, data);
}
void TestSession::IngestAudioPacket(const QuorvaneAudioHeader& header,
                                    std::span<const uint8_t> data) {
  if (main.IsMainThread())
    ++audioPacketsOnMain;
  audio->IngestAudioPacket(header, data);
}
void TestSession::OnCommand(const QuorvaneCommand& command) {
  commands.push_back(command);
  // This command's param1 goes to the pipeline as the epoch to announce; other commands are only
  // recorded.
  if (command.command == 39)
    pipeline->State().AnnounceEpoch(command.param1);
}
void TestSession::OnHandshake(const QuorvaneHandshake& handshake) {
  handshakes.push_back(handshake);
  pipeline->State().OnHandshake(handshake);
}
void TestSession::OnMonitorLayout(const std::vector<QuorvaneMonitorDesc>& monitors,
                                  const QuorvaneMonitorLayout&) {
  layouts.push_back(monitors);
}

} // namespace Quorvane::Stream::Testing
