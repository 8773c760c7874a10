#include "lab/usbguest/LabUsbGuest.h"

#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "usbserver/DescriptorHelpers.h"
#include "usbserver/MassStorage.h"

namespace Quorvane::Lab {

using namespace Quorvane::Usb;
using P = QuorvaneUsbBotPresenter;

namespace {

// A guest gives a transfer this long before it gives up on the device.
constexpr auto kUrbDeadline = std::chrono::seconds(60);
constexpr uint32_t kUrbTimeoutMs = 30000;
constexpr uint32_t kCommandBytes = 65536;
// A guest's write-back merges sequential pages into commands of its largest transfer and queues
// their data as URBs of at most kUrbBytes at once, as a guest's driver queues a scatter list;
// bulk-only transport still runs one command at a time. 4 MiB (8192 blocks, well inside what
// WRITE(10) can name) is a transfer size a guest's disk driver can be set to; each command
// costs one round trip on top of the medium's time, and at 1 MiB that round trip is a third of
// the command.
constexpr uint32_t kWriteCommandBytes = 4 << 20;
constexpr uint32_t kUrbBytes = 65536;
constexpr uint32_t kCswSize = 13;

std::string Hex(const uint8_t* bytes, size_t size) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 15]);
  }
  return out;
}

class Sha256 {
public:
  Sha256() { SHA256_Init(&ctx_); }
  void Add(const std::vector<uint8_t>& bytes) { SHA256_Update(&ctx_, bytes.data(), bytes.size()); }
  std::string Hex() {
    uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256_Final(digest, &ctx_);
    return Lab::Hex(digest, sizeof digest);
  }

private:
  SHA256_CTX ctx_;
};

// The bytes the guest writes: different in every block, so a misplaced block shows.
std::vector<uint8_t> Pattern(uint64_t offset, size_t size) {
  std::vector<uint8_t> out(size);
  for (size_t i = 0; i < size; ++i) {
    const uint64_t at = offset + i;
    out[i] = static_cast<uint8_t>((at * 131) ^ (at >> 9) ^ 0x5a);
  }
  return out;
}

std::vector<uint8_t> Cdb10(uint8_t op, uint32_t lba, uint16_t blocks) {
  return {op,           0, uint8_t(lba >> 24),   uint8_t(lba >> 16), uint8_t(lba >> 8),
          uint8_t(lba), 0, uint8_t(blocks >> 8), uint8_t(blocks),    0};
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

} // namespace

LabUsbGuest::LabUsbGuest(LabUsbGuestOptions options, RecordFn record, std::function<void()> wake)
    : options_(options), record_(std::move(record)), wake_(std::move(wake)),
      presenter_(options.batchMode), thread_([this] { Run(); }) {}

LabUsbGuest::~LabUsbGuest() {
  {
    Platform::MutexLock lock(mutex_);
    quit_ = true;
  }
  changed_.NotifyAll();
  thread_.join();
}

std::vector<std::vector<uint8_t>> LabUsbGuest::TakeOutgoing() {
  Platform::MutexLock lock(mutex_);
  return std::exchange(outgoing_, {});
}

void LabUsbGuest::Queue(uint16_t type, const std::vector<uint8_t>& head,
                        std::span<const uint8_t> data) {
  uint8_t frameHead[kFrameHeadSize + kPacketHeaderSize];
  BuildFrameHead(type, uint32_t(head.size() + data.size()), frameHead);
  std::vector<uint8_t> packet;
  packet.reserve(kPacketHeaderSize + head.size() + data.size());
  packet.insert(packet.end(), frameHead + kFrameHeadSize, frameHead + sizeof frameHead);
  packet.insert(packet.end(), head.begin(), head.end());
  packet.insert(packet.end(), data.begin(), data.end());
  bool first = false;
  {
    Platform::MutexLock lock(mutex_);
    first = outgoing_.empty();
    outgoing_.push_back(std::move(packet));
  }
  // Packets queued behind the first go in the turn it asked for.
  if (first)
    wake_();
}

