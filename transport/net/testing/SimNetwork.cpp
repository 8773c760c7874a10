/*
 * An IPv4 datagram network held in memory and run by a simulated clock. Send passes a datagram
 * through the sender's NAT and the link's loss, queue, rate and delay, then puts it in flight;
 * Deliver moves what is due past the receiver's NAT into an inbox, where Receive finds it. Nothing
 * arrives until Deliver runs. Either the owner of the clock moves time, or, after DriveTimeOnWait,
 * the waiting threads move it themselves. One non-recursive mutex guards the shared state, so
 * helpers such as FreePort, LinkFor and Translate expect it held and must not call methods that
 * lock it.
 */
#include "transport/net/testing/SimNetwork.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <thread>

#include <poll.h>

namespace Quorvane::Transport::Testing {

namespace {
// Kept per thread, because other waiters may move the clock on before this thread looks at when
// its own wait ended.
thread_local uint64_t tLastTimeOutNs = 0;

Net::Address At(const std::string& ip, uint16_t port) {
  Net::Address a;
  a.Parse(ip, port);
  return a;
}
} // namespace

// ---------------------------------------------------------------------------------------------
// SimSocket

SimSocket::~SimSocket() {
  // Reaches into the network, which must therefore outlive its sockets.
  network_.Close(*this);
}

bool SimSocket::LocalAddress(const Net::Address& peer, Net::Address& out) const {
  if (!peer.IsV4())
    return false;
  out = local_;
  return true;
}

bool SimSocket::SendTo(const uint8_t* data, size_t length, const Net::Address& to) const {
  if (!to.IsV4())
    return false;
  // The result is not looked at: a datagram lost or dropped on the link still counts as sent, as
  // with real UDP.
  network_.Send(*this, data, length, to);
  return true;
}

// Sends each datagram singly, finding it by the running sum of the sizes: {1200, 1200, 700} start
// at 0, 1200 and 2400. A refusal depends only on the destination, so the result is either 0 or
// count.
size_t SimSocket::SendBatchSegmented(const uint8_t* data, const uint16_t* sizes, size_t count,
                                     const Net::Address& to) const {
  size_t offset = 0;
  for (size_t i = 0; i < count; ++i) {
    if (!SendTo(data + offset, sizes[i], to))
      return i;
    offset += sizes[i];
  }
  return count;
}

ptrdiff_t SimSocket::RecvFrom(uint8_t* buffer, size_t capacity, Net::Address& from,
                              int timeoutMs) const {
  return network_.ReceiveWaiting(*this, buffer, capacity, from, timeoutMs);
}

int SimSocket::WaitReadable(const Net::WakePipe* wake, int timeoutMs) const {
  return network_.WaitReadable(*this, wake, timeoutMs);
}

size_t SimSocket::Queued() const {
  return network_.QueuedFor(*this);
}

// ---------------------------------------------------------------------------------------------
// SimNetwork

SimNetwork::SimNetwork(const SimClock& clock, uint64_t seed) : clock_(clock), random_(seed) {}

std::unique_ptr<SimSocket> SimNetwork::Open(const std::string& ip, uint16_t port) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (port == 0)
    port = FreePort(ip);
  const Net::Address local = At(ip, port);
  if (!local.IsV4() || inboxes_.count(local.ToString()) != 0)
    return nullptr;
  // Creating the empty inbox is what claims the address: Open and FreePort see it as taken, and
  // Deliver can reach it.
  inboxes_[local.ToString()];
  return std::unique_ptr<SimSocket>(new SimSocket(*this, local));
}

uint16_t SimNetwork::FreePort(const std::string& ip) const {
  for (uint16_t port = 40000;; ++port) {
    if (inboxes_.count(At(ip, port).ToString()) == 0)
      return port;
  }
}

void SimNetwork::SetLink(const std::string& fromIp, const std::string& toIp,
                         LinkConditions conditions) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Covers one direction only. The bottleneck's queue stays as it is, so conditions can change
  // while datagrams wait in it.
  Link& link = links_[{fromIp, toIp}];
  link.conditions = conditions;
  link.own = true;
}

void SimNetwork::SetDefaultLink(LinkConditions conditions) {
  std::lock_guard<std::mutex> lock(mutex_);
  default_ = conditions;
}

void SimNetwork::AddNat(const std::string& insideIp, const std::string& publicIp, NatKind kind) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Inside addresses given the same public address count as one private network and reach each
  // other untranslated.
  natInsideToPublic_[insideIp] = Nat{publicIp, kind};
}

