/*
 * Plays the host's end of a streaming session from prepared H.264 or HEVC clips and answers the
 * client as a real machine would. Service drives one turn: it parses buffered bytes into messages,
 * hands each to HandleMessage, then applies the script and sends video, audio and statistics. A
 * control session sends nothing until the client's hello has been accepted, while a head session,
 * which carries one monitor's video, starts by itself. Sessions share the record, script, heads,
 * clipboard and displays through StreamMachineShared. The script, record, heads and send times
 * lock a mutex per call, so tests can steer and observe a running session.
 */
#include "lab/stream/StreamMachine.h"

#include <opus/opus.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <utility>

#include "lab/fixtures/FixtureStreams.h"
#include "transport/base/ErrorCode.h"
#include "transport/quic/QuicConnection.h"
#include "wire/ByteOrder.h"
#include "wire/StreamMessages.h"

namespace Quorvane::Lab {

using namespace Quorvane::Stream;

namespace {

// Microseconds as the statistics record's 16-bit milliseconds: rounded up, so that a measured
// round trip is never 0 ("none"), and held at the field's largest value.
uint16_t RecordMs(uint64_t us) {
  // Zero stays zero, so "none measured" survives the rounding. 1 and 1000 both give 1, 1001 gives
  // 2, and anything above 65,535,000 is held at 65535.
  if (us == 0)
    return 0;
  return static_cast<uint16_t>(std::min<uint64_t>((us + 999) / 1000, UINT16_MAX));
}

constexpr size_t kSendBacklogLimit = 8u << 20; // the machine holds frames back beyond this
constexpr uint64_t kAudioPacketMs = 20;
constexpr int kOpusRate = 48000;

} // namespace

// Each stream is read (or made by ffmpeg) once per process.
std::shared_ptr<const LoadedStream> LoadStream(const std::string& name) {
  // The lock is held while the clip is made, so a second caller asking for the same name waits for
  // the result instead of starting ffmpeg again.
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<const LoadedStream>> cache;
  std::lock_guard<std::mutex> lock(mutex);
  if (auto it = cache.find(name); it != cache.end())
    return it->second;
  auto loaded = std::make_shared<LoadedStream>();
  if (name == "1080p60-stamped") {
    // When no bytes come back the units stay empty but the size is still set. Callers detect
    // failure by the empty units, not by a null pointer.
    if (auto bytes = MadeStream(StampedStreamArgs(), ".h264"))
      loaded->units = SplitAccessUnits(*bytes, false);
    loaded->width = 1920;
    loaded->height = 1080;
  } else if (auto shape = TestPictureShape(name)) {
    const std::string size = std::to_string(shape->width) + "x" + std::to_string(shape->height);
    const std::string rate = std::to_string(shape->fps);
    // Three seconds, a key frame each second: for 1080p60 the very arguments (and so the cached
    // file) it has always had.
    auto bytes =
        MadeStream({"-f", "lavfi", "-i", "testsrc2=size=" + size + ":rate=" + rate, "-frames:v",
                    std::to_string(3 * shape->fps), "-c:v", "libx264", "-preset", "ultrafast",
                    "-tune", "zerolatency", "-g", rate, "-bf", "0", "-pix_fmt", "yuv420p"},
                   ".h264");
    if (bytes)
      loaded->units = SplitAccessUnits(*bytes, false);
    loaded->width = static_cast<uint16_t>(shape->width);
    loaded->height = static_cast<uint16_t>(shape->height);
  } else {
    // A name that matches no fixture falls through with empty units and zero sizes, and that
    // result is handed back like any other.
    for (const auto& f : FixtureStreams()) {
      if (name != f.file)
        continue;
      loaded->units = SplitAccessUnits(ReadFixtureFile(f.file), f.hevc);
      loaded->hevc = f.hevc;
      loaded->chroma444 = f.chromaFormat == 3;
      loaded->tenBit = f.bitDepth == 10;
      loaded->width = static_cast<uint16_t>(f.width);
      loaded->height = static_cast<uint16_t>(f.height);
    }
  }
  // Failures are cached too: a clip that could not be made stays empty for the life of the process
  // and is not tried again.
  cache[name] = loaded;
  return loaded;
}

// The inverse of TestPictureShape. 1920, 1080, 60 gives the short name "1080p60"; 1280, 720, 30
// gives "1280x720p30". The two must change together, because the parser compares its input with
// this spelling.
std::string TestPictureName(int width, int height, int fps) {
  if (width == 1920 && height == 1080 && fps == 60)
    return "1080p60";
  return std::to_string(width) + "x" + std::to_string(height) + "p" + std::to_string(fps);
}

std::optional<TestPictureSpec> TestPictureShape(const std::string& name) {
  if (name == "1080p60")
    return TestPictureSpec{1920, 1080, 60};
  unsigned width = 0, height = 0, fps = 0;
  char tail = 0;
  // The trailing %c makes sscanf return 4 when text follows the rate, so only an exact 3 passes.
  // The upper limits keep the casts to int in range. Comparing with the rebuilt name refuses other
  // spellings of a shape, such as "0640x480p30" or "1920x1080p60", so that one picture never has
  // two cache entries.
  if (std::sscanf(name.c_str(), "%ux%up%u%c", &width, &height, &fps, &tail) != 3 || width > 99999 ||
      height > 99999 || fps > 999 || name != TestPictureName(int(width), int(height), int(fps)))
    return std::nullopt;
  const TestPictureSpec shape{int(width), int(height), int(fps)};
  // Width and height must be even because the clip is encoded as yuv420p, which stores colour at
  // half the resolution in both directions.
  if (shape.width < kTestPictureMin.width || shape.width > kTestPictureMax.width ||
      shape.width % 2 || shape.height < kTestPictureMin.height ||
      shape.height > kTestPictureMax.height || shape.height % 2 ||
      shape.fps < kTestPictureMin.fps || shape.fps > kTestPictureMax.fps)
    return std::nullopt;
  return shape;
}

// Draws the frame number into the picture as a row of blocks, lowest bit at the left, so a decoded
// picture tells which frame it is. Frame 5 has bits 0 and 2 set, so the first and third blocks are
// white and the others stay black.
std::vector<std::string> StampedStreamArgs() {
  // The black strip comes first in the filter chain: later boxes paint over it, and a bit that is
  // 0 must show black rather than the moving test picture.
  std::string filters = "drawbox=x=0:y=0:w=" + std::to_string(kStampBits * kStampBlockWidth) +
                        ":h=" + std::to_string(kStampBlockHeight) + ":color=black:t=fill";
  // The commas inside the expression are escaped, since ffmpeg would otherwise read them as
  // separators between filters.
  for (int bit = 0; bit < kStampBits; ++bit)
    filters += ",drawbox=x=" + std::to_string(bit * kStampBlockWidth) +
               ":y=0:w=" + std::to_string(kStampBlockWidth) +
               ":h=" + std::to_string(kStampBlockHeight) +
               ":color=white:t=fill:enable='gt(bitand(n\\," + std::to_string(1 << bit) + ")\\,0)'";
  // 240 frames at 60 per second make four seconds with a key frame at least every 60 frames.
  // Without B-frames the coded order is the display order, so an access unit's index matches the
  // number stamped in its picture.
  return {"-f",    "lavfi",       "-i",        "testsrc2=size=1920x1080:rate=60",
          "-vf",   filters,       "-frames:v", "240",
          "-c:v",  "libx264",     "-preset",   "ultrafast",
          "-tune", "zerolatency", "-g",        "60",
          "-bf",   "0",           "-pix_fmt",  "yuv420p"};
}

// Keyed by the access unit's index in the clip, not by frame id. The clip is played in a loop, so
// each round overwrites the times of the round before.
void StreamSendTimes::Note(size_t unit, TimePoint at) {
  Platform::MutexLock lock(mutex_);
  sent_[unit] = at;
}

std::optional<StreamSendTimes::TimePoint> StreamSendTimes::Get(size_t unit) const {
  Platform::MutexLock lock(mutex_);
  auto it = sent_.find(unit);
  if (it == sent_.end())
    return std::nullopt;
  return it->second;
}

std::map<size_t, StreamSendTimes::TimePoint> StreamSendTimes::Snapshot() const {
  Platform::MutexLock lock(mutex_);
  return sent_;
}

// Loads the clip into the process-wide cache ahead of time, so a session that greets a client
// later does not wait for ffmpeg. False means that no access units could be had.
bool PreloadStream(const std::string& name) {
  return !LoadStream(name)->units.empty();
}

namespace {

// Input records that carry the pointer's place: move, button, wheel, further button and pen.
bool PointerRecord(uint8_t type) {
  return type == 1 || type == 2 || type == 3 || type == 5 || type == 6;
}

// The limit counts bytes, not characters: a limit of 8 gives at most 16 digits. A shorter body is
// written whole.
std::string Hex(const std::vector<uint8_t>& bytes, size_t limit) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < bytes.size() && i < limit; ++i) {
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 15]);
  }
  return out;
}
} // namespace

