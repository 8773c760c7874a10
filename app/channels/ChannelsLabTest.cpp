// The clipboard, microphone and webcam over a real session with the lab machine: files both ways
// (empty, one chunk, one byte past it, several chunks), the machine's faults abandoning the
// transfer, a failover in the middle of a transfer either way, text both ways, a microphone tone
// the machine decodes, and a test-pattern camera the machine decodes at its size.
#include "app/channels/ClipboardManager.h"
#include "app/channels/MicCapture.h"
#include "app/channels/WebcamCapture.h"
#include "app/channels/WebcamLinux.h"
#include "app/channels/testing/FakeCameraSystem.h"
#include "app/channels/testing/FakeCapturePermission.h"
#include "app/stream/testing/StreamHarness.h"
#include "lab/up/LabWorld.h"
#include "platform/audio/testing/FakeAudioInput.h"
#include "platform/clipboard/Pasteboard.h"
#include "platform/clipboard/testing/FakePasteboard.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace Quorvane::Channels {
namespace {

using namespace std::chrono_literals;
using Lab::LabClipboard;
using Stream::Testing::TestSession;

std::string Pattern(size_t size, char seed) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i)
    out[i] = static_cast<char>(seed + static_cast<char>(i * 7 % 251));
  return out;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

const std::vector<LabClipboard::File> kFiles = {
    {"zero", ""},
    {"one-chunk.bin", Pattern(0x20000, 'a')},
    {"one-past.bin", Pattern(0x20000 + 1, 'b')},
    {"several.bin", Pattern(300 * 1024, 'c')},
};

