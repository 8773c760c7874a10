#pragma once

// The simulated machine's stream mode: it speaks the stream protocol on a session as strictly as
// a real machine. It waits for the client's hello (the first message, protocol version 7), sends
// its handshake and monitor layout, then video per monitor from the lab's fixture streams (as
// video messages, or as datagram fragments when both sides agreed), Opus audio of a tone (of the
// options' frequency), stats
// each second, a pong per ping (command 8), a key frame on command 4 and a patch frame on
// command 32. The control session keeps clipboards in step (LabClipboard) and decodes the
// client's microphone and webcam (LabMediaSinks). A head session (an extra monitor's own session)
// carries that monitor's video only. Everything the client sends is recorded as JSON lines, and a
// control session's end (its connection closed, by either side) as {"kind":"closed"}. Faults are
// scripted while it runs. A machine that takes USB hands the client's USB packets to its guest
// (LabUsbGuest), which records its own findings instead of one line per packet.
//
// Threads: a StreamMachine is serviced by its host's I/O thread only. StreamRecord and
// StreamScript are shared by every session of a lab machine and take their own locks.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lab/fixtures/FixtureStreams.h"
#include "lab/host/LabHost.h"
#include "lab/input/InputLedger.h"
#include "lab/stream/ClientDisplays.h"
#include "lab/stream/FrameDamage.h"
#include "lab/stream/HostileTraffic.h"
#include "lab/stream/LabClipboard.h"
#include "lab/stream/LabMediaSinks.h"
#include "lab/usbguest/LabUsbGuest.h"
#include "platform/core/Mutex.h"

struct OpusEncoder;