// ---- Shared pieces ----

StreamRecord::StreamRecord(std::string file) {
  // Without a file name the record lives in memory only. An existing file is appended to, so
  // several records can follow one another in it.
  if (!file.empty())
    file_.open(file, std::ios::out | std::ios::app);
}

// The list and the file are written under one lock, so both hold the lines in the same order. The
// flush lets another process read a line as soon as it has been added.
void StreamRecord::Add(const std::string& jsonLine) {
  Platform::MutexLock lock(mutex_);
  lines_.push_back(jsonLine);
  if (file_.is_open()) {
    file_ << jsonLine << '\n';
    file_.flush();
  }
}

std::vector<std::string> StreamRecord::Lines() const {
  Platform::MutexLock lock(mutex_);
  return lines_;
}

std::vector<std::string> StreamRecord::LinesOf(const std::string& kind) const {
  std::vector<std::string> out;
  // Lines() returns a copy, so the parsing runs without the lock and does not hold up a session
  // that is adding lines.
  for (const auto& line : Lines()) {
    // Parsing is told not to throw: a line that is not JSON becomes a discarded value, fails
    // is_object and is passed over.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object() && j.value("kind", "") == kind)
      out.push_back(line);
  }
  return out;
}

// Calls made before the next Take add up, so three calls skip three frames. A jump or an epoch
// change replaces the one still waiting.
void StreamScript::SkipFrame(uint8_t monitor) {
  Platform::MutexLock lock(mutex_);
  ++pending_.skips[monitor];
}
void StreamScript::JumpFrameIds(uint8_t monitor, uint32_t nextId) {
  Platform::MutexLock lock(mutex_);
  pending_.jumps[monitor] = nextId;
}
// With keyFrame false the new epoch is made to open with a frame that is not a key frame;
// ApplyScript turns the flag into forceKey or avoidKey.
void StreamScript::ChangeEpoch(uint8_t epoch, bool keyFrame) {
  Platform::MutexLock lock(mutex_);
  pending_.epoch = std::make_pair(epoch, keyFrame);
}
// A body set here stays in force and goes out in each later statistics report. Setting an empty
// one brings the machine's own figures back.
void StreamScript::SetStatsBody(std::vector<uint8_t> body) {
  Platform::MutexLock lock(mutex_);
  statsBody_ = std::move(body);
}
std::vector<uint8_t> StreamScript::StatsBody() {
  Platform::MutexLock lock(mutex_);
  return statsBody_;
}
void StreamScript::SendCommand(uint16_t command, uint16_t p1, uint16_t p2, uint16_t p3) {
  Platform::MutexLock lock(mutex_);
  commands_.push_back({command, p1, p2, p3});
}
// Empties the queue in the same locked step that reads it, so each command is sent once and one
// queued meanwhile waits for the next turn.
std::vector<std::array<uint16_t, 4>> StreamScript::TakeCommands() {
  Platform::MutexLock lock(mutex_);
  return std::exchange(commands_, {});
}
void StreamScript::SendPeerName(const std::string& name) {
  Platform::MutexLock lock(mutex_);
  peerNames_.push_back(name);
}
std::vector<std::string> StreamScript::TakePeerNames() {
  Platform::MutexLock lock(mutex_);
  return std::exchange(peerNames_, {});
}
// Unmuting arms a single measurement, the time at which the first audible packet goes out. Any
// earlier time still unread is dropped, so a reader cannot mistake it for the new one.
void StreamScript::MuteTone(bool mute) {
  Platform::MutexLock lock(mutex_);
  toneMuted_ = mute;
  toneArmed_ = !mute;
  toneSent_.reset();
}
// SendAudio calls this for each audible packet. Only the first after an unmute finds the flag
// armed; the rest leave the stored time alone.
void StreamScript::NoteToneSent(std::chrono::steady_clock::time_point at) {
  Platform::MutexLock lock(mutex_);
  if (toneArmed_)
    toneSent_ = at;
  toneArmed_ = false;
}
std::optional<std::chrono::steady_clock::time_point> StreamScript::TakeToneSent() {
  Platform::MutexLock lock(mutex_);
  return std::exchange(toneSent_, std::nullopt);
}
StreamScript::Pending StreamScript::Take() {
  Platform::MutexLock lock(mutex_);
  Pending out = std::move(pending_);
  // The reset is needed after the move: a moved-from optional still holds a value, so the same
  // epoch change would be applied again on the next turn.
  pending_ = {};
  return out;
}