class ChannelsLabTest : public ::testing::Test {
protected:
  void SetUp() override {
    char pattern[] = "/tmp/qvchanlabXXXXXX";
    root_ = mkdtemp(pattern);
    stream_ = std::make_shared<Lab::StreamMachineShared>();
    stream_->options.audio = false;
    Lab::LabWorldOptions options;
    options.stream = stream_;
    Configure(options);
    world_ = std::make_unique<Lab::LabWorld>(std::move(options));
    ASSERT_TRUE(world_->Start().IsOk());
    ::setenv("SSL_CERT_FILE", world_->CaFile().c_str(), 1);
    session_ = TestSession::Make({});
    session_->Connect(world_->RendezvousUrl(), world_->StunEndpoint(), world_->MachineId(),
                      world_->SessionToken());
    ASSERT_TRUE(session_->PumpUntil(
        [&] { return session_->establishedPath.has_value() || session_->failure.has_value(); },
        20s));
    ASSERT_TRUE(session_->establishedPath.has_value()) << session_->failure->second;
  }
  void TearDown() override {
    if (clipboard_)
      clipboard_->Stop();
    clipboard_.reset();
    queue_.reset();
    if (session_ && session_->client)
      session_->client->Close();
    session_.reset();
    world_.reset();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  void StartClipboard() {
    queue_ = std::make_unique<Platform::ThreadSerialQueue>("quorvane.clipboard");
    ClipboardEnvironment env{.pasteboard = &board_,
                             .main = &session_->main,
                             .queue = queue_.get(),
                             .clock = &Platform::SystemClock::Shared(),
                             .log =
                                 [this](std::string_view line) {
                                   std::lock_guard lock(logMutex_);
                                   logs_.emplace_back(line);
                                 },
                             .receiveRoot = root_ + "/cache/quorvane/clipboard",
                             .pumpMainLoop =
                                 [this] {
                                   if (pumpHook_)
                                     pumpHook_();
                                   session_->main.RunPending();
                                   std::this_thread::sleep_for(5ms);
                                 },
                             .formatBytes = DesktopByteCount,
                             .backOff = SleepingBackOff};
    clipboard_ = ClipboardManager::Create(env);
    std::weak_ptr<ClipboardManager> weak = clipboard_;
    session_->clipboardHook = [weak](const Stream::QuorvaneClipboardHeader& h,
                                     std::span<const uint8_t> chunk) {
      if (auto self = weak.lock())
        self->Receive(h, chunk);
    };
    clipboard_->Start(session_->client);
    clipboard_->SetSessionPolicy(true, true);
  }
  bool Logged(const std::string& part) {
    std::lock_guard lock(logMutex_);
    for (const auto& l : logs_)
      if (l.find(part) != std::string::npos)
        return true;
    return false;
  }
  size_t Count(const std::string& part) {
    std::lock_guard lock(logMutex_);
    return static_cast<size_t>(std::count_if(logs_.begin(), logs_.end(), [&](const auto& l) {
      return l.find(part) != std::string::npos;
    }));
  }
  bool Pump(const std::function<bool()>& pred) { return session_->PumpUntil(pred, 60s); }
  virtual void Configure(Lab::LabWorldOptions&) {}
  std::string LogText() {
    std::lock_guard lock(logMutex_);
    std::string out;
    for (const auto& l : logs_)
      if (l.rfind("[Clipboard] recv ", 0) != 0) // one line a chunk
        out += l + "\n";
    return out;
  }

  std::string root_;
  std::shared_ptr<Lab::StreamMachineShared> stream_;
  std::unique_ptr<Lab::LabWorld> world_;
  std::shared_ptr<TestSession> session_;
  Platform::FakePasteboard board_;
  std::unique_ptr<Platform::ThreadSerialQueue> queue_;
  std::shared_ptr<ClipboardManager> clipboard_;
  std::mutex logMutex_;
  std::vector<std::string> logs_;
  std::function<void()> pumpHook_; // runs while a paste waits
};

TEST_F(ChannelsLabTest, FilesCopiedHereArriveWholeOnTheMachine) {
  StartClipboard();
  std::vector<std::string> paths;
  for (const auto& f : kFiles) {
    paths.push_back(root_ + "/" + f.name);
    std::ofstream(paths.back(), std::ios::binary) << f.bytes;
  }
  board_.ExternalSetFiles(paths);
  ASSERT_TRUE(Pump([&] { return stream_->clipboard->ReceivedFiles().has_value(); }))
      << "problems: " << stream_->clipboard->Problems().size();
  auto got = *stream_->clipboard->ReceivedFiles();
  ASSERT_EQ(got.size(), kFiles.size());
  for (size_t i = 0; i < kFiles.size(); ++i) {
    EXPECT_EQ(got[i].name, kFiles[i].name);
    EXPECT_TRUE(got[i].bytes == kFiles[i].bytes) << kFiles[i].name;
  }
  EXPECT_TRUE(stream_->clipboard->Problems().empty());
}

TEST_F(ChannelsLabTest, FilesTheMachineCopiedArriveWholeWhenPasted) {
  StartClipboard();
  stream_->clipboard->CopyFiles(kFiles);
  ASSERT_TRUE(Pump([&] { return board_.OwnOffer(); }));
  ASSERT_EQ(board_.OfferedCount(), kFiles.size());
  // The last file is pasted first: the paste waits until every file is here.
  for (size_t i : {3u, 0u, 1u, 2u}) {
    SCOPED_TRACE(kFiles[i].name);
    auto path = board_.ExternalPaste(i);
    ASSERT_TRUE(path.has_value());
    EXPECT_TRUE(ReadAll(*path) == kFiles[i].bytes);
  }
  EXPECT_EQ(stream_->clipboard->RequestsServed(), 1u);
}

TEST_F(ChannelsLabTest, AMachineThatBreaksItsTransferIsAbandonedAtOnce) {
  struct Case {
    LabClipboard::Fault fault;
    const char* reason;
  } cases[] = {
      {LabClipboard::Fault::badOffset, "chunk at"},
      {LabClipboard::Fault::noLastChunk, "began before file 0"},
      {LabClipboard::Fault::oversize, "abandoned"},
  };
  StartClipboard();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    std::vector<LabClipboard::File> files = {{"first.bin", Pattern(300 * 1024, 'd')},
                                             {"second.txt", "second"}};
    stream_->clipboard->CopyFiles(files, c.fault);
    size_t served = stream_->clipboard->RequestsServed();
    ASSERT_TRUE(Pump([&] { return board_.OwnOffer(); }));
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(board_.ExternalPaste(1), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << "the paste waited it out";
    EXPECT_EQ(stream_->clipboard->RequestsServed(), served + 1);
    EXPECT_TRUE(Logged(c.reason));
    board_.ExternalSetText("reset");
  }
}

// A disk that fills mid-file: writes past a file-size limit fail as a full disk's do.
class FileSizeLimit {
public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    previous_ = signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, previous_);
  }

private:
  rlimit saved_{};
  sighandler_t previous_;
};

