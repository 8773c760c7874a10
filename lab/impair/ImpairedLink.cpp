#include "lab/impair/ImpairedLink.h"

#include <algorithm>
#include <ctime>
#include <deque>
#include <optional>
#include <poll.h>
#include <unistd.h>
#include <vector>

namespace Quorvane::Lab {

using Transport::ErrorCode;
using Transport::Status;
using Transport::Net::Address;
using Transport::Net::RecvSlot;

namespace {

constexpr size_t kSlotBytes = 65536;
constexpr int kSlots = 32;
// Receive rounds per socket per turn, so that a flood on one side cannot starve releases.
constexpr int kReadRounds = 8;

int64_t NowUs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// splitmix64: small, fast and the same on every platform and standard library, unlike the
// distributions of <random>.
class Rng {
public:
  explicit Rng(uint64_t seed) : state_(seed) {}
  uint64_t Next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in [0, 1).
  double Unit() { return static_cast<double>(Next() >> 11) * 0x1.0p-53; }

private:
  uint64_t state_;
};

struct Item {
  int64_t releaseUs = 0;
  uint64_t order = 0;
  int direction = 0;
  std::vector<uint8_t> bytes;
};

// Min-heap on (release time, arrival order): equal times leave in the order they were queued.
struct LeavesLater {
  bool operator()(const Item& a, const Item& b) const {
    return a.releaseUs != b.releaseUs ? a.releaseUs > b.releaseUs : a.order > b.order;
  }
};

void Add(ImpairedLink::Counters& into, const ImpairedLink::Counters& delta) {
  into.received += delta.received;
  into.forwarded += delta.forwarded;
  into.lost += delta.lost;
  into.duplicated += delta.duplicated;
  into.reordered += delta.reordered;
  into.cut += delta.cut;
  into.failed += delta.failed;
  into.queueDrops += delta.queueDrops;
}

bool IsLoopback(const Address& a) {
  if (a.IsV6())
    return a.IpText() == "::1";
  return a.IsV4() && a.IpText().rfind("127.", 0) == 0;
}

} // namespace

struct ImpairedLink::Direction {
  explicit Direction(uint64_t seed) : rng(seed) {}
  Rng rng;
  std::optional<Item> parked;
  int64_t parkedDeadlineUs = 0;
  // The bottleneck: when each datagram still in it finishes leaving, oldest first.
  std::deque<int64_t> inBottleneck;
  int64_t bottleneckFreeUs = 0;