// Detaching erases through an iterator, which takes out a single entry, and does nothing when the
// monitor is not there.
void StreamHeads::Set(uint8_t monitor, bool attached) {
  Platform::MutexLock lock(mutex_);
  if (attached)
    heads_.insert(monitor);
  else if (auto it = heads_.find(monitor); it != heads_.end())
    heads_.erase(it);
}
bool StreamHeads::Attached(uint8_t monitor) const {
  Platform::MutexLock lock(mutex_);
  return heads_.count(monitor) != 0;
}
size_t StreamHeads::Count() const {
  Platform::MutexLock lock(mutex_);
  return heads_.size();
}

// ---- One session ----

struct StreamMachine::MonitorStream {
  uint8_t monitor = 0;
  std::shared_ptr<const LoadedStream> source;
  size_t next = 0;       // next access unit
  uint32_t nextId = 1;   // next frame id
  uint64_t frames = 0;   // frames due so far
  uint64_t paceBase = 0; // frames when the pace last changed
  bool forceKey = true;  // the first frame is a key frame
  // The next frame repeats the clip's first access unit, marked as a patch instead of a key frame.
  // A pending forceKey wins over it.
  bool patchNext = false;
  bool avoidKey = false; // the next frame is one that is not a key frame
  // After a scripted hole, until the client asks for a repair or a key frame: the clip's own
  // key frames would otherwise heal the hole whenever the client's request is slow to come.
  bool holdKeys = false;
  // Frame ids still to be used up without sending a picture.
  int skips = 0;
  uint8_t epoch = 0;
};

// Without a head this is the control session, which handles input, clipboard, audio, statistics
// and the monitors that have no head. With one it carries that monitor's video alone.
StreamMachine::StreamMachine(std::shared_ptr<StreamMachineShared> shared,
                             std::optional<uint8_t> head)
    : shared_(std::move(shared)), head_(head), damage_(shared_->options.hostileSeed) {}

StreamMachine::~StreamMachine() {
  // Undoes the registration made in Service, after which the control session sends this monitor's
  // video again. A head session that never had a turn was not registered, hence the check.
  if (head_ && helloSeen_)
    shared_->heads->Set(*head_, false);
  if (!head_ && helloSeen_) {
    // The control session ends: what the client left held is a finding.
    const InputLedger::Report report = shared_->ledger->EndSession();
    shared_->record->Add(nlohmann::json{
        {"kind", "inputSessionEnd"}, {"records", report.records}, {"findings", Describe(report)}}
                             .dump());
  }
  // The host lets go of a session once its connection has closed: tests see it here.
  if (!head_ && helloSeen_)
    shared_->record->Add(nlohmann::json{{"kind", "closed"}}.dump());
  if (opus_ != nullptr)
    opus_encoder_destroy(opus_);
}

// Bytes may end in the middle of a message. They wait in the inbox until Service finds a whole
// one.
void StreamMachine::Feed(const uint8_t* data, size_t length) {
  inbox_.insert(inbox_.end(), data, data + length);
}

void StreamMachine::Rebind() {
  // Part of a message may be left over from the old connection. Joined to the new connection's
  // first bytes it would break the framing.
  inbox_.clear();
  // What was in flight on the old connection is lost: each picture starts again from a key frame,
  // and a fetch of the client's files is asked for again.
  for (auto& s : streams_)
    s->forceKey = true;
  if (!head_)
    shared_->clipboard->ConnectionReplaced();
}

void StreamMachine::Renewed() {
  Rebind();
  // Before the first hello there is nothing to resume, and the session goes on waiting for that
  // hello as it did before.
  if (!helloSeen_)
    return;
  renewed_ = true;
  shared_->record->Add(nlohmann::json{{"kind", "renewed"}}.dump());
}

uint64_t StreamMachine::NextWakeMs(uint64_t nowMs) const {
  // With no media to send, a turn every 50 ms is enough. Otherwise 5 ms keeps turns well below a
  // frame at 60 per second (16.7 ms) and an audio packet (20 ms).
  if (!helloSeen_ || renewed_ || closed_)
    return nowMs + 50;
  // The USB guest's packets need no turn of their own: the guest wakes the host when it queues.
  return nowMs + 5;
}