TEST_F(ChannelsLabTest, AFullDiskAbandonsTheTransferWithTheReason) {
  StartClipboard();
  stream_->clipboard->CopyFiles({{"big.bin", Pattern(300 * 1024, 'f')}});
  ASSERT_TRUE(Pump([&] { return board_.OwnOffer(); }));
  std::optional<std::string> pasted;
  {
    FileSizeLimit limit(100 * 1024);
    pasted = board_.ExternalPaste(0);
  }
  EXPECT_EQ(pasted, std::nullopt);
  EXPECT_TRUE(Logged("could not be written")) << "no reason given";
  EXPECT_FALSE(Logged("ready to paste"));
}

TEST_F(ChannelsLabTest, ASecondOfferEndsAPasteThatWaitsForTheFirst) {
  StartClipboard();
  stream_->clipboard->CopyFiles({{"stalled.bin", Pattern(1000, 'e')}}, LabClipboard::Fault::stall);
  ASSERT_TRUE(Pump([&] { return board_.OwnOffer(); }));
  bool offeredAgain = false;
  pumpHook_ = [&] {
    if (!offeredAgain && stream_->clipboard->RequestsServed() == 1) {
      offeredAgain = true;
      stream_->clipboard->CopyFiles({{"next.txt", "next"}});
    }
  };
  auto started = std::chrono::steady_clock::now();
  int64_t before = board_.ChangeCount();
  EXPECT_EQ(board_.ExternalPaste(0), std::nullopt);
  EXPECT_TRUE(offeredAgain);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << "the paste waited it out";
  pumpHook_ = nullptr;
  ASSERT_TRUE(Pump([&] { return board_.OwnOffer() && board_.ChangeCount() != before; }));
  auto path = board_.ExternalPaste(0);
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(ReadAll(*path), "next");
}

// The direct path is cut in the middle of a 10 MiB transfer and the session carries on over its
// standby relay. What the old connection still held is lost, so each side asks for the files
// again, and the paste (or the machine's fetch) completes rather than waiting out its two minutes.
class ChannelsFailoverLabTest : public ChannelsLabTest {
protected:
  void Configure(Lab::LabWorldOptions& options) override {
    options.impaired = true;
    options.directProfile.rateMbps = 16; // the file takes seconds: the cut lands in the middle
  }
  // Pastes the machine's big file, cutting the direct path once a megabyte of it is here.
  void PasteAcrossTheCut() {
    ASSERT_EQ(*session_->establishedPath, "direct");
    StartClipboard();
    stream_->clipboard->CopyFiles({{"big.bin", big_}});
    ASSERT_TRUE(Pump([&] { return board_.OwnOffer(); }));
    bool cut = false;
    pumpHook_ = [&] {
      struct stat st {};
      const std::string part = clipboard_->ReceiveDirForTesting() + "/big.bin";
      if (!cut && ::stat(part.c_str(), &st) == 0 && st.st_size >= (1 << 20)) {
        cut = true;
        world_->DirectLink(0)->Cut();
      }
    };
    auto path = board_.ExternalPaste(0);
    ASSERT_TRUE(cut) << LogText();
    ASSERT_TRUE(path.has_value()) << LogText();
    EXPECT_TRUE(ReadAll(*path) == big_);
    EXPECT_TRUE(session_->client->ConnectionsReplaced() >= 1);
    // Each move to another connection while the file was on its way (one, or more on a loaded
    // machine) asks for it again; the machine serves an ask at most once (one sent on a
    // connection that was cut in its turn may never reach it).
    const size_t asked = Count("[Clipboard] fetch seq=1 asked for again");
    EXPECT_GE(asked, 1u) << LogText();
    EXPECT_GE(stream_->clipboard->RequestsServed(), 2u) << LogText();
    EXPECT_LE(stream_->clipboard->RequestsServed(), 1 + asked) << LogText();
  }
  const std::string big_ = Pattern(10 << 20, 'f');
};

TEST_F(ChannelsFailoverLabTest, APasteTheFailoverCutAsksForTheFilesAgain) {
  PasteAcrossTheCut();
}

// Without a relay there is no standby: the cut session is renewed through the rendezvous under a
// new session id, and the machine carries its side of the session on (no new hello comes).
class ChannelsRenewalLabTest : public ChannelsFailoverLabTest {
protected:
  void Configure(Lab::LabWorldOptions& options) override {
    ChannelsFailoverLabTest::Configure(options);
    options.noRelay = true;
  }
};