namespace Quorvane::Lab {

// Reads (or makes with ffmpeg) a stream once per process, so that a machine does not stall on it
// when a session starts. False when it has no frames.
bool PreloadStream(const std::string& name);
struct LoadedStream {
  std::vector<AccessUnit> units;
  bool hevc = false;
  bool chroma444 = false;
  bool tenBit = false;
  uint16_t width = 0;
  uint16_t height = 0;
};
std::shared_ptr<const LoadedStream> LoadStream(const std::string& name);

// The moving test picture ffmpeg makes, at a size and rate of the run's choosing: "1080p60" (what
// a person's machine streams) or "WIDTHxHEIGHTpRATE", e.g. "640x360p30", for runs that look at
// neither and need not pay for decoding 1080p60 under the sanitizers. Sizes are even (4:2:0).
struct TestPictureSpec {
  int width = 0;
  int height = 0;
  int fps = 0;
};
constexpr TestPictureSpec kTestPictureMin{64, 36, 1}, kTestPictureMax{3840, 2160, 60};
std::string TestPictureName(int width, int height, int fps);
// The shape a name stands for; none when it names no test picture (or one out of bounds).
std::optional<TestPictureSpec> TestPictureShape(const std::string& name);

// "1080p60-stamped": each picture carries its index in the stream as a block code in its top
// rows (kStampBits blocks of kStampBlockWidth x kStampBlockHeight, white for a 1 bit, least
// significant on the left), so a reader of the screen can name the frame it shows.
constexpr int kStampBits = 8, kStampBlockWidth = 64, kStampBlockHeight = 32;
// The ffmpeg arguments that make it (240 frames, 60 fps, H.264 without B-frames).
std::vector<std::string> StampedStreamArgs();

// When each access unit of a stream was last sent, by its index in the stream (monitor 0).
class StreamSendTimes {
public:
  using TimePoint = std::chrono::steady_clock::time_point;
  void Note(size_t unit, TimePoint at);
  std::optional<TimePoint> Get(size_t unit) const;
  // Every unit's last send.
  std::map<size_t, TimePoint> Snapshot() const;

private:
  mutable Platform::Mutex mutex_;
  std::map<size_t, TimePoint> sent_ QV_GUARDED_BY(mutex_);
};

struct StreamMonitorSpec {
  // A committed fixture, a test picture (TestPictureName) or "1080p60-stamped".
  std::string fixture = "h264-420-8.h264";
  int16_t left = 0;
  int16_t top = 0;
  uint16_t refreshHz = 60;
};

struct StreamMachineOptions {
  uint16_t capabilities = 0x2000;  // the machine's handshake word (0x0400: datagram video)
  uint16_t capabilities2 = 0x0001; // 0x0001: frame repair
  uint8_t codec = 0;
  std::vector<StreamMonitorSpec> monitors{StreamMonitorSpec{}}; // 1 to 4
  bool shortLayoutEntries = false; // 10-byte layout entries (no refresh rate)
  double fps = 30;
  bool audio = true;
  int toneHz = 440;  // frequency of the Opus tone
  uint8_t epoch = 0; // encoder epoch of the video (0: none)
  size_t datagramPayload = 1100;
  HostileKind hostile = HostileKind::none; // how the control session misbehaves, if at all
  uint64_t hostileSeed = 1;
  // The machine takes USB devices (its handshake sets 0x0002 in capabilities2): the control
  // session's guest uses each device the client hands over (LabUsbGuest).
  bool usb = false;
  LabUsbGuestOptions usbGuest;
};

// What the client sent, one JSON object per message, in order; shared by every session.
class StreamRecord {
public:
  explicit StreamRecord(std::string file = "");
  void Add(const std::string& jsonLine);
  std::vector<std::string> Lines() const;
  // Lines whose "kind" field equals kind.
  std::vector<std::string> LinesOf(const std::string& kind) const;

private:
  mutable Platform::Mutex mutex_;
  std::vector<std::string> lines_ QV_GUARDED_BY(mutex_);
  std::ofstream file_ QV_GUARDED_BY(mutex_);
};

// Faults a test or a person asks for while the machine streams.
class StreamScript {
public:
  // The next frame of the monitor is not sent (its id is used up).
  void SkipFrame(uint8_t monitor);
  // Frame ids of the monitor continue from `nextId` (a restart or a step back).
  void JumpFrameIds(uint8_t monitor, uint32_t nextId);
  // The video of every monitor moves to this encoder epoch; keyFrame: starting with a key frame.
  void ChangeEpoch(uint8_t epoch, bool keyFrame);
  // The machine stops reading what the client sends (its receive window fills).
  void StopReading(bool stop) { stopReading_ = stop; }
  bool Reading() const { return !stopReading_; }
  // The machine drops every session (until ResumeSessions: later sessions are kept).
  void DropSessions() { drop_ = true; }
  void ResumeSessions() { drop_ = false; }
  bool DropRequested() const { return drop_; }
  // How a ping (command 8) is answered: a pong message, a command response 0x8000 with
  // Param1 8, or not at all.
  enum class PingAnswer : uint8_t { pong, response, none };
  void SetPingAnswer(PingAnswer answer) { pingAnswer_ = answer; }
  PingAnswer GetPingAnswer() const { return pingAnswer_; }
  // Stats messages carry this 52-byte body instead of the machine's own figures; empty: its own.
  void SetStatsBody(std::vector<uint8_t> body);
  std::vector<uint8_t> StatsBody();
  // Video stops while audio, stats and answers still flow.
  void StopVideo(bool stop) { stopVideo_ = stop; }
  bool VideoStopped() const { return stopVideo_; }
  // Some of the machine's own pictures go out damaged (as with `--hostile damaged`).
  void DamageVideo(bool damage) { damageVideo_ = damage; }
  bool VideoDamaged() const { return damageVideo_; }
  // The pictures damaged so far, by every session.
  void NoteDamagedFrame() { ++damagedFrames_; }
  uint64_t DamagedFrames() const { return damagedFrames_; }
  // The machine sends nothing at all (it still reads).
  void FallSilent(bool silent) { silent_ = silent; }
  bool Silent() const { return silent_; }
  // Any host command, sent once by the control session.
  void SendCommand(uint16_t command, uint16_t p1, uint16_t p2, uint16_t p3);
  std::vector<std::array<uint16_t, 4>> TakeCommands();
  // A peer-name message (another device's name), sent once by the control session.
  void SendPeerName(const std::string& name);
  std::vector<std::string> TakePeerNames();
  // The tone gives way to silence while muted. Once unmuted, the send time of the first tone
  // packet is kept for TakeToneSent (a listener times the sound's way to the speaker by it).
  void MuteTone(bool mute);
  bool ToneMuted() const { return toneMuted_; }
  void NoteToneSent(std::chrono::steady_clock::time_point at); // after an unmute: the first only
  std::optional<std::chrono::steady_clock::time_point> TakeToneSent();

  struct Pending {
    std::map<uint8_t, int> skips;
    std::map<uint8_t, uint32_t> jumps;
    std::optional<std::pair<uint8_t, bool>> epoch;
  };
  Pending Take();

private:
  Platform::Mutex mutex_;
  Pending pending_ QV_GUARDED_BY(mutex_);
  std::atomic<bool> stopReading_{false};
  std::atomic<bool> drop_{false};
  std::atomic<PingAnswer> pingAnswer_{PingAnswer::pong};
  std::atomic<bool> stopVideo_{false};
  std::atomic<bool> damageVideo_{false};
  std::atomic<uint64_t> damagedFrames_{0};
  std::atomic<bool> silent_{false};
  std::atomic<bool> toneMuted_{false};
  bool toneArmed_ QV_GUARDED_BY(mutex_) = false;
  std::optional<std::chrono::steady_clock::time_point> toneSent_ QV_GUARDED_BY(mutex_);
  std::vector<uint8_t> statsBody_ QV_GUARDED_BY(mutex_);
  std::vector<std::array<uint16_t, 4>> commands_ QV_GUARDED_BY(mutex_);
  std::vector<std::string> peerNames_ QV_GUARDED_BY(mutex_);
};

// Heads attached per monitor, so the control session leaves their video to them.
class StreamHeads {
public:
  void Set(uint8_t monitor, bool attached);
  bool Attached(uint8_t monitor) const;
  size_t Count() const;

private:
  mutable Platform::Mutex mutex_;
  std::multiset<uint8_t> heads_ QV_GUARDED_BY(mutex_);
};

struct StreamMachineShared {
  StreamMachineOptions options;
  std::shared_ptr<StreamRecord> record = std::make_shared<StreamRecord>();
  // Fed every input message of the control session; at the session's end the recorder adds an
  // "inputSessionEnd" line with what was still held and the ledger starts afresh.
  std::shared_ptr<InputLedger> ledger = std::make_shared<InputLedger>();
  std::shared_ptr<StreamScript> script = std::make_shared<StreamScript>();
  std::shared_ptr<StreamHeads> heads = std::make_shared<StreamHeads>();
  std::shared_ptr<StreamSendTimes> sendTimes = std::make_shared<StreamSendTimes>();
  std::shared_ptr<ClientDisplays> displays = std::make_shared<ClientDisplays>();
  // The machine's clipboard and its ends of the client's microphone and webcam.
  std::shared_ptr<LabClipboard> clipboard = std::make_shared<LabClipboard>();
  std::shared_ptr<LabMicSink> mic = std::make_shared<LabMicSink>();
  std::shared_ptr<LabWebcamSink> webcam = std::make_shared<LabWebcamSink>();
};

class StreamMachine final : public LabPeerService {
public:
  // head: the monitor this session carries as a head session, none for the control session.
  StreamMachine(std::shared_ptr<StreamMachineShared> shared, std::optional<uint8_t> head);
  ~StreamMachine() override;

