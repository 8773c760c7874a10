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

void ImpairedLink::Run() {
  LinkProfile profile;
  uint64_t version = 0;
  {
    Platform::MutexLock lock(mutex_);
    profile = profile_;
    version = profileVersion_;
  }
  // Separate streams per direction: the decisions for one direction do not depend on how its
  // datagrams interleave with the other's.
  Direction dirs[2] = {Direction(profile.seed ^ 0x51ED270B2A5C4E1Dull),
                       Direction(profile.seed ^ 0xA3B195354A39B70Dull)};
  std::vector<Item> heap;
  std::vector<std::vector<uint8_t>> pool;
  uint64_t nextOrder = 0;
  Address source;

  std::vector<uint8_t> slab(static_cast<size_t>(kSlots) * kSlotBytes);
  RecvSlot slots[kSlots];
  for (int i = 0; i < kSlots; ++i) {
    slots[i].data = slab.data() + static_cast<size_t>(i) * kSlotBytes;
    slots[i].capacity = kSlotBytes;
  }
  std::vector<uint8_t> out[2];
  std::vector<uint16_t> sizes[2];
  // SendBatch refuses a null buffer, which an empty vector would give for a run of empty
  // datagrams; reserved storage is kept across clear().
  for (std::vector<uint8_t>& o : out)
    o.reserve(static_cast<size_t>(kSlots) * 2048);

  size_t queuedBytes = 0; // bytes of every datagram queued or parked
  auto take = [&pool, &queuedBytes](const uint8_t* data, size_t length) {
    queuedBytes += length;
    std::vector<uint8_t> v;
    if (!pool.empty()) {
      v = std::move(pool.back());
      pool.pop_back();
    }
    v.assign(data, data + length);
    return v;
  };
  auto push = [&heap](Item item) {
    heap.push_back(std::move(item));
    std::push_heap(heap.begin(), heap.end(), LeavesLater{});
  };
  auto delayUs = [&profile](double draw) {
    double us = profile.delayMs * 1000.0 + (draw * 2.0 - 1.0) * profile.jitterMs * 1000.0;
    return static_cast<int64_t>(std::max(0.0, us));
  };

  while (!stop_.load()) {
    Counters delta[2];
    int64_t now = NowUs();

    int64_t nextUs = -1;
    if (!heap.empty())
      nextUs = heap.front().releaseUs;
    for (const Direction& d : dirs) {
      if (d.parked && (nextUs < 0 || d.parkedDeadlineUs < nextUs))
        nextUs = d.parkedDeadlineUs;
    }
    timespec wait{};
    timespec* waitPtr = nullptr;
    if (nextUs >= 0) {
      int64_t us = std::max<int64_t>(0, nextUs - now);
      wait.tv_sec = static_cast<time_t>(us / 1000000);
      wait.tv_nsec = static_cast<long>((us % 1000000) * 1000);
      waitPtr = &wait;
    }
    pollfd fds[3] = {
        {front_.Fd(), POLLIN, 0}, {back_.Fd(), POLLIN, 0}, {wake_.ReadFd(), POLLIN, 0}};
    int rc = ::ppoll(fds, 3, waitPtr, nullptr);
    if (rc > 0 && (fds[2].revents & POLLIN)) {
      uint8_t drain[64];
      while (::read(wake_.ReadFd(), drain, sizeof drain) > 0) {
      }
    }
    if (stop_.load())
      break;
    {
      Platform::MutexLock lock(mutex_);
      if (profileVersion_ != version) {
        profile = profile_;
        version = profileVersion_;
      }
    }

    now = NowUs();
    auto admit = [&](int dir, const uint8_t* data, size_t length) {
      Counters& c = delta[dir];
      Direction& d = dirs[dir];
      ++c.received;
      if (cut_[dir].load()) {
        ++c.cut;
        return;
      }
      // A fixed number of draws per datagram keeps the stream aligned whatever the profile.
      double lossDraw = d.rng.Unit();
      double duplicateDraw = d.rng.Unit();
      double reorderDraw = d.rng.Unit();
      double jitterDraw = d.rng.Unit();
      double copyJitterDraw = d.rng.Unit();
      if (lossDraw * 100.0 < profile.lossPercent) {
        ++c.lost;
        return;
      }
      size_t copies = duplicateDraw * 100.0 < profile.duplicatePercent ? 2 : 1;
      if (heap.size() + copies > kMaxQueued || queuedBytes + copies * length > kMaxQueuedBytes) {
        ++c.failed;
        return;
      }
      const int64_t left = d.PassBottleneck(profile, now, length);
      if (left < 0) {
        ++c.queueDrops;
        return;
      }
      Item item{left + delayUs(jitterDraw), nextOrder++, dir, take(data, length)};
      if (reorderDraw * 100.0 < profile.reorderPercent && !d.parked) {
        d.parkedDeadlineUs = item.releaseUs + int64_t{kReorderHoldMs} * 1000;
        d.parked = std::move(item);
        ++c.reordered;
      } else {
        int64_t release = item.releaseUs;
        push(std::move(item));
        if (d.parked) {
          d.parked->releaseUs = std::max(d.parked->releaseUs, release);
          d.parked->order = nextOrder++;
          push(std::move(*d.parked));
          d.parked.reset();
        }
      }
      if (copies == 2) {
        push(Item{now + delayUs(copyJitterDraw), nextOrder++, dir, take(data, length)});
        ++c.duplicated;
      }
    };

    if (rc > 0 && (fds[0].revents & (POLLIN | POLLERR))) {
      for (int round = 0; round < kReadRounds; ++round) {
        int n = front_.RecvBatch(slots, kSlots);
        if (n <= 0)
          break;
        for (int i = 0; i < n; ++i) {
          if (slots[i].from != source) {
            source = slots[i].from;
            Platform::MutexLock lock(mutex_);
            source_ = source;
          }
          admit(0, slots[i].data, slots[i].length);
        }
        if (n < kSlots)
          break;
      }
    }
    if (rc > 0 && (fds[1].revents & (POLLIN | POLLERR))) {
      for (int round = 0; round < kReadRounds; ++round) {
        int n = back_.RecvBatch(slots, kSlots);
        if (n <= 0)
          break;
        for (int i = 0; i < n; ++i) {
          // Only the target may speak on the target's side.
          if (slots[i].from != target_) {
            ++delta[1].failed;
            continue;
          }
          admit(1, slots[i].data, slots[i].length);
        }
        if (n < kSlots)
          break;
      }
    }

    now = NowUs();
    for (Direction& d : dirs) {
      if (d.parked && d.parkedDeadlineUs <= now) {
        d.parked->order = nextOrder++;
        push(std::move(*d.parked));
        d.parked.reset();
      }
    }
    for (int dir = 0; dir < 2; ++dir) {
      out[dir].clear();
      sizes[dir].clear();
    }
    while (!heap.empty() && heap.front().releaseUs <= now) {
      std::pop_heap(heap.begin(), heap.end(), LeavesLater{});
      Item item = std::move(heap.back());
      heap.pop_back();
      int dir = item.direction;
      if (cut_[dir].load()) {
        ++delta[dir].cut;
      } else if (dir == 1 && source.Empty()) {
        ++delta[dir].failed;
      } else {
        out[dir].insert(out[dir].end(), item.bytes.begin(), item.bytes.end());
        sizes[dir].push_back(static_cast<uint16_t>(item.bytes.size()));
      }
      queuedBytes -= item.bytes.size();
      // Only ordinary sizes go back to the pool, so that a burst of huge datagrams is not kept.
      if (item.bytes.capacity() <= 2048)
        pool.push_back(std::move(item.bytes));
    }
    if (pool.size() > 4096)
      pool.resize(4096);
    for (int dir = 0; dir < 2; ++dir) {
      if (sizes[dir].empty())
        continue;
      const Transport::Net::UdpSocket& socket = dir == 0 ? back_ : front_;
      const Address& to = dir == 0 ? target_ : source;
      // A datagram the kernel refuses is lost on its own; the ones after it still go.
      size_t offset = 0;
      for (size_t done = 0; done < sizes[dir].size();) {
        size_t sent = socket.SendBatch(out[dir].data() + offset, sizes[dir].data() + done,
                                       sizes[dir].size() - done, to);
        for (size_t i = 0; i < sent; ++i)
          offset += sizes[dir][done + i];
        done += sent;
        delta[dir].forwarded += sent;
        if (done < sizes[dir].size()) {
          offset += sizes[dir][done];
          ++done;
          ++delta[dir].failed;
        }
      }
    }

    Platform::MutexLock lock(mutex_);
    Add(counters_[0], delta[0]);
    Add(counters_[1], delta[1]);
  }
}

} // namespace Quorvane::Lab