void LabUsbGuest::OnPacket(const uint8_t* data, size_t size) {
  if (size < kPacketHeaderSize || LoadLe32(data) != kPacketMagic ||
      LoadLe32(data + 8) != size - kPacketHeaderSize)
    return;
  const uint16_t type = LoadLe16(data + 4);
  const uint8_t* payload = data + kPacketHeaderSize;
  const size_t length = size - kPacketHeaderSize;
  Platform::MutexLock lock(mutex_);
  if (type == kPacketDeviceArrival) {
    UsbArrival a;
    if (!ParseArrival(payload, length, a))
      return;
    // A device served anew may arrive without a departure first: its old requests are gone all
    // the same.
    if (!a.present || present_.count(a.device) != 0)
      ++presentation_[a.device];
    if (a.present) {
      present_.insert(a.device);
      const uint64_t presentation = presentation_[a.device];
      arrivals_.push_back(Arrival{std::move(a), presentation});
    } else {
      present_.erase(a.device);
      record_(nlohmann::json{{"kind", "usbDeparture"}, {"device", a.device}}.dump());
    }
  } else if (type == kPacketUrbResponse) {
    UsbUrbResponse r;
    if (ParseUrbResponse(payload, length, r) && TakeAnswerLocked(r.urbId))
      done_[r.urbId] = Result{r.ntStatus, r.actualLength, std::move(r.data)};
  } else if (type == kPacketBotResponse) {
    for (auto& c : presenter_.OnBotResponse(payload, length))
      if (TakeAnswerLocked(c.urbId))
        done_.emplace(c.urbId, Result{c.ntStatus, c.actual, std::move(c.data)});
  }
  changed_.NotifyAll();
}

bool LabUsbGuest::TakeAnswerLocked(uint64_t urbId) {
  if (outstanding_.erase(urbId) != 0)
    return true;
  if (abandoned_.erase(urbId) != 0)
    ++stray_.late;
  else
    ++stray_.unexpected;
  return false;
}

bool LabUsbGuest::NoteOutstanding(uint64_t urbId, uint32_t device) {
  Platform::MutexLock lock(mutex_);
  if (presentation_[device] != exercising_)
    return false;
  outstanding_.insert(urbId);
  return true;
}

LabUsbGuest::AnswerCounts LabUsbGuest::StrayAnswers() {
  Platform::MutexLock lock(mutex_);
  return stray_;
}

void LabUsbGuest::Run() {
  for (;;) {
    Arrival arrival;
    {
      Platform::MutexLock lock(mutex_);
      changed_.Wait(lock, [&]() QV_REQUIRES(mutex_) { return quit_ || !arrivals_.empty(); });
      if (quit_)
        return;
      arrival = std::move(arrivals_.front());
      arrivals_.pop_front();
    }
    Exercise(arrival);
  }
}

void LabUsbGuest::Exercise(const Arrival& arrival) {
  const UsbArrival& a = arrival.record;
  {
    // Gone or served anew while the guest was busy with another: a guest's bus driver would
    // never have enumerated it, and every request to it would only fail.
    Platform::MutexLock lock(mutex_);
    if (presentation_[a.device] != arrival.presentation)
      return;
  }
  exercising_ = arrival.presentation;
  const auto bots = QuorvaneUsbFindBotInterfaces(a.configDescriptor);
  nlohmann::json line{{"kind", "usbArrival"},         {"device", a.device},
                      {"vendorId", a.vendorId},       {"productId", a.productId},
                      {"deviceClass", a.deviceClass}, {"flags", a.flags},
                      {"serial", a.serial},           {"massStorage", !bots.empty()}};
  record_(line.dump());
  presenter_.SetDevice(a.device, a.configDescriptor, (a.flags & 2) != 0, (a.flags & 4) != 0);
  if (!CheckDescriptors(a) || bots.empty() || exercised_[a.device])
    return;
  // A guest's file system reads and writes once; a device served again is only re-enumerated.
  exercised_[a.device] = true;
  ExerciseDisk(a.device, bots.front());
}