TEST_F(ChannelsRenewalLabTest, APasteTheRenewalCutAsksForTheFilesAgain) {
  PasteAcrossTheCut();
  EXPECT_GE(world_->HostsStarted(), 2u) << "not renewed";
  EXPECT_TRUE(stream_->record->LinesOf("violation").empty());
}

TEST_F(ChannelsFailoverLabTest, FilesTheFailoverCutOnTheirWayToTheMachineAreFetchedAgain) {
  ASSERT_EQ(*session_->establishedPath, "direct");
  StartClipboard();
  const std::string path = root_ + "/big.bin";
  std::ofstream(path, std::ios::binary) << big_;
  board_.ExternalSetFiles({path});
  ASSERT_TRUE(Pump([&] { return Logged("REQUEST seq=1 — streaming"); })) << LogText();
  // Part-way through the transfer: once a megabyte of the ten has reached the machine.
  ASSERT_TRUE(
      session_->PumpUntil([&] { return stream_->clipboard->IncomingBytes() >= (1u << 20); }, 30s))
      << LogText();
  ASSERT_FALSE(stream_->clipboard->FilesComplete()) << "the file was whole before the cut";
  world_->DirectLink(0)->Cut();
  ASSERT_TRUE(session_->PumpUntil([&] { return stream_->clipboard->FilesComplete(); }, 60s))
      << LogText();
  auto got = *stream_->clipboard->ReceivedFiles();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].bytes == big_);
  EXPECT_TRUE(stream_->clipboard->Problems().empty());
  EXPECT_TRUE(session_->client->ConnectionsReplaced() >= 1);
}

TEST_F(ChannelsLabTest, TextAndImagesGoBothWays) {
  StartClipboard();
  const std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 1, 2, 3};
  board_.ExternalSetPng(png);
  ASSERT_TRUE(Pump([&] { return stream_->clipboard->Png() == png; }));
  stream_->clipboard->CopyPng({0x89, 'P', 'N', 'G', 9});
  ASSERT_TRUE(Pump([&] { return board_.Png() == std::vector<uint8_t>{0x89, 'P', 'N', 'G', 9}; }));
  board_.ExternalSetText("from the desk");
  ASSERT_TRUE(Pump([&] { return stream_->clipboard->Text() == "from the desk"; }));
  const size_t texts = stream_->clipboard->TextsReceived();
  stream_->clipboard->CopyText("from the machine");
  ASSERT_TRUE(Pump([&] { return board_.Text() == "from the machine"; }));
  // What the machine copied is not sent back. Two looks of the poll after the write (the first
  // may have begun before it) have seen the change it made; a copy of our own after them goes
  // out behind anything those sent, on the same channel, so once the machine has it, an echo
  // would have arrived before.
  const int64_t looks = board_.CountLooks();
  ASSERT_TRUE(Pump([&] { return board_.CountLooks() >= looks + 2; }));
  board_.ExternalSetText("after the machine's copy");
  ASSERT_TRUE(Pump([&] { return stream_->clipboard->Text() == "after the machine's copy"; }));
  EXPECT_EQ(stream_->clipboard->TextsReceived(), texts + 1)
      << "the machine's own copy came back to it";
}