  // The time a datagram of `length` bytes arriving at `now` has left the bottleneck, or -1 when
  // its queue is full.
  int64_t PassBottleneck(const LinkProfile& profile, int64_t now, size_t length) {
    if (profile.rateMbps <= 0)
      return now;
    while (!inBottleneck.empty() && inBottleneck.front() <= now)
      inBottleneck.pop_front();
    // The one being sent counts as well: K packets is what waits plus what is on the wire.
    if (profile.queuePackets != 0 && inBottleneck.size() >= profile.queuePackets)
      return -1;
    const auto serialiseUs =
        static_cast<int64_t>(static_cast<double>(length) * 8.0 / profile.rateMbps);
    bottleneckFreeUs = std::max(bottleneckFreeUs, now) + std::max<int64_t>(serialiseUs, 1);
    inBottleneck.push_back(bottleneckFreeUs);
    return bottleneckFreeUs;
  }
};

Status ImpairedLink::Start(const Address& target, const LinkProfile& profile,
                           const std::string& listenHost, uint16_t listenPort) {
  if (thread_.joinable())
    return Status(ErrorCode::invalid_arg, "impaired link already running");
  Address unmapped = target.Unmapped();
  if (unmapped.Empty() || unmapped.Port() == 0 || !IsLoopback(unmapped))
    return Status(ErrorCode::invalid_arg, "impaired link target must be a loopback address");
  Address local;
  std::string host = listenHost.empty() ? (unmapped.IsV6() ? "::1" : "127.0.0.1") : listenHost;
  if (!local.Parse(host, listenPort) || !IsLoopback(local))
    return Status(ErrorCode::invalid_arg, "impaired link listens on loopback only");
  if (!wake_.IsOpen())
    return Status(ErrorCode::internal, "impaired link has no wake pipe");

  Status s = front_.OpenBound(local);
  Address backLocal;
  backLocal.Parse(unmapped.IsV6() ? "::1" : "127.0.0.1", 0);
  if (s.IsOk())
    s = back_.OpenBound(backLocal);
  if (!s.IsOk()) {
    front_.Close();
    back_.Close();
    return s;
  }
  local.Parse(host, front_.LocalPort());
  listen_ = local;
  outwardPort_.store(back_.LocalPort());
  rebindsAsked_.store(0);
  target_ = unmapped;
  {
    Platform::MutexLock lock(mutex_);
    profile_ = profile;
    ++profileVersion_;
    counters_[0] = Counters{};
    counters_[1] = Counters{};
    source_.Clear();
  }
  stop_.store(false);
  thread_ = std::thread([this] { Run(); });
  return Status::Ok();
}

void ImpairedLink::Stop() {
  if (!thread_.joinable())
    return;
  stop_.store(true);
  wake_.Wake();
  thread_.join();
  front_.Close();
  back_.Close();
}

void ImpairedLink::SetProfile(const LinkProfile& profile) {
  Platform::MutexLock lock(mutex_);
  profile_ = profile;
  ++profileVersion_;
}

LinkProfile ImpairedLink::Profile() const {
  Platform::MutexLock lock(mutex_);
  return profile_;
}

void ImpairedLink::Cut() {
  Cut(LinkDirection::toTarget);
  Cut(LinkDirection::toSource);
}

void ImpairedLink::Restore() {
  Restore(LinkDirection::toTarget);
  Restore(LinkDirection::toSource);
}

void ImpairedLink::Cut(LinkDirection direction) {
  cut_[static_cast<int>(direction)].store(true);
}

void ImpairedLink::Restore(LinkDirection direction) {
  cut_[static_cast<int>(direction)].store(false);
}

void ImpairedLink::Rebind() {
  rebindsAsked_.fetch_add(1);
  wake_.Wake();
}

bool ImpairedLink::IsCut(LinkDirection direction) const {
  return cut_[static_cast<int>(direction)].load();
}

ImpairedLink::Counters ImpairedLink::Stats(LinkDirection direction) const {
  Platform::MutexLock lock(mutex_);
  return counters_[static_cast<int>(direction)];
}

Address ImpairedLink::SourceAddress() const {
  Platform::MutexLock lock(mutex_);
  return source_;
}

// The forwarding thread's state, and its turn as a state machine: wait for a datagram or the next
// release time, take up a changed profile, admit what arrived, release what has come due, send it
// and publish the turn's counts. Only the thread touches it; what the link's other callers see
// goes through the link's lock or atomics.
class ImpairedLink::Forwarder {
public:
  explicit Forwarder(ImpairedLink& link);
  // Runs turns until the link is stopped.
  void DoLoop();

private:
  enum class State { wait, refreshProfile, receive, release, send, publish, stopped };

  void DoWait();
  void DoRefreshProfile();
  void RebindIfAsked();
  void DoReceive();
  void DoRelease();
  void DoSend();
  void DoPublish();

  int64_t NextReleaseUs() const;
  void ReceiveFrom(const Transport::Net::UdpSocket& socket, int dir);
  bool CheckSender(int dir, const Address& from);
  void Admit(int dir, const uint8_t* data, size_t length);
  void Enqueue(Direction& d, Item item);
  std::vector<uint8_t> Take(const uint8_t* data, size_t length);
  void Push(Item item);
  int64_t DelayUs(double draw) const;
  void ReleaseParked();
  void Batch(Item& item);
  void SendBatch(int dir);