// More than a log: commands and layouts reach the shared displays from here, and input reaches the
// ledger. HandleMessage therefore calls it first, and has no branches of its own for layouts and
// input.
void StreamMachine::Record(uint8_t type, const std::vector<uint8_t>& body, uint64_t nowMs) {
  if (type == 19 && usbGuest_)
    return; // thousands of packets per device: the guest records what they amounted to
  nlohmann::json j;
  // startMs_ is still 0 when the first hello is recorded, so that line gets time 0 rather than the
  // raw clock value.
  j["ms"] = nowMs - (startMs_ != 0 ? startMs_ : nowMs);
  j["type"] = type;
  j["len"] = body.size();
  switch (type) {
  case 6: {
    auto h = QuorvaneHandshake::Read(body);
    j["kind"] = "hello";
    if (h.Ok()) {
      j["version"] = h->protocolVersion;
      j["caps"] = h->capabilities;
      j["caps2"] = h->capabilities2;
      j["codec"] = h->codec;
    }
    j["hex"] = Hex(body, 8);
    break;
  }
  case 3: {
    auto c = QuorvaneCommand::Read(body);
    j["kind"] = "command";
    j["hex"] = Hex(body, body.size());
    if (c.Ok()) {
      j["command"] = c->command;
      j["p1"] = c->param1;
      j["p2"] = c->param2;
      j["p3"] = c->param3;
      shared_->displays->Command(c->command, c->param1, c->param2, c->param3);
    }
    break;
  }
  case 4: {
    auto a = ReadFrameAckBody(body);
    j["kind"] = "frameAck";
    if (a.Ok()) {
      j["frameId"] = a->frameId;
      j["decodeUs"] = a->decodeUs;
    }
    break;
  }
  case 12: {
    auto l = ReadClientLayoutBody(body);
    j["kind"] = "layout";
    if (l.Ok()) {
      nlohmann::json ids = nlohmann::json::array();
      for (const auto& m : l->monitors)
        ids.push_back(m.monitorId);
      j["monitors"] = ids;
      j["layout"] = DescribeLayout(l->monitors);
      const auto problems = LayoutProblems(l->monitors);
      if (!problems.empty())
        j["problems"] = problems;
      shared_->displays->Layout(l->monitors);
    }
    break;
  }
  case 2: {
    j["kind"] = "input";
    // When it arrived, on the monotonic clock every process of this computer shares: the input
    // benchmark measures from the X event to here.
    j["receivedUs"] = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
    // Each record as [type, flags, x, y, data], so a test can compare what arrived exactly, and
    // where each pointer record lands on the desktop of the layout the client last announced:
    // [monitor, x, y] within that monitor, null for a key or a place between monitors.
    auto records = ReadInputBody(body);
    if (records.Ok()) {
      nlohmann::json list = nlohmann::json::array();
      nlohmann::json at = nlohmann::json::array();
      // Taken once per body, so all of its records are placed on the same layout even if another
      // one is announced meanwhile.
      const auto layout = shared_->displays->LastLayout();
      for (const auto& r : records.Value()) {
        list.push_back({r.type, r.flags, r.x, r.y, r.data});
        const auto point = PointerRecord(r.type) ? PlaceOnLayout(layout, r.x, r.y) : std::nullopt;
        at.push_back(point ? nlohmann::json{point->monitorId, point->x, point->y}
                           : nlohmann::json(nullptr));
      }
      j["records"] = list;
      j["at"] = at;
    } else {
      j["refused"] = true;
    }
    // The ledger gets the raw body, also when it could not be read above. Input arriving on a head
    // session is recorded but not entered there.
    if (!head_)
      shared_->ledger->OnInputBody(body);
    break;
  }
  case 13: {
    j["kind"] = "webcamFrame";
    if (auto h = QuorvaneVideoHeader::Read(body); h.Ok()) {
      j["frameId"] = h->frameId;
      j["width"] = h->width;
      j["height"] = h->height;
      j["flags"] = h->flags;
      j["dataSize"] = h->dataSize;
    }
    j["hex"] = Hex(body, 16);
    break;
  }
  case 9: {
    j["kind"] = "micAudio";
    if (auto h = QuorvaneAudioHeader::Read(body); h.Ok()) {
      j["sampleRate"] = h->sampleRate;
      j["channels"] = h->channels;
      j["frameMs"] = h->frameDurationMs;
      j["dataSize"] = h->dataSize;
    }
    break;
  }
  case 18:
    j["kind"] = "peerName";
    j["hex"] = Hex(body, body.size());
    break;
  default:
    j["kind"] = "other";
    break;
  }
  shared_->record->Add(j.dump());
}

// Setting closed_ ends the parsing loop in Service and turns later turns into no-ops.
// HandleMessage returns straight after calling this, so nothing more is done with the offending
// message.
void StreamMachine::Violation(Transport::QuicConnection& conn, const std::string& what,
                              uint64_t nowMs) {
  shared_->record->Add(nlohmann::json{{"kind", "violation"}, {"what", what}}.dump());
  conn.CloseWithCode(Transport::kCloseHostLeft, "protocol violation", nowMs);
  closed_ = true;
}

// Everything except video datagrams goes through here onto stream 0, so those messages arrive in
// the order written. The envelope is counted in bytesSent_ too, which feeds the bitrate in
// SendStats.
void StreamMachine::Send(Transport::QuicConnection& conn, uint8_t type,
                         const std::vector<uint8_t>& body) {
  auto message = MakeStreamMessage(static_cast<StreamMessageType>(type), body);
  conn.SendStream(0).Write(message.data(), message.size(), false);
  bytesSent_ += message.size();
}

// Runs once, on the first hello. A renewed session calls Greet alone and so keeps its USB guest
// and hostile traffic as they were.
void StreamMachine::Start(Transport::QuicConnection& conn, const std::vector<uint8_t>& hello) {
  const auto& o = shared_->options;
  if (o.usb && !head_)
    usbGuest_ = std::make_unique<LabUsbGuest>(
        o.usbGuest, [record = shared_->record](const std::string& line) { record->Add(line); },
        [wake = wake_] { (*wake)(); });
  Greet(conn, hello);
  if (o.hostile != HostileKind::none && !head_ && !o.monitors.empty()) {
    auto source = LoadStream(o.monitors[0].fixture);
    std::vector<uint8_t> key;
    // The first key frame of the first monitor's clip serves as the sample picture. It stays empty
    // when the clip has none.
    for (const AccessUnit& unit : source->units)
      if (unit.keyFrame) {
        key = unit.bytes;
        break;
      }
    hostile_ = std::make_unique<HostileTraffic>(o.hostile, std::move(key), source->width,
                                                source->height, o.hostileSeed);
  }
}