TEST_F(ChannelsLabTest, TheMachineHearsTheMicrophoneTone) {
  auto input = std::make_shared<Platform::FakeAudioInput::Shared>();
  Platform::ThreadSerialQueue queue("quorvane.mic.capture");
  AlwaysAuthorised permission;
  MicCaptureEnvironment env{
      .makeInput = [input] { return std::make_unique<Platform::FakeAudioInput>(input); },
      .main = &session_->main,
      .captureQueue = &queue,
      .permission = &permission,
      .showAlertIfEnabled = [](const PermissionAlertText&) {},
      .log = [](std::string_view) {}};
  auto mic = MicCapture::Create(env);
  std::weak_ptr<Stream::BrokerClient> link = session_->client;
  mic->onMicData = [link](std::vector<uint8_t> packet, uint8_t channels, uint8_t frameMs) {
    std::vector<uint8_t> body;
    Stream::QuorvaneAudioHeader{0, 48000, channels, frameMs, static_cast<uint16_t>(packet.size())}
        .AppendTo(body);
    body.insert(body.end(), packet.begin(), packet.end());
    if (auto l = link.lock())
      l->Send(Stream::MakeStreamMessage(Stream::StreamMessageType::micAudio, body));
  };
  mic->RequestPermissionAndStart();
  session_->main.RunPending();
  ASSERT_TRUE(input->deliver);
  std::vector<float> tone(48000);
  for (size_t i = 0; i < tone.size(); ++i)
    tone[i] = 0.5f * static_cast<float>(std::sin(2 * M_PI * 440 * i / 48000.0));
  for (size_t i = 0; i < tone.size(); i += 960)
    input->deliver(std::vector<float>(tone.begin() + i, tone.begin() + i + 960));
  ASSERT_TRUE(Pump([&] { return stream_->mic->Packets() >= 100; }));
  mic->Stop();
  session_->main.RunPending();
  for (uint8_t ms : stream_->mic->FrameDurations())
    EXPECT_EQ(ms, 10);
  EXPECT_EQ(stream_->mic->Undecodable(), 0u);
  auto samples = stream_->mic->Samples();
  ASSERT_GT(samples.size(), 4800u);
  samples.erase(samples.begin(), samples.begin() + 4800); // the codec's start-up
  EXPECT_NEAR(Stream::Testing::ToneFrequency(samples), 440, 9);
}

TEST_F(ChannelsLabTest, TheMachineDecodesTheCameraAtItsSize) {
  Platform::ThreadSerialQueue queue("quorvane.webcam.samples");
  FakeCameraSystem cameras;
  FakeCapturePermission permission;
  auto camera = cameras.Add("pattern", "Test Pattern");
  WebcamEnvironment env{.cameras = &cameras,
                        .makeEncoder = X264EncoderFactory(),
                        .main = &session_->main,
                        .sampleQueue = &queue,
                        .clock = &Platform::SystemClock::Shared(),
                        .permission = &permission,
                        .showAlertIfEnabled = [](const PermissionAlertText&) {},
                        .log = [](std::string_view) {}};
  auto webcam = WebcamCapture::Create(env);
  std::weak_ptr<Stream::BrokerClient> link = session_->client;
  webcam->onEncodedFrame = [link](const EncodedFrame& frame) {
    std::vector<uint8_t> body;
    Stream::QuorvaneVideoHeader{frame.frameId, frame.width, frame.height,
                                frame.isKeyframe ? 1u : 0u,
                                static_cast<uint32_t>(frame.data.size())}
        .AppendTo(body);
    body.insert(body.end(), frame.data.begin(), frame.data.end());
    if (auto l = link.lock())
      l->Send(Stream::MakeStreamMessage(Stream::StreamMessageType::webcamFrame, body));
  };
  webcam->Start();
  session_->main.RunPending();
  ASSERT_TRUE(camera->deliver);
  constexpr uint8_t kBars[4] = {235, 170, 81, 16};
  CameraFrame bars{1280, 720, WebcamFormat::Pixel::yuyv, {}};
  bars.pixels.resize(1280u * 720u * 2u);
  for (size_t i = 0; i < bars.pixels.size(); i += 2) {
    bars.pixels[i] = kBars[(i / 2) % 1280 * 4 / 1280];
    bars.pixels[i + 1] = 128;
  }
  // A camera delivers at its own pace; a frame the encoder has not reached when the next comes
  // gives way to it, so each frame is handed over once the machine decoded the one before.
  for (size_t i = 0; i < 65; ++i) {
    camera->deliver(bars);
    ASSERT_TRUE(Pump([&] { return stream_->webcam->Get().decoded >= i + 1; })) << "frame " << i;
  }
  webcam->Stop();
  session_->main.RunPending();
  auto summary = stream_->webcam->Get();
  EXPECT_EQ(summary.width, 1280);
  EXPECT_EQ(summary.height, 720);
  EXPECT_EQ(summary.keyFrames, 2u);
  EXPECT_EQ(summary.parameterSetsMisplaced, 0u);
  EXPECT_EQ(summary.sizeMismatches, 0u);
  ASSERT_EQ(summary.lastLumaRow.size(), 160u);
  for (int bar = 0; bar < 4; ++bar)
    EXPECT_NEAR(summary.lastLumaRow[bar * 40 + 20], kBars[bar], 6) << "bar " << bar;
}

} // namespace
} // namespace Quorvane::Channels