bool LabUsbGuest::CheckDescriptors(const UsbArrival& a) {
  const uint8_t device[8] = {0x80, 6, 0, 1, 0, 0, 18, 0};
  auto d = Control(a.device, device, 18);
  const uint16_t total =
      a.configDescriptor.size() >= 4 ? LoadLe16(a.configDescriptor.data() + 2) : 0;
  const uint8_t config[8] = {0x80, 6, 0, 2, 0, 0, uint8_t(total), uint8_t(total >> 8)};
  auto c = total != 0 ? Control(a.device, config, total) : std::nullopt;
  const bool deviceOk = d && d->status == kStatusSuccess && d->data == a.deviceDescriptor;
  const bool configOk = c && c->status == kStatusSuccess && c->data == a.configDescriptor;
  record_(nlohmann::json{{"kind", "usbDescriptors"},
                         {"device", a.device},
                         {"deviceMatches", deviceOk},
                         {"configMatches", configOk},
                         {"deviceHex", d ? Hex(d->data.data(), d->data.size()) : ""}}
              .dump());
  return deviceOk && configOk;
}

void LabUsbGuest::Fail(uint32_t device, const std::string& what) {
  bool servedAnew = false;
  {
    Platform::MutexLock lock(mutex_);
    servedAnew = presentation_[device] != exercising_;
  }
  if (servedAnew) {
    // The client served the device anew (its session moved to another connection) while the
    // guest was using it. A guest's file system retries its I/O on the re-enumerated device
    // rather than giving the disk up, so the exercise runs again on the next presentation.
    exercised_[device] = false;
    record_(nlohmann::json{{"kind", "usbDiskCut"}, {"device", device}, {"error", what}}.dump());
    return;
  }
  record_(nlohmann::json{{"kind", "usbDisk"}, {"device", device}, {"ok", false}, {"error", what}}
              .dump());
}

