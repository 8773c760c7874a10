/*
 * Matches interrupt reports pushed by the server with the requests a guest has parked, one stream
 * per device and endpoint. SetDevice must allow pushing first; the first guest request then opens
 * the stream, and reports and requests wait in two queues until both have something. Each report
 * used up counts towards a credit that goes back to the server. Effects are appended to the
 * caller's Actions, while the streams, devices and totals are shared under one mutex.
 */
#include "usbserver/InterruptPresenter.h"

#include "usbserver/InterruptStream.h"
#include "wireformat/UsbPackets.h"

#include <algorithm>
#include <memory>
#include <random>

namespace Quorvane::Usb {
namespace {

// Fixed part of a report: device at 0, endpoint at 4, epoch at 8, sequence at 12, status at 16,
// usbdStatus at 20, data length at 24, data from 28.
constexpr size_t kReportHead = 28;
constexpr uint32_t kMaxBytesPerRead = 65536;
constexpr uint32_t kDefaultBytesPerRead = 64;

// The generator sits behind a shared pointer so that copies of the function continue one sequence.
// It has no lock of its own; OnGuestUrb calls it with mutex_ held.
std::function<uint32_t()> RandomEpochs() {
  std::random_device device("/dev/urandom");
  auto generator = std::make_shared<std::mt19937>(device());
  return [generator] { return uint32_t((*generator)()); };
}

} // namespace

// A window of 0 becomes 1, and the queue is never smaller than the window, so a full window of
// reports fits: window 4 with limit 2 gives a limit of 4.
QuorvaneUsbInterruptPresenter::QuorvaneUsbInterruptPresenter(uint32_t window, uint32_t queueLimit,
                                                             std::function<uint32_t()> epochSource)
    : window_(std::max<uint32_t>(window, 1)),
      queueLimit_(std::max(queueLimit, std::max<uint32_t>(window, 1))),
      epochSource_(epochSource ? std::move(epochSource) : RandomEpochs()) {}

// Parked requests and queued reports vanish with their stream, and no completion is produced for
// them.
void QuorvaneUsbInterruptPresenter::DropDeviceLocked(uint32_t device) {
  for (auto it = streams_.begin(); it != streams_.end();)
    it = it->second.device == device ? streams_.erase(it) : std::next(it);
}

// Old streams go first, so the next request opens one with a fresh epoch and late reports from
// before count as stale. The push switch is evaluated here and its result stored.
void QuorvaneUsbInterruptPresenter::SetDevice(uint32_t device, bool canPush) {
  Platform::MutexLock lock(mutex_);
  DropDeviceLocked(device);
  devices_[device] = canPush && QuorvaneUsbInterruptPushEnabled();
}

void QuorvaneUsbInterruptPresenter::ForgetDevice(uint32_t device) {
  Platform::MutexLock lock(mutex_);
  DropDeviceLocked(device);
  devices_.erase(device);
}

// The push flag stays, so the next guest request opens a new stream.
void QuorvaneUsbInterruptPresenter::DropStreams(uint32_t device) {
  Platform::MutexLock lock(mutex_);
  DropDeviceLocked(device);
}

// The totals are kept.
void QuorvaneUsbInterruptPresenter::Clear() {
  Platform::MutexLock lock(mutex_);
  streams_.clear();
  devices_.clear();
}

bool QuorvaneUsbInterruptPresenter::Pushes(uint32_t device) {
  Platform::MutexLock lock(mutex_);
  auto it = devices_.find(device);
  return it != devices_.end() && it->second;
}

size_t QuorvaneUsbInterruptPresenter::Queued(uint32_t device, uint8_t endpoint) {
  Platform::MutexLock lock(mutex_);
  auto it = streams_.find(Key(device, endpoint));
  return it == streams_.end() ? 0 : it->second.entries.size();
}

QuorvaneUsbInterruptPresenter::Totals QuorvaneUsbInterruptPresenter::GetTotals() {
  Platform::MutexLock lock(mutex_);
  return totals_;
}

// False means the request was not taken: nothing is parked and actions is unchanged, so the caller
// still owns it.
bool QuorvaneUsbInterruptPresenter::OnGuestUrb(uint32_t device, uint8_t endpoint, uint64_t urbId,
                                               uint32_t length, Actions& actions) {
  Platform::MutexLock lock(mutex_);
  auto d = devices_.find(device);
  if (d == devices_.end() || !d->second)
    return false;
  auto [it, made] = streams_.try_emplace(Key(device, endpoint));
  Stream& s = it->second;
  if (made) {
    s.device = device;
    s.endpoint = endpoint;
    s.epoch = epochSource_();
    // The read size is fixed by the request that opens the stream; later requests only park their
    // own length.
    uint32_t perRead = length == 0 ? kDefaultBytesPerRead : std::min(length, kMaxBytesPerRead);
    actions.sends.push_back(
        QuorvaneUsbIntStreamBody(device, endpoint, 1, s.epoch, window_, perRead));
  }
  // The oldest request is timed out to make room, so the 65th parked request completes the first.
  if (s.waiters.size() >= kMaxWaiters) {
    Completion c;
    c.urbId = s.waiters.front().urbId;
    c.device = device;
    c.endpoint = endpoint;
    c.status = kTimeoutStatus;
    actions.completions.push_back(std::move(c));
    s.waiters.pop_front();
  }
  s.waiters.push_back({urbId, length});
  DeliverLocked(s, actions);
  return true;
}

void QuorvaneUsbInterruptPresenter::OnReport(const uint8_t* bytes, size_t count, Actions& actions) {
  if (!bytes || count < kReportHead)
    return;
  uint32_t length = LoadLe32(bytes + 24);
  // Subtracting from count, already known to be at least 28, cannot wrap, whereas adding the head
  // to a huge length could.
  if (count - kReportHead < length)
    return;
  Platform::MutexLock lock(mutex_);
  auto it = streams_.find(Key(LoadLe32(bytes), bytes[4]));
  uint32_t epoch = LoadLe32(bytes + 8), sequence = LoadLe32(bytes + 12);
  if (it == streams_.end() || it->second.epoch != epoch || sequence < it->second.nextSequence) {
    ++totals_.stale;
    return;
  }
  Stream& s = it->second;
  // Starting from 0, sequence 5 adds 5 gaps and expects 6 next; sequence 9 then adds 3.
  totals_.gaps += sequence - s.nextSequence;
  s.nextSequence = sequence + 1;
  ++totals_.accepted;
  if (!s.entries.empty() && s.entries.size() >= queueLimit_) {
    s.entries.pop_front();
    ++totals_.dropped;
    // A report dropped from the full queue also counts as consumed, so its credit returns to the
    // server.
    ConsumedLocked(s, actions);
  }
  Entry e;
  e.status = LoadLe32(bytes + 16);
  e.usbdStatus = LoadLe32(bytes + 20);
  if (length > 0 && e.status == 0)
    e.data.assign(bytes + kReportHead, bytes + kReportHead + length);
  s.entries.push_back(std::move(e));
  DeliverLocked(s, actions);
}

void QuorvaneUsbInterruptPresenter::Undelivered(const Completion& completion, Actions& actions) {
  // A request pushed out by OnGuestUrb had no report behind it, so there is nothing to put back.
  if (completion.status == kTimeoutStatus && completion.data.empty())
    return;
  Platform::MutexLock lock(mutex_);
  auto it = streams_.find(Key(completion.device, completion.endpoint));
  if (it == streams_.end())
    return;
  Stream& s = it->second;
  if (!s.entries.empty() && s.entries.size() >= queueLimit_) {
    // The newest report makes room, because the returned one is older and must be delivered first.
    s.entries.pop_back();
    ++totals_.dropped;
  }
  s.entries.push_front({completion.status, completion.usbdStatus, completion.data});
  // Completion had counted this report and redelivery will count it again. If the credit has
  // already been sent the count is 0, and the test keeps it from wrapping.
  if (s.consumed > 0)
    --s.consumed;
  DeliverLocked(s, actions);
}

// Pairs oldest with oldest until one queue is empty. Data beyond the request's length is
// discarded, while a length of 0 means no cut.
void QuorvaneUsbInterruptPresenter::DeliverLocked(Stream& s, Actions& actions) {
  while (!s.entries.empty() && !s.waiters.empty()) {
    Waiter w = s.waiters.front();
    s.waiters.pop_front();
    Entry e = std::move(s.entries.front());
    s.entries.pop_front();
    Completion c;
    c.urbId = w.urbId;
    c.device = s.device;
    c.endpoint = s.endpoint;
    c.status = e.status;
    c.usbdStatus = e.usbdStatus;
    c.data = std::move(e.data);
    if (w.length > 0 && c.data.size() > w.length)
      c.data.resize(w.length);
    actions.completions.push_back(std::move(c));
    ConsumedLocked(s, actions);
  }
}

void QuorvaneUsbInterruptPresenter::ConsumedLocked(Stream& s, Actions& actions) {
  ++s.consumed;
  // Credits go out in batches of 8, or of a whole window when that is smaller: with window 4,
  // waiting for 8 would leave the server without credit after 4 reports.
  if (s.consumed >= kCreditBatch || s.consumed >= window_) {
    actions.sends.push_back(
        QuorvaneUsbIntStreamBody(s.device, s.endpoint, 2, s.epoch, s.consumed, 0));
    s.consumed = 0;
  }
}

} // namespace Quorvane::Usb