void StreamMachine::Greet(Transport::QuicConnection& conn, const std::vector<uint8_t>& hello) {
  const auto& o = shared_->options;
  auto clientHello = QuorvaneHandshake::Read(hello);
  // Video travels in datagrams only when both sides announce bit 0x0400; otherwise SendFrame
  // writes each frame as one message on the stream. This is decided anew for each hello, so a
  // renewed client may change it.
  datagramVideo_ = clientHello.Ok() && (clientHello->capabilities & 0x0400) != 0 &&
                   (o.capabilities & 0x0400) != 0;
  std::vector<uint8_t> body;
  const uint16_t caps2 = o.usb ? uint16_t(o.capabilities2 | 0x0002) : o.capabilities2;
  QuorvaneHandshake{7, o.capabilities, o.codec, 0, caps2}.AppendTo(body);
  Send(conn, 6, body);
  body.clear();
  QuorvaneMonitorLayout{static_cast<uint8_t>(o.monitors.size()), o.codec, 0}.AppendTo(body);
  for (size_t i = 0; i < o.monitors.size(); ++i) {
    auto source = LoadStream(o.monitors[i].fixture);
    // The monitor id is the index in the options. Service numbers its streams the same way, and
    // commands name the monitor as this id plus one.
    QuorvaneMonitorDesc d{static_cast<uint8_t>(i), 0,
                          source->width,           source->height,
                          o.monitors[i].left,      o.monitors[i].top,
                          o.monitors[i].refreshHz};
    std::vector<uint8_t> entry;
    d.AppendTo(entry);
    if (o.shortLayoutEntries)
      entry.resize(QuorvaneMonitorDesc::kShortSize);
    body.insert(body.end(), entry.begin(), entry.end());
  }
  Send(conn, 11, body);
}

void StreamMachine::HandleMessage(Transport::QuicConnection& conn, uint8_t type,
                                  const std::vector<uint8_t>& body, uint64_t nowMs) {
  Record(type, body, nowMs);
  // The gate for a first hello and for the hello after a renewal. Any other type, a wrong size or
  // a version other than 7 ends the session before its content is acted on.
  if (!helloSeen_ || renewed_) {
    auto hello = QuorvaneHandshake::Read(body);
    if (type != 6 || !hello.Ok() || body.size() != QuorvaneHandshake::kSize ||
        hello->protocolVersion != 7)
      return Violation(conn, "the first message is not a version 7 hello", nowMs);
    // helloSeen_ and startMs_ stay untouched here, so frame ids, audio pacing and recorded times
    // run on across the renewal.
    if (renewed_) {
      // The session's streams go on where they were; the client learns the machine again.
      renewed_ = false;
      shared_->displays->ForgetRequestedFps();
      Greet(conn, body);
      return;
    }
    helloSeen_ = true;
    startMs_ = nowMs;
    shared_->displays->ForgetRequestedFps();
    Start(conn, body);
    return;
  }
  if (type == 6)
    return Violation(conn, "a second hello", nowMs);
  if (type == 13) {
    auto h = QuorvaneVideoHeader::Read(body);
    // The header's dataSize must account for exactly the rest of the body, so the span handed on
    // below holds the picture and nothing else.
    if (!h.Ok() || body.size() != QuorvaneVideoHeader::kSize + h->dataSize)
      return Violation(conn, "a webcam frame whose length does not match its header", nowMs);
    shared_->webcam->OnFrame(std::span(body).subspan(QuorvaneVideoHeader::kSize), h->frameId,
                             (h->flags & 1u) != 0, h->width, h->height);
    return;
  }
  if (type == 9) {
    auto h = QuorvaneAudioHeader::Read(body);
    if (!h.Ok() || body.size() != QuorvaneAudioHeader::kSize + h->dataSize ||
        h->sampleRate != 48000)
      return Violation(conn, "a microphone packet the machine cannot play", nowMs);
    shared_->mic->OnPacket(std::span(body).subspan(QuorvaneAudioHeader::kSize), h->channels,
                           h->frameDurationMs);
    return;
  }
  if (type == 19) {
    if (usbGuest_)
      usbGuest_->OnPacket(body.data(), body.size());
    return;
  }
  if (type == 15) {
    // Clipboard state belongs to the control session. The same message on a head session is
    // recorded and otherwise ignored.
    if (!head_)
      for (const auto& answer : shared_->clipboard->OnMessage(body))
        Send(conn, 15, answer);
    return;
  }
  if (type != 3)
    return;
  auto command = QuorvaneCommand::Read(body);
  if (!command.Ok())
    return;
  // Commands count monitors from 1: param1 of 2 means monitor 1, and 0 matches none. The result is
  // null as well while no streams exist yet, for example when a request shares a turn with the
  // hello; a new stream opens with a key frame anyway.
  auto streamOf = [this](uint16_t param1) -> MonitorStream* {
    for (auto& s : streams_)
      if (param1 >= 1 && s->monitor == param1 - 1)
        return s.get();
    return nullptr;
  };
  // The script can replace the pong with a plain command response or, for any other setting, leave
  // the ping unanswered.
  if (command->command == 8 && shared_->script->GetPingAnswer() != StreamScript::PingAnswer::pong) {
    if (shared_->script->GetPingAnswer() == StreamScript::PingAnswer::response &&
        !shared_->script->Silent()) {
      std::vector<uint8_t> response;
      QuorvaneCommand{0x8000, 8, 0, 0}.AppendTo(response);
      Send(conn, 3, response);
    }
  } else if (command->command == 8) {
    if (shared_->script->Silent())
      return;
    std::vector<uint8_t> pong;
    ByteWriter w(pong);
    // The pong repeats the ping's three parameters, then adds a zero and this machine's clock in
    // milliseconds.
    w.U16(command->param1);
    w.U16(command->param2);
    w.U16(command->param3);
    w.U16(0);
    w.U64(nowMs);
    Send(conn, 14, pong);
  } else if (command->command == 4) {
    if (auto* s = streamOf(command->param1))
      s->forceKey = true;
  } else if (command->command == 32) {
    if (auto* s = streamOf(command->param1))
      s->patchNext = true;
  } else if (command->command == 7 && command->param1 <= 2) {
    mode_ = static_cast<uint8_t>(command->param1); // SET_STREAMING_MODE
  } else if (command->command == 2 && command->param1 >= 1 && command->param1 <= 100) {
    quality_ = command->param1; // SET_QUALITY
  }
}