void LabUsbGuest::ExerciseDisk(uint32_t device, const QuorvaneUsbBotInterface& bot) {
  std::vector<uint8_t> capacity;
  if (!Command(device, bot, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8, false, nullptr, &capacity) ||
      capacity.size() != 8)
    return Fail(device, "READ CAPACITY failed");
  const uint64_t blocks = WireFormat::LoadBe32(capacity.data());
  const uint32_t blockSize = WireFormat::LoadBe32(capacity.data() + 4);
  if (blockSize != 512)
    return Fail(device, "block size " + std::to_string(blockSize));
  const uint64_t mediumBytes = (blocks + 1) * blockSize;
  const uint64_t readBytes =
      std::min(options_.readBytes, mediumBytes) / kCommandBytes * kCommandBytes;
  const uint64_t writeBytes = std::min(options_.writeBytes, mediumBytes - readBytes) /
                              kWriteCommandBytes * kWriteCommandBytes;
  const uint16_t perCommand = kCommandBytes / 512;

  Sha256 readHash;
  auto start = std::chrono::steady_clock::now();
  for (uint64_t at = 0; at < readBytes; at += kCommandBytes) {
    std::vector<uint8_t> data;
    if (!Command(device, bot, Cdb10(0x28, uint32_t(at / 512), perCommand), kCommandBytes, false,
                 nullptr, &data) ||
        data.size() != kCommandBytes)
      return Fail(device, "READ(10) at byte " + std::to_string(at) + " failed");
    readHash.Add(data);
  }
  const double readSeconds = Seconds(start);

  // A guest's write-back writes what it already holds in memory: the data is made and hashed
  // before the clock starts, so that the rate is the chain's and not this guest's own work.
  const auto pattern = Pattern(readBytes, writeBytes);
  Sha256 writeHash;
  writeHash.Add(pattern);
  start = std::chrono::steady_clock::now();
  for (uint64_t at = readBytes; at < readBytes + writeBytes; at += kWriteCommandBytes) {
    if (!Command(device, bot, Cdb10(0x2a, uint32_t(at / 512), kWriteCommandBytes / 512),
                 kWriteCommandBytes, true, pattern.data() + (at - readBytes), nullptr))
      return Fail(device, "WRITE(10) at byte " + std::to_string(at) + " failed");
  }
  const double writeSeconds = Seconds(start);

  Sha256 backHash;
  for (uint64_t at = readBytes; at < readBytes + writeBytes; at += kCommandBytes) {
    std::vector<uint8_t> data;
    if (!Command(device, bot, Cdb10(0x28, uint32_t(at / 512), perCommand), kCommandBytes, false,
                 nullptr, &data) ||
        data.size() != kCommandBytes)
      return Fail(device, "reading back at byte " + std::to_string(at) + " failed");
    backHash.Add(data);
  }
  const std::string written = writeHash.Hex(), back = backHash.Hex();
  const AnswerCounts stray = StrayAnswers();
  record_(
      nlohmann::json{{"kind", "usbDisk"},
                     {"device", device},
                     {"ok", written == back},
                     {"mediumBytes", mediumBytes},
                     {"readBytes", readBytes},
                     {"readSha256", readHash.Hex()},
                     {"readSeconds", readSeconds},
                     {"readMBps", readSeconds > 0 ? double(readBytes) / readSeconds / 1e6 : 0},
                     {"writeOffset", readBytes},
                     {"writeBytes", writeBytes},
                     {"writeSha256", written},
                     {"readBackSha256", back},
                     {"writeSeconds", writeSeconds},
                     {"writeMBps", writeSeconds > 0 ? double(writeBytes) / writeSeconds / 1e6 : 0},
                     {"lateAnswers", stray.late},
                     {"unexpectedAnswers", stray.unexpected}}
          .dump());
}

bool LabUsbGuest::Command(uint32_t device, const QuorvaneUsbBotInterface& bot,
                          const std::vector<uint8_t>& cdb, uint32_t length, bool toDevice,
                          const uint8_t* out, std::vector<uint8_t>* in) {
  const uint32_t tag = ++nextTag_;
  auto cbw = BuildCbw(tag, length, toDevice ? 0x00 : 0x80, 0, cdb);
  auto sent = Bulk(device, bot.bulkOut, cbw, 0);
  if (!sent || sent->status != kStatusSuccess || sent->actual != cbw.size())
    return false;
  // The data stage's URBs are all queued before the first is awaited.
  std::vector<std::pair<uint64_t, uint32_t>> stage; // URB, its length
  for (uint32_t at = 0; at < length; at += kUrbBytes) {
    const uint32_t n = std::min(kUrbBytes, length - at);
    stage.emplace_back(toDevice ? StartBulk(device, bot.bulkOut, out + at, n, 0)
                                : StartBulk(device, bot.bulkIn, nullptr, 0, n),
                       n);
  }
  // The status read waits in its endpoint's queue behind the data, as a host controller keeps a
  // class driver's URBs, so that it reaches the device right after the data stage and not one
  // round trip later. It is queued once the first data URB has completed: until then that URB's
  // batch is outstanding, and the far side ends a transaction that reads while its batch is out.
  // The device still answers it only after the data stage, and a data stage that failed still
  // gets its own status from the device.
  std::optional<uint64_t> queuedCsw;
  bool stageOk = true;
  for (const auto& [urb, n] : stage) {
    auto data = Await(urb, device);
    stageOk = stageOk && data && data->status == kStatusSuccess && data->actual == n;
    if (stageOk && in)
      in->insert(in->end(), data->data.begin(), data->data.end());
    if (stageOk && !queuedCsw && stage.size() > 1)
      queuedCsw = StartBulk(device, bot.bulkIn, nullptr, 0, kCswSize);
  }
  auto csw = queuedCsw ? Await(*queuedCsw, device) : std::nullopt;
  if (!stageOk)
    return false;
  if (!queuedCsw)
    csw = Bulk(device, bot.bulkIn, {}, kCswSize);
  return csw && csw->status == kStatusSuccess && csw->data.size() == kCswSize &&
         LoadLe32(csw->data.data()) == 0x53425355 && LoadLe32(csw->data.data() + 4) == tag &&
         csw->data[12] == 0;
}

