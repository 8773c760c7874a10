// The rendezvous client's requests: frames out, and the reader that routes every reply to the
// request waiting for it and every notice to its handler.
#include "transport/rendezvous/RendezvousClient.h"
#include "transport/tls/TlsIdentity.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <system_error>

#include "base/LogText.h"
#include "transport/base/Clock.h"
#include "transport/base/Log.h"
#include "transport/base/Ulid.h"
#include "transport/crypto/Base64.h"
#include "transport/crypto/Crypto.h"
#include "transport/rendezvous/RendezvousClientImpl.h"
#include "transport/rendezvous/WebSocket.h"

#if !defined(OPENSSL_IS_BORINGSSL)
#error "the rendezvous client is built against BoringSSL only"
#endif

namespace Quorvane::Transport::Rendezvous {
namespace {
using Detail::kTag;
constexpr size_t kReadChunk = 4096;
// Bounds one quiet read, so that RunReader looks at readerRunning_ and at an owed pong again about
// every 200 ms.
constexpr int kReaderWaitMs = 200;

// What the service sends in words (a close reason, an error code, a trace id) is the service's
// choice of bytes: a line shows a bounded, visible copy of it.
constexpr size_t kPeerTextBound = 128;
std::string PeerText(std::string_view text) {
  return Base::LogText(text, kPeerTextBound);
}
} // namespace

// config_ is declared first in the class, so the later members can be built from it after the
// argument was moved away. clock_ is a reference: a clock passed in the config must outlive the
// client.
RendezvousClient::RendezvousClient(RendezvousConfig config)
    : config_(std::move(config)), clock_(config_.clock != nullptr ? *config_.clock : SteadyClock()),
      impl_(std::make_unique<Impl>()), selector_(config_.urls), entries_(config_.urls),
      traceId_(config_.traceId) {
  const std::string remembered = RememberedEndpoint(entries_);
  // The remembered address counts only if the selector accepts it. ConnectedEndpoint() can
  // therefore name an endpoint before a connection has been made.
  if (!remembered.empty() && selector_.PreferUrl(remembered))
    connectedEndpoint_ = remembered;
}

RendezvousClient::~RendezvousClient() {
  // Destroying the client from one of its own handlers would leave the reader running on a dead
  // object.
  assert(!readerThread_.joinable() || readerThread_.get_id() != std::this_thread::get_id());
  Stop();
  // A std::thread that is still joinable when destroyed ends the process, and the reader uses
  // impl_ and the handlers, so the connection has to be taken down before the members go.
  Disconnect();
}

void RendezvousClient::SetTraceId(std::string traceId) {
  // SendFrame copies the id under this mutex, so a change applies from the next frame that has not
  // yet made its copy.
  MutexLock lock(stateMutex_);
  traceId_ = std::move(traceId);
}

std::string RendezvousClient::ConnectedEndpoint() const {
  MutexLock lock(stateMutex_);
  return connectedEndpoint_;
}

std::vector<size_t> RendezvousClient::DialOrder() const {
  MutexLock lock(stateMutex_);
  return selector_.DialOrder();
}

void RendezvousClient::SetIncomingSessionHandler(IncomingSessionHandler handler) {
  // Declared before the lock and so destroyed after it: whatever the previous handler captured is
  // released with the mutex free, and its destructor may call back into this client.
  IncomingSessionHandler old;
  MutexLock lock(stateMutex_);
  old = std::move(incomingHandler_);
  incomingHandler_ = std::move(handler);
}

void RendezvousClient::SetCandidatesHandler(CandidatesHandler handler) {
  // Dispatch runs a copy taken under this mutex, so the previous handler may still run after this
  // returns; anything it captured by reference must live that long.
  MutexLock lock(stateMutex_);
  candidatesHandler_ = std::move(handler);
}

void RendezvousClient::SetErrorHandler(ErrorHandler handler) {
  MutexLock lock(stateMutex_);
  errorHandler_ = std::move(handler);
}

void RendezvousClient::SetSessionCloseHandler(SessionCloseHandler handler) {
  MutexLock lock(stateMutex_);
  sessionCloseHandler_ = std::move(handler);
}

void RendezvousClient::SetDisconnectedHandler(DisconnectedHandler handler) {
  MutexLock lock(stateMutex_);
  disconnectedHandler_ = std::move(handler);
}
// ---- frames and requests ----

Status RendezvousClient::SendFrame(RendezvousMessageType type, const std::vector<uint8_t>& payload,
                                   const std::string& id) {
  // Only an early way out: the connection can still go down between this check and the write.
  if (!IsConnected())
    return Status(ErrorCode::closed, "rendezvous not connected");
  {
    // Noted before the write, because Dispatch consults the sent ids to tell a late answer from a
    // reply under an unknown id, and the answer may come as soon as the bytes are out.
    MutexLock lock(impl_->waiterMutex);
    impl_->RememberSentLocked(id);
  }
  std::string trace;
  {
    MutexLock lock(stateMutex_);
    trace = traceId_;
  }
  std::vector<uint8_t> envelope = EncodeEnvelope(type, id, trace, payload);
  // The limit covers the envelope alone; the WebSocket header and mask come on top of it.
  if (envelope.size() > kMaxEnvelopeBytes) {
    Crypto::SecureZero(envelope.data(), envelope.size());
    return Status(ErrorCode::frame_too_large, "control frame over 64 KiB");
  }
  uint8_t key[4];
  // Frames from a client must be masked with an unpredictable key, so without entropy the request
  // is not sent at all.
  if (!Crypto::RandomBytes(key, sizeof key)) {
    Crypto::SecureZero(envelope.data(), envelope.size());
    return Status(ErrorCode::internal, "no entropy for websocket mask");
  }
  std::vector<uint8_t> frame;
  // The longest header takes 14 bytes: 2 fixed, 8 of extended length and 4 of mask. Reserving for
  // it avoids a reallocation, which would free a buffer that the wipe below never reaches.
  frame.reserve(envelope.size() + 14);
  AppendWsFrame(frame, kWsBinary, envelope.data(), envelope.size(), key);
  const bool written = WriteAll(frame.data(), frame.size());
  // Requests carry tokens and tickets; no copy outlives the send.
  Crypto::SecureZero(envelope.data(), envelope.size());
  Crypto::SecureZero(frame.data(), frame.size());
  if (!written)
    return Status(ErrorCode::network, "control frame write failed");
  return Status::Ok();
}

Result<RendezvousEnvelope> RendezvousClient::Request(RendezvousMessageType type,
                                                     const std::vector<uint8_t>& payload,
                                                     RendezvousMessageType replyType,
                                                     uint32_t timeoutMs,
                                                     const std::atomic<bool>* cancelled) {
  // Shared with the map, since Disconnect may clear the map while this call still has to read the
  // outcome.
  auto waiter = std::make_shared<Impl::Waiter>();
  waiter->expected = replyType;
  const std::string id = NewUlid();
  // Counted from before the send: once the service has the request, its deadline is set.
  const uint64_t deadline = NowMs() + timeoutMs;
  // Registered before the send, so that the reader can route a quick reply; the write itself
  // runs without the waiter mutex, which the reader needs for every reply it routes.
  {
    MutexLock lock(impl_->waiterMutex);
    impl_->waiters[id] = waiter;
  }
  Status sent = SendFrame(type, payload, id);
  MutexLock lock(impl_->waiterMutex);
  if (!sent.IsOk()) {
    // No reply will come for this id; a waiter left behind could be picked by Dispatch when it
    // matches a reply by type.
    impl_->waiters.erase(id);
    return sent;
  }
  auto givenUp = [cancelled] { return cancelled != nullptr && cancelled->load(); };
  // The clock may be another than the one the condition variable waits on: the wait ends at the
  // time left by the clock, or earlier when WakeWaiters says it moved, and then looks again.
  while (!waiter->done && !givenUp()) {
    const uint64_t now = NowMs();
    if (now >= deadline)
      break;
    // The check above keeps the unsigned difference positive: with the deadline at 15000 and now
    // at 12000, this waits 3000 ms at most. The condition variable is shared by all requests, so a
    // wake-up meant for another one just goes round the loop again.
    impl_->waiterCv.WaitFor(lock, std::chrono::milliseconds(deadline - now));
  }
  impl_->waiters.erase(id);
  // Sampled under the lock and tested first below, so a reply that arrived before the cancel was
  // noticed still counts.
  const bool done = waiter->done;
  // Dispatch, RunReader and Disconnect reach a waiter only through the map and under the mutex.
  // Now that it is out of the map, this thread can read it and move from it without the lock.
  lock.Unlock();
  // The flag is read again here, so a cancel that coincides with the time-out is reported as
  // closed.
  if (!done && givenUp())
    return Status(ErrorCode::closed, std::string("gave up waiting for ") + MessageTypeName(type));
  if (!done) {
    return Status(ErrorCode::timeout, std::string("no reply to ") + MessageTypeName(type));
  }
  // Done does not mean answered: an error reply and a lost connection also set it, with the reason
  // in status.
  if (!waiter->status.IsOk())
    return waiter->status;
  return std::move(waiter->reply);
}

Result<ClientHelloOk> RendezvousClient::RequestHelloOk(RendezvousMessageType type,
                                                       const std::vector<uint8_t>& payload,
                                                       RendezvousMessageType replyType,
                                                       const std::atomic<bool>* cancelled) {
  Result<RendezvousEnvelope> reply =
      Request(type, payload, replyType, config_.requestTimeoutMs, cancelled);
  if (!reply.Ok())
    return reply.GetStatus();
  Result<ClientHelloOk> decoded = DecodeClientHelloOk(reply->payload);
  // Dispatch moved the envelope to this request, so its own wipe no longer covers the payload. It
  // is wiped here whether or not the decoding worked.
  CborWipe(reply->payload);
  return decoded;
}

Result<ClientHelloOk> RendezvousClient::ClientHello(const Rendezvous::ClientHello& hello) {
  // Kept in a named buffer so that it can be wiped: SendFrame clears the envelope and frame it
  // builds, not its input.
  std::vector<uint8_t> payload = EncodeClientHello(hello);
  Result<ClientHelloOk> result = RequestHelloOk(RendezvousMessageType::client_hello, payload,
                                                RendezvousMessageType::client_hello_ok);
  Crypto::SecureZero(payload.data(), payload.size()); // carried the session token
  return result;
}

Result<ClientHelloOk> RendezvousClient::AttachSession(const SessionAttachRequest& request) {
  // The reply has a type of its own but is decoded as a ClientHelloOk, like the answers to
  // ClientHello and Resume.
  return RequestHelloOk(RendezvousMessageType::session_attach, EncodeSessionAttach(request),
                        RendezvousMessageType::session_attach_ok);
}

Result<ClientHelloOk> RendezvousClient::Resume(const ResumeRequest& request,
                                               const std::atomic<bool>* cancelled) {
  std::vector<uint8_t> payload = EncodeResume(request);
  // Waits for the same reply type as ClientHello. If both are pending and a reply bears no known
  // id, the first match in the waiter map gets it.
  Result<ClientHelloOk> result = RequestHelloOk(RendezvousMessageType::resume, payload,
                                                RendezvousMessageType::client_hello_ok, cancelled);
  Crypto::SecureZero(payload.data(), payload.size()); // carried the resume ticket
  return result;
}

Status RendezvousClient::SendCandidates(const CandidatesMessage& message) {
  // Sent one way: the id is fresh but no waiter is registered, so Ok means only that the frame was
  // written. An error that comes back under this id can still reach the error handler.
  return SendFrame(RendezvousMessageType::candidates, EncodeCandidates(message), NewUlid());
}

Status RendezvousClient::SendSessionResult(const SessionResult& result) {
  return SendFrame(RendezvousMessageType::session_result, EncodeSessionResult(result), NewUlid());
}

// ---- reader ----

void RendezvousClient::RunReader(std::vector<uint8_t> initial) {
  WsReader reader;
  // The bytes handed over at the start may already hold whole frames, so they are parsed before
  // the first read; otherwise those frames would sit until the service sent more.
  reader.Append(initial.data(), initial.size());
  std::vector<uint8_t> chunk(kReadChunk);
  bool running = true;
  bool readSince = !initial.empty();
  while (running) {
    WsEvent event;
    // One read can bring several frames, so all complete ones are handled before the next read. A
    // close clears running, and frames behind it are not dispatched.
    while (running && reader.Next(event)) {
      switch (event.kind) {
      case WsEvent::Kind::message: {
        Result<RendezvousEnvelope> envelope =
            DecodeEnvelope(event.payload.data(), event.payload.size());
        // Replies carry binding keys, relay secrets and tickets: the raw copy goes at once.
        Crypto::SecureZero(event.payload.data(), event.payload.size());
        if (envelope.Ok()) {
          Dispatch(std::move(envelope.Value()));
        } else {
          // A message that does not decode is dropped and the connection goes on, since the frame
          // boundaries are still known.
          peerLog_.Write(NowMs(), "control frame rejected reason=%s",
                         ErrorCodeName(envelope.Code()));
        }
        break;
      }
      case WsEvent::Kind::close:
        running = false;
        break;
      case WsEvent::Kind::ping:
        AnswerPing(event.payload);
        break;
      case WsEvent::Kind::pong:
        break;
      }
    }
    // After a framing error the start of the next frame is unknown, so the connection has to end.
    if (reader.Failed()) {
      Log::Write(kTag, "control frame rejected reason=%s", ErrorCodeName(reader.Failure().code));
      running = false;
    }
    if (!running || !readerRunning_.load(std::memory_order_acquire))
      break;
    TryWritePendingPong();
    // The last record's decryption and the decoding of what it carried ran in frames below this
    // one; their leftovers (a reply's keys, secrets and tickets) would wait through the next read.
    if (readSince) {
      Crypto::WipeStackBelow();
      readSince = false;
    }
    // Zero is a quiet interval and goes round again; a negative result ends the reader.
    const int n = ReadSome(chunk.data(), chunk.size(), kReaderWaitMs, false);
    if (n < 0)
      break;
    if (n > 0) {
      reader.Append(chunk.data(), static_cast<size_t>(n));
      readSince = true;
    }
    Crypto::SecureZero(chunk.data(), chunk.size());
  }
  Crypto::SecureZero(initial.data(), initial.size());
  readerRunning_.store(false, std::memory_order_release);

  // Cleared before the waiters are swept. A request registered before the sweep is failed by it,
  // and one registered later finds IsConnected() false in SendFrame, so neither sits out its full
  // time-out.
  connected_.store(false, std::memory_order_release);
  DisconnectedHandler disconnected;
  {
    MutexLock lock(stateMutex_);
    disconnected = disconnectedHandler_;
  }
  {
    MutexLock lock(impl_->waiterMutex);
    for (auto& [id, waiter] : impl_->waiters) {
      // A waiter that already has its answer keeps it. The entries stay in the map, as each
      // Request erases its own.
      if (!waiter->done) {
        waiter->status = Status(ErrorCode::closed, "rendezvous connection lost");
        waiter->done = true;
      }
    }
    impl_->waiterCv.NotifyAll();
  }
  // Runs whatever ended the loop, a requested stop included, and after the waiters have been
  // failed.
  if (disconnected)
    disconnected();
}

void RendezvousClient::AnswerPing(const std::vector<uint8_t>& payload) {
  {
    MutexLock lock(impl_->pongMutex);
    // A newer ping replaces one not yet answered, so at most one pong is owed; the WebSocket
    // protocol allows answering only the latest. Payload and flag change under one mutex, so they
    // always match.
    impl_->pendingPong = payload;
    impl_->pongOwed.store(true);
  }
  TryWritePendingPong();
}

void RendezvousClient::TryWritePendingPong() {
  if (!impl_->pongOwed.load())
    return;
  // Giving up loses nothing: pongOwed stays set for a later attempt.
  if (!impl_->sendMutex.TryLock())
    return;
  WritePendingPongLocked();
  impl_->sendMutex.Unlock();
}

void RendezvousClient::WritePendingPongLocked() {
  std::vector<uint8_t> payload;
  {
    MutexLock lock(impl_->pongMutex);
    // The exchange claims the pong, so it is written once. The payload is swapped out so that the
    // write below runs without pongMutex, and the reader can store a new ping while a slow write
    // goes on.
    if (!impl_->pongOwed.exchange(false))
      return;
    payload.swap(impl_->pendingPong);
  }
  uint8_t key[4] = {0, 0, 0, 0};
  Crypto::RandomBytes(key, sizeof key); // any four bytes form a valid key
  std::vector<uint8_t> pong;
  AppendWsFrame(pong, kWsPong, payload.data(), payload.size(), key);
  WriteAllLocked(pong.data(), pong.size());
}

void RendezvousClient::Dispatch(RendezvousEnvelope envelope) {
  // Whatever is left of the envelope when this returns is wiped (a reply routed to its request
  // is moved there whole and wiped once decoded).
  struct Wipe {
    CborValue& value;
    ~Wipe() { CborWipe(value); }
  } wipe{envelope.payload};
  // Read now, because the envelope may be moved into a waiter below.
  const bool isError = envelope.type == RendezvousMessageType::error;
  bool routed = false;
  {
    MutexLock lock(impl_->waiterMutex);
    std::shared_ptr<Impl::Waiter> target;
    // Matching goes by id first. An id that finds a finished waiter leaves target empty, so a
    // second answer cannot overwrite the first.
    auto it = envelope.id.empty() ? impl_->waiters.end() : impl_->waiters.find(envelope.id);
    if (it != impl_->waiters.end()) {
      // An id names exactly one request.
      if (!it->second->done)
        target = it->second;
    } else if (!envelope.id.empty() && impl_->sentIdSet.count(envelope.id) != 0) {
      // A late answer to a request that gave up: it must not complete another request.
    } else {
      // No id, or one this client never sent (a service answering with fresh ids): by type.
      for (auto& [id, waiter] : impl_->waiters) {
        if (waiter->done)
          continue;
        // An error does not show which reply type it stands for, so it goes to the first pending
        // waiter. Other replies need the type: with waiters for client_hello_ok and
        // session_attach_ok, a session_attach_ok under an unknown id passes over the first and
        // completes the second.
        if (isError || waiter->expected == envelope.type) {
          target = waiter;
          break;
        }
      }
    }
    if (target) {
      if (isError) {
        // The envelope is only read here, not moved, because the error case further down decodes
        // it again for the log and the handler.
        const RendezvousError error = DecodeErrorMessage(envelope.payload);
        target->status = Status(ErrorCodeFromText(error.code), error.detail);
      } else {
        target->reply = std::move(envelope);
      }
      target->done = true;
      routed = true;
      // All requests wait on one condition variable, so waking just one could wake the wrong one.
      impl_->waiterCv.NotifyAll();
    }
  }
  // A routed reply has been moved from and must not be looked at again. A routed error goes on, so
  // that the log, the draining mark and the error handler see it too.
  if (routed && !isError)
    return;

  IncomingSessionHandler incoming;
  CandidatesHandler candidates;
  ErrorHandler errorHandler;
  SessionCloseHandler sessionClose;
  {
    // Copied so that the handlers run without the mutex: a handler that sends a frame or sets
    // another handler takes it itself.
    MutexLock lock(stateMutex_);
    incoming = incomingHandler_;
    candidates = candidatesHandler_;
    errorHandler = errorHandler_;
    sessionClose = sessionCloseHandler_;
  }
  switch (envelope.type) {
  case RendezvousMessageType::session_incoming: {
    Result<SessionIncoming> record = DecodeSessionIncoming(envelope.payload);
    if (!record.Ok()) {
      peerLog_.Write(NowMs(), "session.incoming rejected reason=%s", ErrorCodeName(record.Code()));
      break;
    }
    // The record's own trace wins; the envelope's only fills a gap.
    if (record->trace.empty())
      record->trace = envelope.trace;
    if (incoming)
      incoming(*record);
    break;
  }
  case RendezvousMessageType::candidates:
  case RendezvousMessageType::peer_candidates: {
    Result<CandidatesMessage> record = DecodeCandidates(envelope.payload);
    if (record.Ok() && candidates)
      candidates(*record);
    break;
  }
  case RendezvousMessageType::session_close: {
    Result<SessionCloseMessage> record = DecodeSessionClose(envelope.payload);
    if (!record.Ok()) {
      peerLog_.Write(NowMs(), "session.close rejected reason=%s tr=%s",
                     PeerText(record.Detail()).c_str(), PeerText(envelope.trace).c_str());
      break;
    }
    closeLog_.Write(NowMs(), "session.close session=%s reason=%s tr=%s",
                    SessionIdText(record->sessionId).c_str(), PeerText(record->reason).c_str(),
                    PeerText(envelope.trace).c_str());
    if (sessionClose)
      sessionClose(*record);
    break;
  }
  case RendezvousMessageType::error: {
    const RendezvousError error = DecodeErrorMessage(envelope.payload);
    errorLog_.Write(NowMs(), "rendezvous error code=%s tr=%s", PeerText(error.code).c_str(),
                    PeerText(envelope.trace).c_str());
    // Only the selector is told; the connection is not closed here. The lock ends with this block,
    // before the handler runs.
    if (error.code == "draining") {
      MutexLock lock(stateMutex_);
      if (auto current = selector_.Current())
        selector_.MarkDraining(*current);
    }
    if (errorHandler)
      errorHandler(error);
    break;
  }
  default:
    // Late answers and second answers of a plain reply type end here. Without an id there is no
    // request to name, so nothing is logged.
    if (!envelope.id.empty()) {
      peerLog_.Write(NowMs(), "rendezvous reply dropped type=%s id=%s reason=no_waiter tr=%s",
                     PeerText(envelope.typeName).c_str(), PeerText(envelope.id).c_str(),
                     PeerText(envelope.trace).c_str());
    }
    break;
  }
}

void RendezvousClient::WakeWaiters() {
  {
    // Taking the mutex closes the gap between a request's look at its cancel flag and the start of
    // its wait, where a notification would be lost. The caller must set the flag or move the clock
    // before calling this.
    MutexLock lock(impl_->waiterMutex);
    impl_->waiterCv.NotifyAll();
  }
  // Threads waiting on the socket do not watch the condition variable and need a wake-up of their
  // own.
  impl_->wake.Wake();
}

void RendezvousClient::Disconnect() {
  // Held to the end, so that no Connect can start a new connection halfway through.
  MutexLock connectLock(connectMutex_);
  CloseConnection();
  StopReader();
  // Taken only after StopReader: the reader needs this mutex to fail its waiters on the way out,
  // so holding it across the join would deadlock.
  MutexLock lock(impl_->waiterMutex);
  // When this runs on the reader thread there is no join, and RunReader's own sweep has yet to
  // happen; this one releases the waiting requests.
  for (auto& [id, waiter] : impl_->waiters) {
    waiter->status = Status(ErrorCode::closed, "rendezvous disconnected");
    waiter->done = true;
  }
  impl_->waiters.clear();
  impl_->waiterCv.NotifyAll();
}

} // namespace Quorvane::Transport::Rendezvous