void StreamMachine::ApplyScript() {
  auto pending = shared_->script->Take();
  for (auto& s : streams_) {
    if (auto it = pending.skips.find(s->monitor); it != pending.skips.end())
      s->skips += it->second;
    if (auto it = pending.jumps.find(s->monitor); it != pending.jumps.end())
      s->nextId = it->second;
    // An epoch change touches each stream of this session and overrides a key frame still pending:
    // with the pair's flag false, forceKey is cleared and avoidKey set.
    if (pending.epoch) {
      s->epoch = pending.epoch->first;
      s->forceKey = pending.epoch->second;
      s->avoidKey = !pending.epoch->second;
    }
  }
}

void StreamMachine::SendFrame(Transport::QuicConnection& conn, MonitorStream& s) {
  const LoadedStream& src = *s.source;
  if (src.units.empty())
    return;
  // The id is taken before the skip check, so a skip leaves a visible gap: after frame 7, one skip
  // makes the next frame sent number 9.
  const uint32_t id = s.nextId++;
  if (s.skips > 0) {
    --s.skips; // the id is used up; the picture chain stays whole
    s.holdKeys = true;
    return;
  }
  bool patch = false;
  if (s.forceKey || s.patchNext) {
    s.next = 0; // the stream's first access unit is a key frame
    // Read before the flags are cleared below. When both were set the frame goes out as a full key
    // frame, which also settles the patch request.
    patch = !s.forceKey;
    s.forceKey = s.patchNext = false;
    s.holdKeys = false;
  }
  if (s.avoidKey || s.holdKeys) {
    // Steps past key frames: with keys at 0, 60 and 120, a position of 60 moves on to 61. The
    // count of tries ends the search after one full round, so a clip made only of key frames
    // cannot loop forever.
    for (size_t tries = 0; tries < src.units.size() && src.units[s.next].keyFrame; ++tries)
      s.next = (s.next + 1) % src.units.size();
    // avoidKey covers one frame, whereas holdKeys lasts until the branch above answers a key frame
    // or repair request.
    s.avoidKey = false;
  }
  const AccessUnit& au = src.units[s.next];
  // A damaged copy goes out in its place; the source stays whole for the next round.
  std::vector<uint8_t> damaged;
  const bool damaging =
      shared_->options.hostile == HostileKind::damaged || shared_->script->VideoDamaged();
  if (damaging && !patch) {
    damaged = au.bytes;
    // When Apply reports that it changed nothing, the copy is cleared, and the empty vector makes
    // the lines below send the original bytes.
    if (damage_.Apply(damaged, src.hevc, au.keyFrame))
      shared_->script->NoteDamagedFrame();
    else
      damaged.clear();
  }
  const std::vector<uint8_t>& bytes = damaged.empty() ? au.bytes : damaged;
  // Noted before the bytes are handed to the connection, so a delay measured from this time
  // includes the sending itself.
  if (s.monitor == 0)
    shared_->sendTimes->Note(s.next, std::chrono::steady_clock::now());
  s.next = (s.next + 1) % src.units.size();
  // The top byte holds the monitor and the next one the epoch: monitor 1 in epoch 2 gives
  // 0x01020000, and the frame's properties are added to that.
  uint32_t flags = static_cast<uint32_t>(s.monitor) << 24 | static_cast<uint32_t>(s.epoch) << 16;
  // A patch is built from a key access unit but must not be announced as a key frame, so exactly
  // one of the two marks is set for it.
  if (au.keyFrame && !patch)
    flags |= VideoFlags::keyFrame;
  if (patch)
    flags |= VideoFlags::patchFrame;
  if (src.hevc)
    flags |= VideoFlags::hevc;
  if (src.chroma444)
    flags |= VideoFlags::chroma444;
  if (src.tenBit)
    flags |= VideoFlags::tenBit;
  ++framesSent_;
  if (!datagramVideo_) {
    std::vector<uint8_t> body;
    QuorvaneVideoHeader{id, src.width, src.height, flags, static_cast<uint32_t>(bytes.size())}
        .AppendTo(body);
    body.insert(body.end(), bytes.begin(), bytes.end());
    Send(conn, 1, body);
    return;
  }
  const size_t step = shared_->options.datagramPayload;
  // Rounded up: 2500 bytes in steps of 1000 make 3 fragments at offsets 0, 1000 and 2000, the last
  // with 500 bytes. The step counts picture bytes without the header and must be above 0, as it is
  // both divisor and stride.
  const size_t count = (bytes.size() + step - 1) / step;
  for (size_t off = 0; off < bytes.size(); off += step) {
    QuorvaneDgramVideoHeader h;
    h.frameId = id;
    h.frameSize = static_cast<uint32_t>(bytes.size());
    h.fragOffset = static_cast<uint32_t>(off);
    h.fragCount = static_cast<uint16_t>(count);
    h.width = src.width;
    h.height = src.height;
    h.flags = flags;
    std::vector<uint8_t> dgram;
    h.AppendTo(dgram);
    const size_t n = std::min(step, bytes.size() - off);
    dgram.insert(dgram.end(), bytes.begin() + static_cast<ptrdiff_t>(off),
                 bytes.begin() + static_cast<ptrdiff_t>(off + n));
    conn.SendDatagram(dgram.data(), dgram.size());
    bytesSent_ += dgram.size();
  }
}