std::string SimNetwork::MappingKey(const Nat& nat, const Net::Address& inside,
                                   const Net::Address& to) {
  // A symmetric NAT gives an inside socket a separate public port for each destination; otherwise
  // one port serves them all.
  return nat.kind == NatKind::symmetric ? inside.ToString() + ">" + to.ToString()
                                        : inside.ToString();
}

// Empty when the address is not behind a NAT or has not yet sent through it. The destination
// matters only for a symmetric NAT.
Net::Address SimNetwork::MappedAddress(const Net::Address& inside, const Net::Address& to) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto nat = natInsideToPublic_.find(inside.IpText());
  if (nat == natInsideToPublic_.end())
    return {};
  auto mapping = mappings_.find(MappingKey(nat->second, inside, to));
  if (mapping == mappings_.end())
    return {};
  return At(nat->second.publicIp, mapping->second.publicPort);
}

SimNetwork::Link& SimNetwork::LinkFor(const std::string& fromIp, const std::string& toIp) {
  // Pairs without their own conditions follow the default, each with a bottleneck of its own.
  Link& link = links_[{fromIp, toIp}];
  // Copied anew at each use, so a later SetDefaultLink also reaches pairs that have already
  // carried traffic.
  if (!link.own)
    link.conditions = default_;
  return link;
}

bool SimNetwork::SamePrivateNetwork(const std::string& aIp, const std::string& bIp) const {
  auto a = natInsideToPublic_.find(aIp);
  auto b = natInsideToPublic_.find(bIp);
  return a != natInsideToPublic_.end() && b != natInsideToPublic_.end() &&
         a->second.publicIp == b->second.publicIp;
}

Net::Address SimNetwork::Translate(const Net::Address& from, const Net::Address& to) {
  auto nat = natInsideToPublic_.find(from.IpText());
  if (nat == natInsideToPublic_.end() || SamePrivateNetwork(from.IpText(), to.IpText()))
    return from; // not behind a NAT, or talking inside its own private network
  const std::string key = MappingKey(nat->second, from, to);
  Mapping& mapping = mappings_[key];
  // Port 0 marks a mapping that operator[] has just created; later sends reuse the port chosen
  // here.
  if (mapping.publicPort == 0) {
    mapping.publicPort = FreePort(nat->second.publicIp);
    const Net::Address outside = At(nat->second.publicIp, mapping.publicPort);
    inboxes_[outside.ToString()]; // holds the port; nothing is ever read from it
    publicToInside_[outside.ToString()] = {from, key};
  }
  // Each send opens the way back: from that exact address and port for a symmetric NAT, otherwise
  // from any port of that IP.
  mapping.permitted.insert(nat->second.kind == NatKind::symmetric ? to.ToString() : to.IpText());
  return At(nat->second.publicIp, mapping.publicPort);
}

// Rewrites the destination from public to inside address when a mapping exists. False means the
// NAT filters the datagram out.
bool SimNetwork::ResolveInbound(const Net::Address& from, Net::Address& to) {
  auto inside = publicToInside_.find(to.ToString());
  if (inside != publicToInside_.end()) {
    const Mapping& mapping = mappings_[inside->second.second];
    const bool symmetric =
        natInsideToPublic_[inside->second.first.IpText()].kind == NatKind::symmetric;
    if (mapping.permitted.count(symmetric ? from.ToString() : from.IpText()) == 0)
      return false;
    to = inside->second.first;
    return true;
  }
  // A private address is reached only from inside its own network (behind the same NAT).
  if (natInsideToPublic_.count(to.IpText()) != 0)
    return SamePrivateNetwork(from.IpText(), to.IpText());
  return true;
}