std::optional<LabUsbGuest::Result> LabUsbGuest::Control(uint32_t device, const uint8_t setup[8],
                                                        uint16_t length) {
  P::GuestUrb u;
  u.urbId = ++nextUrb_;
  u.device = device;
  u.endpoint = 0x80;
  u.transferType = 0;
  u.inLength = length;
  u.setup = setup;
  P::Action a = presenter_.OnGuestUrb(u);
  if (a.kind == 2)
    return Result{a.ntStatus, a.actual, std::move(a.data)};
  if (!NoteOutstanding(u.urbId, device))
    return std::nullopt;
  Queue(kPacketUrbRequest,
        UrbRequestPayload(u.urbId, device, 0x80, 0, 1, length, kUrbTimeoutMs, setup));
  return Await(u.urbId, device);
}

std::optional<LabUsbGuest::Result> LabUsbGuest::Bulk(uint32_t device, uint8_t endpoint,
                                                     const std::vector<uint8_t>& out,
                                                     uint32_t inLength) {
  return Await(StartBulk(device, endpoint, out.data(), out.size(), inLength), device);
}

uint64_t LabUsbGuest::StartBulk(uint32_t device, uint8_t endpoint, const uint8_t* out,
                                size_t outLength, uint32_t inLength) {
  P::GuestUrb u;
  u.urbId = ++nextUrb_;
  u.device = device;
  u.endpoint = endpoint;
  u.transferType = 2;
  u.inLength = inLength;
  u.out = out;
  u.outLength = outLength;
  P::Action a = presenter_.OnGuestUrb(u);
  if (!a.notice.empty())
    Queue(kPacketBotRequest, a.notice);
  if (a.kind == 2) {
    Platform::MutexLock lock(mutex_);
    done_[u.urbId] = Result{a.ntStatus, a.actual, std::move(a.data)};
  } else if (!NoteOutstanding(u.urbId, device)) {
    // The device has gone or was served anew: nothing goes out, and Await fails the URB.
  } else if (a.kind == 1) {
    Queue(kPacketBotRequest, a.request);
    presenter_.MarkSent(device, endpoint, u.urbId);
  } else {
    const uint8_t none[8] = {};
    const uint8_t dir = (endpoint & 0x80) ? 1 : 0;
    Queue(kPacketUrbRequest,
          UrbRequestPayload(u.urbId, device, endpoint, 2, dir, dir ? inLength : uint32_t(outLength),
                            kUrbTimeoutMs, none),
          std::span<const uint8_t>(out, out ? outLength : 0));
  }
  return u.urbId;
}

std::optional<LabUsbGuest::Result> LabUsbGuest::Await(uint64_t urbId, uint32_t device) {
  Platform::MutexLock lock(mutex_);
  // A device that leaves, or is served anew, takes its queued requests with it unanswered.
  changed_.WaitFor(lock, kUrbDeadline, [&]() QV_REQUIRES(mutex_) {
    return quit_ || presentation_[device] != exercising_ || done_.count(urbId) != 0;
  });
  if (done_.count(urbId) == 0) {
    if (outstanding_.erase(urbId) != 0)
      abandoned_.insert(urbId);
    return std::nullopt;
  }
  Result r = std::move(done_[urbId]);
  done_.erase(urbId);
  return r;
}

} // namespace Quorvane::Lab