// The rate a real machine encodes at: its own, or lower when the client asks for less.
double StreamMachine::PaceFps() const {
  const double own = shared_->options.fps;
  const auto asked = shared_->displays->RequestedFps();
  return asked ? std::min(own, static_cast<double>(*asked)) : own;
}

void StreamMachine::SendVideo(Transport::QuicConnection& conn, uint64_t nowMs) {
  const double fps = PaceFps();
  // paceFps_ is 0 only until the first call, which counts from the session's start. Frame k is due
  // k * 1000 / fps milliseconds after that, so the first goes out at once.
  if (paceFps_ == 0) {
    paceFromMs_ = startMs_;
  } else if (fps != paceFps_) {
    // A new rate counts from now: the frames due so far stay due, none more at once.
    paceFromMs_ = nowMs;
    for (auto& s : streams_)
      s->paceBase = s->frames;
  }
  paceFps_ = fps;
  const auto elapsed = static_cast<double>(nowMs - paceFromMs_);
  for (auto& s : streams_) {
    // The control session leaves a monitor with its own head session to that head.
    if (!head_ && shared_->heads->Attached(s->monitor))
      continue;
    // An encoder makes frames in real time: after a stall the schedule moves on rather than
    // sending a burst to catch up.
    const auto due = s->paceBase + static_cast<uint64_t>(elapsed * fps / 1000.0);
    // With 40 frames counted and 60 due, the count jumps to 59 and the loop sends two frames, not
    // twenty. Frame ids advance in SendFrame alone, so the jump leaves no hole for the client to
    // see. The same rule applies when a head detaches and its monitor returns to the control
    // session.
    if (due > s->frames + 2)
      s->frames = due - 1;
    int sent = 0;
    // Three limits: at most four frames a turn, none while the stream's backlog is at its limit,
    // and none before its time. The backlog is read anew for each frame, since the previous one
    // may have filled it.
    while (sent < 4 && conn.SendStream(0).Buffered() < kSendBacklogLimit &&
           static_cast<double>(s->frames - s->paceBase) * 1000.0 / fps <= elapsed) {
      ++s->frames;
      SendFrame(conn, *s);
      ++sent;
    }
  }
}

void StreamMachine::SendAudio(Transport::QuicConnection& conn, uint64_t nowMs) {
  if (!shared_->options.audio || head_)
    return;
  // Created on the first turn that needs it. If that fails, the session runs on without sound and
  // tries again on the next turn.
  if (opus_ == nullptr) {
    int error = 0;
    opus_ = opus_encoder_create(kOpusRate, 2, OPUS_APPLICATION_AUDIO, &error);
    if (opus_ == nullptr)
      return;
  }
  constexpr int kSamples = kOpusRate * kAudioPacketMs / 1000;
  // Packet k is due at k * 20 ms. Unlike video, a stall is made up in full, so after 100 ms
  // without a turn the missing packets go out together and the sound keeps its length.
  while (audioPackets_ * kAudioPacketMs <= nowMs - startMs_) {
    ++audioPackets_;
    // A muted tone is still encoded and sent, as silence, so the flow of packets does not stop.
    const bool muted = shared_->script->ToneMuted();
    int16_t pcm[kSamples * 2];
    for (int i = 0; i < kSamples; ++i) {
      const auto v = static_cast<int16_t>(std::sin(tonePhase_) * (muted ? 0.0 : 9000.0));
      pcm[2 * i] = pcm[2 * i + 1] = v;
      // The phase carries over from one packet to the next, so the tone has no jump at their
      // border. The fmod below keeps it small, where sine stays precise.
      tonePhase_ += 2.0 * M_PI * shared_->options.toneHz / kOpusRate;
    }
    tonePhase_ = std::fmod(tonePhase_, 2.0 * M_PI);
    uint8_t packet[1500];
    const int n = opus_encode(opus_, pcm, kSamples, packet, sizeof packet);
    // The packet was counted before encoding, so a failed one is dropped and the loop still moves
    // forward.
    if (n <= 0)
      continue;
    std::vector<uint8_t> body;
    // The timestamp is in nanoseconds: milliseconds times 1,000,000.
    QuorvaneAudioHeader{nowMs * 1000000u, 48000, 2, static_cast<uint8_t>(kAudioPacketMs),
                        static_cast<uint16_t>(n)}
        .AppendTo(body);
    body.insert(body.end(), packet, packet + n);
    Send(conn, 8, body);
    if (!muted)
      shared_->script->NoteToneSent(std::chrono::steady_clock::now());
  }
}

void StreamMachine::SendStats(Transport::QuicConnection& conn, uint64_t nowMs) {
  if (head_ || nowMs - lastStatsMs_ < 1000)
    return;
  // Zero marks the first report, for which no interval exists; its bitrate is then sent as 0
  // instead of dividing by zero.
  const uint64_t intervalMs = lastStatsMs_ ? nowMs - lastStatsMs_ : 0;
  lastStatsMs_ = nowMs;
  // A rate over the interval since the last report, as a machine's encoder reports it; a
  // running total would outgrow what the client receives each second and read as lost packets.
  const uint64_t sentInInterval = bytesSent_ - bytesAtLastStats_;
  bytesAtLastStats_ = bytesSent_;
  // Checked after the interval counters have moved on, so once the script withdraws its body, the
  // next bitrate covers one interval and not the whole scripted time.
  if (auto chosen = shared_->script->StatsBody(); !chosen.empty())
    return Send(conn, 5, chosen);
  QuorvaneStats st;
  st.encodeFps = static_cast<uint32_t>(std::lround(PaceFps() * 10)); // tenths
  // Bytes to bits per second: 1,250,000 bytes in 1000 ms give 10,000,000. The result is held at
  // the 32-bit maximum instead of wrapping.
  st.bitrateBps = intervalMs ? static_cast<uint32_t>(std::min<uint64_t>(
                                   sentInInterval * 8 * 1000 / intervalMs, UINT32_MAX))
                             : 0;
  if (!streams_.empty()) {
    st.width = streams_[0]->source->width;
    st.height = streams_[0]->source->height;
  }
  st.frameCount = static_cast<uint32_t>(framesSent_);
  st.bytesSent = static_cast<uint32_t>(bytesSent_);
  // Cut to whole frames, whereas encodeFps keeps tenths: a pace of 59.94 is reported here as 59
  // and there as 599.
  st.targetFps = static_cast<uint16_t>(PaceFps());
  st.displayHz = 60;
  // What a real machine reports: the mode and quality in force, as the client last set them.
  st.mode = mode_;
  st.quality = quality_;
  st.transportKind = datagramVideo_ ? 1 : 0;
  // The path's round trip as a machine reports it, from its own connection. The record counts
  // whole milliseconds and 0 means none measured, so a measured round trip below a millisecond
  // (loopback, a LAN) reads as 1.
  const auto path = conn.PathStats();
  st.rttMs = RecordMs(path.rttUs);
  st.minRttMs = RecordMs(path.minRttUs);
  std::vector<uint8_t> body;
  st.AppendTo(body);
  Send(conn, 5, body);
}