  ImpairedLink& link_;
  State nextState_ = State::wait;
  LinkProfile profile_; // the link's, as of its version_
  uint64_t version_ = 0;
  uint32_t rebindsDone_ = 0;
  Direction dirs_[2] = {Direction(0), Direction(0)};
  std::vector<Item> heap_;
  std::vector<std::vector<uint8_t>> pool_;
  uint64_t nextOrder_ = 0;
  Address source_;         // the source as this thread last saw it
  size_t queuedBytes_ = 0; // bytes of every datagram queued or parked
  std::vector<uint8_t> slab_;
  RecvSlot slots_[kSlots];
  std::vector<uint8_t> out_[2];
  std::vector<uint16_t> sizes_[2];
  // What the turn saw and counted.
  int64_t nowUs_ = 0;
  bool frontReadable_ = false;
  bool backReadable_ = false;
  Counters delta_[2];
};

ImpairedLink::Forwarder::Forwarder(ImpairedLink& link)
    : link_(link), slab_(static_cast<size_t>(kSlots) * kSlotBytes) {
  {
    Platform::MutexLock lock(link_.mutex_);
    profile_ = link_.profile_;
    version_ = link_.profileVersion_;
  }
  // Separate streams per direction: the decisions for one direction do not depend on how its
  // datagrams interleave with the other's.
  dirs_[0] = Direction(profile_.seed ^ 0x51ED270B2A5C4E1Dull);
  dirs_[1] = Direction(profile_.seed ^ 0xA3B195354A39B70Dull);
  for (int i = 0; i < kSlots; ++i) {
    slots_[i].data = slab_.data() + static_cast<size_t>(i) * kSlotBytes;
    slots_[i].capacity = kSlotBytes;
  }
  // SendBatch refuses a null buffer, which an empty vector would give for a run of empty
  // datagrams; reserved storage is kept across clear().
  for (std::vector<uint8_t>& o : out_)
    o.reserve(static_cast<size_t>(kSlots) * 2048);
}

void ImpairedLink::Forwarder::DoLoop() {
  while (nextState_ != State::stopped) {
    switch (nextState_) {
    case State::wait:
      DoWait();
      break;
    case State::refreshProfile:
      DoRefreshProfile();
      break;
    case State::receive:
      DoReceive();
      break;
    case State::release:
      DoRelease();
      break;
    case State::send:
      DoSend();
      break;
    case State::publish:
      DoPublish();
      break;
    case State::stopped:
      break;
    }
  }
}

// Blocks until a socket is readable, the wake pipe is written or the next datagram comes due.
void ImpairedLink::Forwarder::DoWait() {
  if (link_.stop_.load()) {
    nextState_ = State::stopped;
    return;
  }
  nowUs_ = NowUs();
  const int64_t nextUs = NextReleaseUs();
  timespec wait{};
  timespec* waitPtr = nullptr;
  if (nextUs >= 0) {
    int64_t us = std::max<int64_t>(0, nextUs - nowUs_);
    wait.tv_sec = static_cast<time_t>(us / 1000000);
    wait.tv_nsec = static_cast<long>((us % 1000000) * 1000);
    waitPtr = &wait;
  }
  pollfd fds[3] = {{link_.front_.Fd(), POLLIN, 0},
                   {link_.back_.Fd(), POLLIN, 0},
                   {link_.wake_.ReadFd(), POLLIN, 0}};
  int rc = ::ppoll(fds, 3, waitPtr, nullptr);
  if (rc > 0 && (fds[2].revents & POLLIN)) {
    uint8_t drain[64];
    while (::read(link_.wake_.ReadFd(), drain, sizeof drain) > 0) {
    }
  }
  frontReadable_ = rc > 0 && (fds[0].revents & (POLLIN | POLLERR));
  backReadable_ = rc > 0 && (fds[1].revents & (POLLIN | POLLERR));
  nextState_ = link_.stop_.load() ? State::stopped : State::refreshProfile;
}

// The earliest of the queue's head and the parked datagrams' deadlines; -1 when nothing waits.
int64_t ImpairedLink::Forwarder::NextReleaseUs() const {
  int64_t nextUs = -1;
  if (!heap_.empty())
    nextUs = heap_.front().releaseUs;
  for (const Direction& d : dirs_) {
    if (d.parked && (nextUs < 0 || d.parkedDeadlineUs < nextUs))
      nextUs = d.parkedDeadlineUs;
  }
  return nextUs;
}

void ImpairedLink::Forwarder::DoRefreshProfile() {
  {
    Platform::MutexLock lock(link_.mutex_);
    if (link_.profileVersion_ != version_) {
      profile_ = link_.profile_;
      version_ = link_.profileVersion_;
    }
  }
  RebindIfAsked();
  nextState_ = State::receive;
}

// Only this thread reads or sends on back_, so it is replaced here, between turns.
void ImpairedLink::Forwarder::RebindIfAsked() {
  const uint32_t asked = link_.rebindsAsked_.load();
  if (asked == rebindsDone_)
    return;
  rebindsDone_ = asked;
  Address local;
  local.Parse(link_.target_.IsV6() ? "::1" : "127.0.0.1", 0);
  Transport::Net::UdpSocket fresh;
  if (!fresh.OpenBound(local).IsOk())
    return; // keeps the old port: the rebinding did not happen
  link_.back_ = std::move(fresh);
  backReadable_ = false; // that was the old socket
  link_.outwardPort_.store(link_.back_.LocalPort());
}

void ImpairedLink::Forwarder::DoReceive() {
  nowUs_ = NowUs();
  if (frontReadable_)
    ReceiveFrom(link_.front_, 0);
  if (backReadable_)
    ReceiveFrom(link_.back_, 1);
  nextState_ = State::release;
}

void ImpairedLink::Forwarder::ReceiveFrom(const Transport::Net::UdpSocket& socket, int dir) {
  for (int round = 0; round < kReadRounds; ++round) {
    int n = socket.RecvBatch(slots_, kSlots);
    if (n <= 0)
      break;
    for (int i = 0; i < n; ++i) {
      if (CheckSender(dir, slots_[i].from))
        Admit(dir, slots_[i].data, slots_[i].length);
    }
    if (n < kSlots)
      break;
  }
}

// The source may send from anywhere (the link answers where it last sent from); only the target
// may speak on the target's side.
bool ImpairedLink::Forwarder::CheckSender(int dir, const Address& from) {
  if (dir == 1) {
    if (from == link_.target_)
      return true;
    ++delta_[1].failed;
    return false;
  }
  if (from != source_) {
    source_ = from;
    Platform::MutexLock lock(link_.mutex_);
    link_.source_ = source_;
  }
  return true;
}

void ImpairedLink::Forwarder::Admit(int dir, const uint8_t* data, size_t length) {
  Counters& c = delta_[dir];
  Direction& d = dirs_[dir];
  ++c.received;
  if (link_.cut_[dir].load()) {
    ++c.cut;
    return;
  }
  // A fixed number of draws per datagram keeps the stream aligned whatever the profile.
  double lossDraw = d.rng.Unit();
  double duplicateDraw = d.rng.Unit();
  double reorderDraw = d.rng.Unit();
  double jitterDraw = d.rng.Unit();
  double copyJitterDraw = d.rng.Unit();
  if (lossDraw * 100.0 < profile_.lossPercent) {
    ++c.lost;
    return;
  }
  size_t copies = duplicateDraw * 100.0 < profile_.duplicatePercent ? 2 : 1;
  if (heap_.size() + copies > kMaxQueued || queuedBytes_ + copies * length > kMaxQueuedBytes) {
    ++c.failed;
    return;
  }
  const int64_t left = d.PassBottleneck(profile_, nowUs_, length);
  if (left < 0) {
    ++c.queueDrops;
    return;
  }
  Item item{left + DelayUs(jitterDraw), nextOrder_++, dir, Take(data, length)};
  if (reorderDraw * 100.0 < profile_.reorderPercent && !d.parked) {
    d.parkedDeadlineUs = item.releaseUs + int64_t{kReorderHoldMs} * 1000;
    d.parked = std::move(item);
    ++c.reordered;
  } else {
    Enqueue(d, std::move(item));
  }
  if (copies == 2) {
    Push(Item{nowUs_ + DelayUs(copyJitterDraw), nextOrder_++, dir, Take(data, length)});
    ++c.duplicated;
  }
}

// Queues a datagram that is not held back; the direction's parked one, if any, now leaves right
// behind it.
void ImpairedLink::Forwarder::Enqueue(Direction& d, Item item) {
  int64_t release = item.releaseUs;
  Push(std::move(item));
  if (d.parked) {
    d.parked->releaseUs = std::max(d.parked->releaseUs, release);
    d.parked->order = nextOrder_++;
    Push(std::move(*d.parked));
    d.parked.reset();
  }
}

std::vector<uint8_t> ImpairedLink::Forwarder::Take(const uint8_t* data, size_t length) {
  queuedBytes_ += length;
  std::vector<uint8_t> v;
  if (!pool_.empty()) {
    v = std::move(pool_.back());
    pool_.pop_back();
  }
  v.assign(data, data + length);
  return v;
}

void ImpairedLink::Forwarder::Push(Item item) {
  heap_.push_back(std::move(item));
  std::push_heap(heap_.begin(), heap_.end(), LeavesLater{});
}

int64_t ImpairedLink::Forwarder::DelayUs(double draw) const {
  double us = profile_.delayMs * 1000.0 + (draw * 2.0 - 1.0) * profile_.jitterMs * 1000.0;
  return static_cast<int64_t>(std::max(0.0, us));
}

// Moves every datagram that has come due into its direction's outgoing batch.
void ImpairedLink::Forwarder::DoRelease() {
  nowUs_ = NowUs();
  ReleaseParked();
  for (int dir = 0; dir < 2; ++dir) {
    out_[dir].clear();
    sizes_[dir].clear();
  }
  while (!heap_.empty() && heap_.front().releaseUs <= nowUs_) {
    std::pop_heap(heap_.begin(), heap_.end(), LeavesLater{});
    Item item = std::move(heap_.back());
    heap_.pop_back();
    Batch(item);
  }
  if (pool_.size() > 4096)
    pool_.resize(4096);
  nextState_ = State::send;
}

// A parked datagram whose hold has run out leaves on its own, no later one having come to pass it.
void ImpairedLink::Forwarder::ReleaseParked() {
  for (Direction& d : dirs_) {
    if (d.parked && d.parkedDeadlineUs <= nowUs_) {
      d.parked->order = nextOrder_++;
      Push(std::move(*d.parked));
      d.parked.reset();
    }
  }
}

void ImpairedLink::Forwarder::Batch(Item& item) {
  int dir = item.direction;
  if (link_.cut_[dir].load()) {
    ++delta_[dir].cut;
  } else if (dir == 1 && source_.Empty()) {
    ++delta_[dir].failed;
  } else {
    out_[dir].insert(out_[dir].end(), item.bytes.begin(), item.bytes.end());
    sizes_[dir].push_back(static_cast<uint16_t>(item.bytes.size()));
  }
  queuedBytes_ -= item.bytes.size();
  // Only ordinary sizes go back to the pool, so that a burst of huge datagrams is not kept.
  if (item.bytes.capacity() <= 2048)
    pool_.push_back(std::move(item.bytes));
}

void ImpairedLink::Forwarder::DoSend() {
  for (int dir = 0; dir < 2; ++dir) {
    if (!sizes_[dir].empty())
      SendBatch(dir);
  }
  nextState_ = State::publish;
}

void ImpairedLink::Forwarder::SendBatch(int dir) {
  const Transport::Net::UdpSocket& socket = dir == 0 ? link_.back_ : link_.front_;
  const Address& to = dir == 0 ? link_.target_ : source_;
  // A datagram the kernel refuses is lost on its own; the ones after it still go.
  size_t offset = 0;
  for (size_t done = 0; done < sizes_[dir].size();) {
    size_t sent = socket.SendBatch(out_[dir].data() + offset, sizes_[dir].data() + done,
                                   sizes_[dir].size() - done, to);
    for (size_t i = 0; i < sent; ++i)
      offset += sizes_[dir][done + i];
    done += sent;
    delta_[dir].forwarded += sent;
    if (done < sizes_[dir].size()) {
      offset += sizes_[dir][done];
      ++done;
      ++delta_[dir].failed;
    }
  }
}

void ImpairedLink::Forwarder::DoPublish() {
  {
    Platform::MutexLock lock(link_.mutex_);
    Add(link_.counters_[0], delta_[0]);
    Add(link_.counters_[1], delta_[1]);
  }
  delta_[0] = Counters{};
  delta_[1] = Counters{};
  nextState_ = State::wait;
}

void ImpairedLink::Run() {
  Forwarder forwarder(*this);
  forwarder.DoLoop();
}

} // namespace Quorvane::Lab