void SimNetwork::Send(const SimSocket& socket, const uint8_t* data, size_t length,
                      const Net::Address& to) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++counts_.sent;
  const uint64_t now = clock_.NowNs();
  auto& burst = bursts_[socket.Local().ToString()];
  // Counts a socket's sends at one clock instant: three at the same time give 1, 2, 3, and the
  // next at another time starts again at 1.
  burst = {now, burst.first == now ? burst.second + 1 : 1};
  counts_.largestBurst = std::max(counts_.largestBurst, burst.second);
  // Done before the loss check, so even a datagram that gets lost opens the NAT for replies.
  const Net::Address source = Translate(socket.Local(), to);
  // Looked up by the sender's own address, not its translated one, and by the destination as the
  // sender wrote it.
  Link& link = LinkFor(socket.Local().IpText(), to.IpText());
  const LinkConditions& c = link.conditions;
  std::uniform_real_distribution<double> chance(0.0, 1.0);
  // A random number is drawn only when the link can lose, so links without loss do not shift the
  // seeded sequence.
  if (c.cut || (c.loss > 0 && chance(random_) < c.loss)) {
    ++counts_.lost;
    return;
  }
  uint64_t departure = now;
  if (c.rateBps != 0) {
    // Departures at or before now have left the bottleneck; what remains is the queue, including
    // the datagram being sent.
    while (!link.departures.empty() && link.departures.front() <= now)
      link.departures.pop_front();
    if (c.queuePackets != 0 && link.departures.size() >= c.queuePackets) {
      ++counts_.queueDrops;
      return;
    }
    const uint64_t serialiseNs = length * 8u * 1000000000u / c.rateBps;
    // A datagram starts when the one before it has left. 1250 bytes at 10,000,000 bit/s take 1 ms,
    // so two sent together on an idle link leave after 1 ms and 2 ms.
    departure = std::max(now, link.lastDepartureNs) + serialiseNs;
    link.lastDepartureNs = departure;
    link.departures.push_back(departure);
  }
  uint64_t jitterNs = 0;
  if (c.jitterMs != 0)
    jitterNs = std::uniform_int_distribution<uint64_t>(0, c.jitterMs * 1000000u)(random_);
  InFlight d;
  // Jitter is added after the bottleneck and drawn for each datagram, so a later one can overtake
  // an earlier one.
  d.arrivalNs = departure + c.delayMs * 1000000u + jitterNs;
  d.order = order_++;
  d.from = source;
  d.to = to;
  d.bytes.assign(data, data + length);
  inFlight_.push(std::move(d));
}

void SimNetwork::Deliver() {
  std::lock_guard<std::mutex> lock(mutex_);
  const uint64_t now = clock_.NowNs();
  while (!inFlight_.empty() && inFlight_.top().arrivalNs <= now) {
    InFlight d = inFlight_.top();
    inFlight_.pop();
    Net::Address to = d.to;
    // Filtering is judged on arrival, so a mapping opened while the datagram was in flight lets it
    // in.
    if (!ResolveInbound(d.from, to)) {
      ++counts_.filtered;
      continue;
    }
    auto inbox = inboxes_.find(to.ToString());
    if (inbox == inboxes_.end()) {
      ++counts_.unreachable;
      continue;
    }
    inbox->second.push_back({d.from, std::move(d.bytes)});
    ++counts_.delivered;
  }
}

uint64_t SimNetwork::NextArrivalNs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // With nothing in flight the largest value is returned, so a caller can take the minimum with
  // its own timers.
  return inFlight_.empty() ? std::numeric_limits<uint64_t>::max() : inFlight_.top().arrivalNs;
}

SimNetwork::Counts SimNetwork::Figures() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return counts_;
}

ptrdiff_t SimNetwork::Receive(const SimSocket& socket, uint8_t* buffer, size_t capacity,
                              Net::Address& from) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto inbox = inboxes_.find(socket.Local().ToString());
  if (inbox == inboxes_.end() || inbox->second.empty())
    return 0;
  Received r = std::move(inbox->second.front());
  inbox->second.pop_front();
  from = r.from;
  // A datagram longer than the buffer is cut, and the rest is gone with it.
  const size_t n = std::min(capacity, r.bytes.size());
  if (n != 0)
    std::memcpy(buffer, r.bytes.data(), n);
  return static_cast<ptrdiff_t>(n);
}

uint64_t SimNetwork::LastTimeOutNs() {
  return tLastTimeOutNs;
}

void SimNetwork::DriveTimeOnWait(SimClock& clock, std::function<void()> step) {
  // Must be the clock the network was built with: waits move this one, while Send and Deliver read
  // clock_. Set without a lock, so call it before any thread waits.
  drivenClock_ = &clock;
  step_ = std::move(step);
}

ptrdiff_t SimNetwork::ReceiveWaiting(const SimSocket& socket, uint8_t* buffer, size_t capacity,
                                     Net::Address& from, int timeoutMs) {
  // Without a driven clock the time-out is not waited out; this only looks at what is already
  // queued.
  if (drivenClock_ == nullptr || timeoutMs <= 0)
    return Receive(socket, buffer, capacity, from);
  if (!DriveUntil(timeoutMs, [&] { return QueuedFor(socket) > 0; }))
    return 0;
  return Receive(socket, buffer, capacity, from);
}

