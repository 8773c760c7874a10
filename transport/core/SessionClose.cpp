// A session's close: the I/O thread stops, and the close is sent and repeated while the session
// lingers for the peer's answer.
#include "transport/core/Session.h"

#include <time.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <optional>

#include "transport/base/Clock.h"
#include "transport/base/Log.h"
#include "transport/core/FailoverMarker.h"

namespace Quorvane::Transport {

// ---- close ----------------------------------------------------------------------------------

bool Session::Close() {
  const bool wasRunning = running_.exchange(false);
  if (!wasRunning && !started_.load())
    return true;
  if (std::this_thread::get_id() == ioThreadId_.load()) {
    finishOnLoopExit_.store(true); // a callback closed its own session: finish after the pass
    return true;
  }
  MutexLock lock(closeMutex_);
  wake_.Wake();
  RenewalCanceller cancel;
  {
    MutexLock state(stateMutex_);
    cancel = renewalCancel_;
  }
  // A renewal blocks the I/O thread in a rendezvous exchange and a race; cut it short.
  if (cancel)
    cancel();
  if (thread_.joinable())
    thread_.join();
  if (!closeDone_.exchange(true))
    CloseConnections();
  return undeliveredAtClose_.load() == 0;
}

uint64_t Session::ApplicationUnackedLocked() {
  UnackedLocked(); // settles the ledger
  return ledger_.ApplicationUnacked();
}

uint64_t Session::DeliverWrittenLocked(uint64_t untilMs) {
  for (;;) {
    const uint64_t unacked = ApplicationUnackedLocked();
    const uint64_t now = Now();
    if (unacked == 0 || now >= untilMs || !quic_ || quic_->IsClosed() || !socket_)
      return unacked;
    if (quic_->TimeoutMs() == 0)
      quic_->OnTimeout();
    // Paced and within the window as any send: one flush would cut the rest off at the close.
    (void)quic_->Flush(now, nullptr);
    const uint64_t waitUs = std::clamp<uint64_t>(quic_->TimeoutUs(), kMinWaitUs,
                                                 std::min<uint64_t>(untilMs - now, kPollMs) * 1000);
    if ((socket_->WaitReadableUs(nullptr, waitUs) & Net::kSocketReadable) == 0)
      continue;
    while (reader_.Receive(*socket_) > 0) {
      const uint64_t at = Now();
      reader_.ForEach([&](const uint8_t* data, size_t length, const Net::Address& from) {
        stateMutex_.AssertHeld(); // run in place, under the caller's lock
        HandleDatagramLocked(data, length, from, at);
      });
      if (!reader_.Full())
        break;
    }
  }
}

void Session::CloseConnections() {
  // What the application sent just before closing may still sit in the queue the stopped I/O
  // thread never drained: it goes out ahead of the close, or the peer never hears it.
  DrainSendQueue();
  const uint64_t neverWritten = sendQueue_.Queued(); // no live connection took them
  MutexLock lock(stateMutex_);
  // Written is not delivered: the bytes go out as fast as the path takes them and the close
  // waits for the peer to acknowledge them, within a bound. What never could go out (no live
  // connection) and what the peer still lacks then are reported as not delivered: the
  // application's bytes only, never what the transport wrote itself (a connection's binding
  // proof). A path the session already found silent (a renewal was under way) is not waited for.
  const uint64_t deliveryStart = Now();
  const bool silent = liveness_.IsSilent(deliveryStart);
  const uint64_t undelivered = (silent ? ApplicationUnackedLocked()
                                       : DeliverWrittenLocked(deliveryStart + kCloseDeliveryMs)) +
                               neverWritten;
  undeliveredAtClose_.store(undelivered);
  if (undelivered != 0) {
    Log::Write("TransportRecovery",
               "session close left bytes undelivered bytes=%llu waited=%llums silent=%d tr=%s",
               static_cast<unsigned long long>(undelivered),
               static_cast<unsigned long long>(Now() - deliveryStart), silent ? 1 : 0,
               traceId_.c_str());
  }
  ForgetSecretsLocked();
  // Told last, once nothing of the session is left to send or let go.
  std::optional<CloseSummary> told;
  if (socket_ && (quic_ || standby_)) {
    const uint64_t code = role_ == Role::host ? kCloseHostLeft : kCloseClientLeft;
    const uint64_t start = Now();
    if (quic_ && !quic_->IsClosed())
      (void)quic_->Flush(start, nullptr); // a failed send is no reason not to close
    const uint32_t rtt = quic_ ? quic_->PathStats().rttMs : 0;
    SessionConnection* standbyConn = standby_ ? standby_->Connection() : nullptr;
    const bool active = quic_ && quic_->CloseWithCode(code, "session closed", start);
    const bool spare = standbyConn && standbyConn->CloseWithCode(code, "session closed", start);
    if (active || spare) {
      const Net::Address activePeer = quic_ ? quic_->CurrentPeer() : Net::Address();
      const Net::Address sparePeer = standbyConn ? standbyConn->CurrentPeer() : Net::Address();
      uint8_t buf[kReadBufferSize];
      unsigned heard = 0, repeats = 0, sends = 1;
      auto listen = [&](uint64_t until, bool host) -> bool {
        stateMutex_.AssertHeld(); // run in place, under the lock taken above
        for (;;) {
          const uint64_t t = Now();
          if (t >= until)
            return true;
          Net::Address from;
          ptrdiff_t n = socket_->RecvFrom(buf, sizeof buf, from, static_cast<int>(until - t));
          if (n < 0)
            return false;
          // Nothing read is no sign that the window ended: an empty datagram or a signal ends
          // the wait early, so only the clock decides.
          if (n == 0)
            continue;
          const unsigned before = heard++;
          if (host && (before & (before + 1)) == 0) {
            if (active && from == activePeer) {
              quic_->RepeatClose(Now());
              ++repeats;
            } else if (spare && from == sparePeer) {
              standbyConn->RepeatClose(Now());
              ++repeats;
            }
          }
        }
      };
      if (role_ == Role::host) {
        listen(start + std::clamp<uint32_t>(rtt, 1, 250), true);
      } else {
        for (int phase = 0; phase < 2; ++phase) {
          if (!listen(Now() + 83, false))
            break;
          if (active)
            quic_->RepeatClose(Now());
          if (spare)
            standbyConn->RepeatClose(Now());
          ++sends;
        }
      }
      told = CloseSummary{code, Now() - start, active, spare, sends, heard, repeats};
    }
  }
  const uint64_t now = Now();
  for (Ice::RelayPath* r : {relay_.get(), standby_ ? standby_->Relay() : nullptr}) {
    if (!r || !socket_)
      continue;
    std::vector<uint8_t> packet;
    Net::Address to;
    if (r->SealClose(packet, now) && to.Resolve(r->Host(), r->Port(), false)) {
      socket_->SendTo(packet.data(), packet.size(), to);
    }
  }
  if (quic_)
    quic_->Abort("session closed");
  if (standby_)
    standby_->Release("standby released");
  // The session is over: nothing queued can go anywhere any more.
  sendQueue_.Clear();
  if (told)
    TellClosedLocked(*told);
}

void Session::TellClosedLocked(const CloseSummary& s) {
  const unsigned long long lingered = s.lingeredMs;
  if (role_ == Role::host) {
    Log::Write("TransportRecovery",
               "session closed code=%s path=%s active=%d standby=%d lingered=%llums "
               "repeats=%u tr=%s",
               CloseCodeName(s.code), PathKindName(ActivePathKind()), s.active ? 1 : 0,
               s.spare ? 1 : 0, lingered, s.repeats, traceId_.c_str());
  } else {
    Log::Write("TransportRecovery",
               "session closed code=%s path=%s active=%d standby=%d lingered=%llums sends=%u "
               "heard=%u tr=%s",
               CloseCodeName(s.code), PathKindName(ActivePathKind()), s.active ? 1 : 0,
               s.spare ? 1 : 0, lingered, s.sends, s.heard, traceId_.c_str());
  }
}

void Session::ForgetSecretsLocked() {
  renewal_ = nullptr;
  renewalCancel_ = nullptr;
  binding_.reset();
  if (upgrade_) {
    carriedCandidatesDropped_ += upgrade_->PeerCandidatesDropped();
    upgrade_.reset();
  }
}

} // namespace Quorvane::Transport