  void Feed(const uint8_t* data, size_t length) override;
  void Rebind() override;
  void Renewed() override;
  void Service(Transport::QuicConnection& conn, uint64_t nowMs) override;
  uint64_t NextWakeMs(uint64_t nowMs) const override;
  void SetWake(std::function<void()> wake) override { wake_->Set(std::move(wake)); }
  bool Ended() const override { return closed_; }

private:
  struct MonitorStream;
  // Runs the turn of the host that serves the session now: the session moves to another host
  // when it is renewed, while the USB guest's threads may be calling.
  class WakeSlot {
  public:
    void Set(std::function<void()> wake) {
      Platform::MutexLock lock(mutex_);
      wake_ = std::move(wake);
    }
    void operator()() {
      Platform::MutexLock lock(mutex_);
      if (wake_)
        wake_();
    }

  private:
    Platform::Mutex mutex_;
    std::function<void()> wake_ QV_GUARDED_BY(mutex_);
  };
  void HandleMessage(Transport::QuicConnection& conn, uint8_t type,
                     const std::vector<uint8_t>& body, uint64_t nowMs);
  void Record(uint8_t type, const std::vector<uint8_t>& body, uint64_t nowMs);
  void Start(Transport::QuicConnection& conn, const std::vector<uint8_t>& hello);
  // The machine's handshake and monitor layout, the answer to every hello.
  void Greet(Transport::QuicConnection& conn, const std::vector<uint8_t>& hello);
  double PaceFps() const;
  void SendVideo(Transport::QuicConnection& conn, uint64_t nowMs);
  void SendFrame(Transport::QuicConnection& conn, MonitorStream& stream);
  void SendAudio(Transport::QuicConnection& conn, uint64_t nowMs);
  void SendStats(Transport::QuicConnection& conn, uint64_t nowMs);
  void Send(Transport::QuicConnection& conn, uint8_t type, const std::vector<uint8_t>& body);
  void ApplyScript();
  void Violation(Transport::QuicConnection& conn, const std::string& what, uint64_t nowMs);

  std::shared_ptr<StreamMachineShared> shared_;
  const std::optional<uint8_t> head_;
  std::vector<uint8_t> inbox_;
  bool helloSeen_ = false;
  bool renewed_ = false; // carried into a renewed session, whose hello has not come yet
  bool closed_ = false;
  bool datagramVideo_ = false;
  uint64_t startMs_ = 0;
  double paceFps_ = 0;      // the rate the frames are paced at (0: none yet)
  uint64_t paceFromMs_ = 0; // when it was set
  uint64_t lastStatsMs_ = 0;
  uint64_t audioPackets_ = 0;
  uint64_t framesSent_ = 0;
  uint64_t bytesSent_ = 0;
  uint64_t bytesAtLastStats_ = 0; // bytesSent_ at the last statistics report
  std::vector<std::unique_ptr<MonitorStream>> streams_;
  OpusEncoder* opus_ = nullptr;
  std::unique_ptr<HostileTraffic> hostile_; // the control session's, when the machine is hostile
  FrameDamage damage_;
  std::shared_ptr<WakeSlot> wake_ = std::make_shared<WakeSlot>(); // the host's next turn, at once
  std::unique_ptr<LabUsbGuest> usbGuest_; // the control session's, when the machine takes USB
  bool hostileStoppedReading_ = false;
  double tonePhase_ = 0;
  // The streaming mode and quality the client asked for (SET_STREAMING_MODE, SET_QUALITY).
  uint8_t mode_ = 0;
  uint16_t quality_ = 80;
};

} // namespace Quorvane::Lab