int SimNetwork::WaitReadable(const SimSocket& socket, const Net::WakePipe* wake, int timeoutMs) {
  // Looking drains the pipe, so a wake is seen once and its bit has to be kept by whoever looked.
  auto woken = [wake] { return wake != nullptr ? Net::PollReadable(wake, -1, 0) : 0; };
  auto ready = [&] { return (QueuedFor(socket) > 0 ? Net::kSocketReadable : 0) | woken(); };
  if (drivenClock_ == nullptr) {
    // Here the wait takes real time and the clock is left alone; Deliver runs before and after it
    // because another thread may move the clock meanwhile. A negative time-out counts as 0.
    Deliver();
    int bits = 0;
    if (QueuedFor(socket) == 0) {
      if (wake != nullptr)
        bits = Net::PollReadable(wake, -1, std::max(timeoutMs, 0));
      else
        ::poll(nullptr, 0, std::max(timeoutMs, 0)); // a real wait, as on a socket alone
    }
    Deliver();
    // The bits from the sleep are merged in, since ready() can no longer find a wake that the
    // sleep drained.
    return bits | ready();
  }
  int bits = 0;
  DriveUntil(timeoutMs, [&] { return (bits = ready()) != 0; });
  return bits;
}

// Alternates delivery, the step and the check, then moves time, until done holds or the time-out
// comes. The check comes before the move, so a time-out of 0 still gets one full round. Called
// without mutex_, which Deliver and done take themselves.
bool SimNetwork::DriveUntil(int timeoutMs, const std::function<bool()>& done) {
  uint64_t until = 0;
  std::multiset<uint64_t>::iterator deadline;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    until = drivenClock_->NowNs() + static_cast<uint64_t>(std::max(timeoutMs, 0)) * kDriveStepNs;
    // Registered under the same lock that read the clock, so no other waiter can move time past
    // this deadline unnoticed.
    deadline = waitDeadlines_.insert(until);
  }
  // Removes the deadline on every way out, exceptions included. One left behind would, once
  // reached, hold the clock still for all the other waiters.
  struct Leave {
    SimNetwork& network;
    std::multiset<uint64_t>::iterator deadline;
    ~Leave() {
      std::lock_guard<std::mutex> lock(network.mutex_);
      network.waitDeadlines_.erase(deadline);
    }
  } leave{*this, deadline};
  for (;;) {
    // What arrived by now reaches the other ends before they act, and their answers sent at
    // this instant reach the socket before time moves on.
    Deliver();
    if (step_) {
      // One thread steps at a time. The lock is recursive so that a step which itself waits on
      // this network can come back here on the same thread.
      std::lock_guard<std::recursive_mutex> lock(stepMutex_);
      step_();
    }
    Deliver();
    if (done())
      return true;
    if (!AdvanceTowards(until))
      return false;
  }
}

// Moves the clock at most one step towards the deadline; false only once that deadline has come.
bool SimNetwork::AdvanceTowards(uint64_t until) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const uint64_t now = drivenClock_->NowNs();
    if (now >= until) {
      tLastTimeOutNs = now;
      return false;
    }
    // Another waiter's time-out bounds the move too; when it has come, that waiter ends its wait
    // before time goes on. Reading the next arrival and moving under one lock keeps a datagram
    // sent meanwhile from being overtaken.
    const uint64_t firstDeadline = *waitDeadlines_.begin();
    if (firstDeadline > now) {
      uint64_t target = std::min({until, firstDeadline, now + kDriveStepNs});
      // Stops at the next arrival if it is nearer: one due in 300 ns moves time by at most 300 ns.
      // One already due still moves it by 1 ns, so time never stands still or goes back, and the
      // next Deliver picks it up.
      if (!inFlight_.empty())
        target = std::min(target, std::max(inFlight_.top().arrivalNs, now + 1));
      drivenClock_->SetNs(target);
      return true;
    }
  }
  // Outside the lock, so the waiter whose time has come can take it and remove its deadline.
  std::this_thread::yield();
  return true;
}

size_t SimNetwork::QueuedFor(const SimSocket& socket) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto inbox = inboxes_.find(socket.Local().ToString());
  return inbox == inboxes_.end() ? 0 : inbox->second.size();
}

void SimNetwork::Close(const SimSocket& socket) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Drops whatever was still queued and frees the address for Open. Datagrams arriving later count
  // as unreachable, while NAT mappings stay.
  inboxes_.erase(socket.Local().ToString());
}

} // namespace Quorvane::Transport::Testing