// One turn of the session. Reading comes before sending, so a key frame request or a new rate
// already shapes the frames sent in the same turn.
void StreamMachine::Service(Transport::QuicConnection& conn, uint64_t nowMs) {
  if (closed_)
    return;
  if (shared_->script->DropRequested()) {
    conn.CloseWithCode(Transport::kCloseHostLeft, "machine dropped the session", nowMs);
    closed_ = true;
    return;
  }
  if (head_ && !helloSeen_) {
    // A head session only carries its monitor's video; the client sends nothing on it.
    helloSeen_ = true;
    startMs_ = nowMs;
    // From here on the control session stops sending this monitor's video, until the destructor
    // takes the entry back.
    shared_->heads->Set(*head_, true);
  }
  // While the script or the hostile traffic has stopped the reading, incoming data is left in the
  // connection and builds up there, as with a host that hangs.
  if (shared_->script->Reading() && !hostileStoppedReading_) {
    conn.RecvStream(0).Read(inbox_);
    // Datagrams from the client are taken out and dropped, so they do not pile up in the
    // connection.
    conn.ReceiveDatagrams([](const uint8_t*, size_t) {});
    size_t at = 0;
    while (!closed_ && inbox_.size() - at >= StreamMessageHeader::kSize) {
      auto view = ReadStreamMessage(std::span<const uint8_t>(inbox_).subspan(at));
      if (!view.Ok()) {
        // Too short means the rest has not arrived yet: the bytes stay in the inbox for a later
        // turn. Any other error means the framing is lost, and the session ends.
        if (view.Error() == WireError::tooShort)
          break;
        Violation(conn, "a malformed envelope", nowMs);
        break;
      }
      std::vector<uint8_t> body(view->body.begin(), view->body.end());
      at += view->consumed;
      HandleMessage(conn, view->header.TypeByte(), body, nowMs);
    }
    // Parsed bytes are removed once after the loop, not after each message, which would move the
    // remaining bytes every time.
    inbox_.erase(inbox_.begin(), inbox_.begin() + static_cast<ptrdiff_t>(at));
  }
  // A renewed session carries nothing until the client has opened it with its hello.
  if (closed_ || !helloSeen_ || renewed_)
    return;
  // Built once, on the first turn after the opening. A renewed session finds them filled and
  // carries on with the same clip positions and frame ids.
  if (streams_.empty()) {
    const auto& monitors = shared_->options.monitors;
    for (size_t i = 0; i < monitors.size(); ++i) {
      if (head_ && *head_ != i)
        continue;
      auto s = std::make_unique<MonitorStream>();
      s->monitor = static_cast<uint8_t>(i);
      s->source = LoadStream(monitors[i].fixture);
      s->epoch = shared_->options.epoch;
      streams_.push_back(std::move(s));
    }
  }
  // Applied before the silence check, so instructions given to a silent machine are kept in its
  // streams and take effect when it speaks again.
  ApplyScript();
  if (shared_->script->Silent())
    return;
  bool ownVideo = true;
  if (hostile_) {
    const HostileTraffic::Turn turn = hostile_->Service(conn, nowMs - startMs_);
    if (turn.dropSession) {
      conn.CloseWithCode(Transport::kCloseHostLeft, "machine dropped the session", nowMs);
      closed_ = true;
      return;
    }
    // Latched: once the traffic has asked for reading to stop, a later turn cannot start it again.
    hostileStoppedReading_ = hostileStoppedReading_ || turn.stopReading;
    ownVideo = turn.ownVideo;
  }
  // These queues are shared between sessions, and taking from them empties them. Only the control
  // session does so, so their messages go out on its connection.
  if (!head_) {
    for (const auto& c : shared_->script->TakeCommands()) {
      std::vector<uint8_t> body;
      QuorvaneCommand{c[0], c[1], c[2], c[3]}.AppendTo(body);
      Send(conn, 3, body);
    }
    for (const auto& body : shared_->clipboard->TakeOutgoing())
      Send(conn, 15, body);
    if (usbGuest_)
      for (const auto& packet : usbGuest_->TakeOutgoing())
        Send(conn, 19, packet);
    for (const auto& name : shared_->script->TakePeerNames()) {
      const auto message = MakeIdentityMessage({}, name, 0);
      // MakeIdentityMessage returns a message with its envelope already on. That header is cut off
      // because Send puts on its own.
      Send(conn, 18, {message.begin() + StreamMessageHeader::kSize, message.end()});
    }
  }
  // Stopping the video leaves audio and statistics running, so the client still has a live session
  // without new pictures.
  if (!shared_->script->VideoStopped() && ownVideo)
    SendVideo(conn, nowMs);
  SendAudio(conn, nowMs);
  SendStats(conn, nowMs);
}

} // namespace Quorvane::Lab
