// The flat C interface: argument checks, result codes, cached texts and callback trampolines.
// Nothing here decides anything about networking.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>
#include <type_traits>

#include "transport/base/Log.h"
#include "transport/base/Ulid.h"
#include "transport/core/FlatHandles.h"

using namespace Quorvane::Transport;

// Programs built against an earlier copy of the header hold these records at these sizes: a field
// that moves, changes type or is added in place makes the library write where the caller keeps
// something else. New figures go into a record that carries its own size.
static_assert(sizeof(void*) == 8, "the records below are pinned for 64-bit Linux");
// Checks both the offset and the exact type, since a change such as uint32_t to int32_t keeps the
// offset but changes what the caller reads. Everything is evaluated at compile time, and the
// message names the field that moved.
#define CT_PINNED(record, field, type, offset)                                                     \
  static_assert(offsetof(record, field) == (offset) &&                                             \
                    std::is_same_v<decltype(record::field), type>,                                 \
                #record "." #field " is published as " #type " at offset " #offset)
CT_PINNED(ct_client_config, rendezvous_urls, const char* const*, 0);
CT_PINNED(ct_client_config, rendezvous_url_count, uint64_t, 8);
CT_PINNED(ct_client_config, fallback_url, const char*, 16);
CT_PINNED(ct_client_config, stun_endpoint, const char*, 24);
CT_PINNED(ct_client_config, name, const char*, 32);
CT_PINNED(ct_client_config, request_timeout_ms, uint32_t, 40);
CT_PINNED(ct_client_config, race_budget_ms, uint32_t, 44);
CT_PINNED(ct_client_config, path_preference, int32_t, 48);
// The last field ends at byte 52; the pointers give the record 8-byte alignment, which rounds it
// up to 56.
static_assert(sizeof(ct_client_config) == 56, "ct_client_config is published at 56 bytes");
CT_PINNED(ct_session_stats, rtt_ms, uint32_t, 0);
CT_PINNED(ct_session_stats, min_rtt_ms, uint32_t, 4);
CT_PINNED(ct_session_stats, delivery_rate_bps, uint64_t, 8);
CT_PINNED(ct_session_stats, max_bandwidth_bps, uint64_t, 16);
CT_PINNED(ct_session_stats, cwnd_bytes, uint64_t, 24);
CT_PINNED(ct_session_stats, lost_bytes, uint64_t, 32);
CT_PINNED(ct_session_stats, bytes_sent, uint64_t, 40);
CT_PINNED(ct_session_stats, bytes_received, uint64_t, 48);
// This and the next field are four bytes each and together fill bytes 56 to 63, so the 64-bit
// counter after them starts at 64 without padding.
CT_PINNED(ct_session_stats, stats_interval_ms, uint32_t, 56);
CT_PINNED(ct_session_stats, path_silent, uint32_t, 60);
CT_PINNED(ct_session_stats, failovers, uint64_t, 64);
// Holds its place although it is filled with 0: removing it would shift silent_renewals from 80 to
// 72 for programs already built.
CT_PINNED(ct_session_stats, reserved, uint64_t, 72);
CT_PINNED(ct_session_stats, silent_renewals, uint64_t, 80);
static_assert(sizeof(ct_session_stats) == 88, "ct_session_stats is published at 88 bytes");
// Grows only at its end: a field is added below the last, never moved.
CT_PINNED(ct_session_extra_stats, size, uint64_t, 0);
CT_PINNED(ct_session_extra_stats, lost_frames, uint64_t, 8);
CT_PINNED(ct_session_extra_stats, peer_candidates_dropped, uint64_t, 16);
// Unlike the two fixed records, this number is meant to change: one more eight-byte field at the
// end makes it 32, with its own pin at offset 24.
static_assert(sizeof(ct_session_extra_stats) == 24, "ct_session_extra_stats: 24 bytes so far");
#undef CT_PINNED
static_assert(std::is_same_v<ct_result, int32_t>);
// Callback types are pinned because the application compiles the function and the library calls
// it; both sides must agree on argument order and width.
static_assert(std::is_same_v<ct_bytes_callback, void (*)(void*, const uint8_t*, size_t)>);
static_assert(std::is_same_v<ct_event_callback, void (*)(void*, const char*, const char*)>);
static_assert(std::is_same_v<ct_log_sink, void (*)(const char*, const char*)>);
// The calls' parameters, as programs built earlier pass them.
#define CT_PINNED_CALL(name, result, ...)                                                          \
  static_assert(std::is_same_v<decltype(&name), result (*)(__VA_ARGS__)>, #name)
CT_PINNED_CALL(ct_log_set_sink, void, ct_log_sink);
CT_PINNED_CALL(ct_client_create, ct_result, const ct_client_config*, ct_client**);
CT_PINNED_CALL(ct_client_free, void, ct_client*);
CT_PINNED_CALL(ct_client_set_path_preference, void, ct_client*, int32_t);
CT_PINNED_CALL(ct_client_set_trace_id, ct_result, ct_client*, const char*);
CT_PINNED_CALL(ct_client_trace_id, const char*, ct_client*);
CT_PINNED_CALL(ct_client_prewarm, ct_result, ct_client*);
CT_PINNED_CALL(ct_client_connect, ct_result, ct_client*, const char*, const char*, ct_session**);
// The array parameters of this call, ct_session_copy_id and ct_session_id_string appear here as
// pointers, because a C array parameter is adjusted to a pointer. The bounds in their declarations
// are therefore not enforced.
CT_PINNED_CALL(ct_client_attach_head, ct_result, ct_client*, const uint8_t*, uint32_t,
               ct_session**);
CT_PINNED_CALL(ct_client_stun_endpoint, const char*, ct_client*);
CT_PINNED_CALL(ct_client_last_rendezvous_url, const char*, ct_client*);
CT_PINNED_CALL(ct_client_last_error, const char*, ct_client*);
CT_PINNED_CALL(ct_client_last_error_detail, const char*, ct_client*);
CT_PINNED_CALL(ct_session_path_kind, const char*, ct_session*);
CT_PINNED_CALL(ct_session_endpoint, const char*, ct_session*);
CT_PINNED_CALL(ct_session_relay_name, const char*, ct_session*);
CT_PINNED_CALL(ct_session_copy_id, ct_result, ct_session*, uint8_t*);
CT_PINNED_CALL(ct_session_id_string, ct_result, ct_session*, char*);
CT_PINNED_CALL(ct_session_send, ct_result, ct_session*, const uint8_t*, size_t);
CT_PINNED_CALL(ct_session_wake, ct_result, ct_session*);
CT_PINNED_CALL(ct_session_on_recv, ct_result, ct_session*, ct_bytes_callback, void*);
CT_PINNED_CALL(ct_session_on_datagram, ct_result, ct_session*, ct_bytes_callback, void*);
CT_PINNED_CALL(ct_session_on_event, ct_result, ct_session*, ct_event_callback, void*);
CT_PINNED_CALL(ct_session_get_stats, ct_result, ct_session*, ct_session_stats*);
CT_PINNED_CALL(ct_session_get_extra_stats, ct_result, ct_session*, ct_session_extra_stats*);
CT_PINNED_CALL(ct_session_close, ct_result, ct_session*);
CT_PINNED_CALL(ct_session_free, void, ct_session*);
#undef CT_PINNED_CALL

namespace {
// The smallest extra statistics record ever published: its size and the first figure.
constexpr uint64_t kExtraStatsMinSize = offsetof(ct_session_extra_stats, lost_frames) + 8;
} // namespace

namespace Quorvane::Transport {

StunEndpoint SplitStunEndpoint(const std::string& text) {
  StunEndpoint out;
  std::string t = text;
  // The scheme has to go first: the slash search below would otherwise stop inside "://" and leave
  // only the scheme and its colon.
  if (auto scheme = t.find("://"); scheme != std::string::npos)
    t = t.substr(scheme + 3);
  if (auto slash = t.find('/'); slash != std::string::npos)
    t = t.substr(0, slash);
  // The last colon separates the port, so a bracketed IPv6 host keeps its own colons: "[::1]:3478"
  // gives host "[::1]", brackets included.
  if (auto colon = t.rfind(':'); colon != std::string::npos) {
    out.host = t.substr(0, colon);
    // strtoul-like: leading digits only; anything else gives 0. Kept as 16 bits.
    unsigned long port = std::strtoul(t.c_str() + colon + 1, nullptr, 10);
    // Values above 65535 wrap instead of failing: 70000 becomes 4464.
    out.port = static_cast<uint16_t>(port);
  } else {
    // With no colon the port keeps the value StunEndpoint starts with.
    out.host = t;
  }
  return out;
}

// Takes over the caller's reference. If the handle cannot be allocated, that reference is dropped
// on return and the callers answer CT_NO_MEMORY.
ct_session* NewSessionHandle(std::shared_ptr<Session> session) {
  auto* handle = new (std::nothrow) ct_session();
  if (!handle)
    return nullptr;
  if (session) {
    MutexLock lock(handle->mutex); // a new handle: nobody else holds it yet
    handle->pathKindText = PathKindName(session->ActivePathKind());
  }
  handle->session = std::move(session);
  return handle;
}

// A null callback is stored like any other and makes Enter refuse, which is how an application
// stops deliveries. Replacing an entry does not wait for a delivery that already copied the old
// one, so the old context may still be in use when this returns.
void CallbackGate::Set(Slot slot, Entry entry) {
  MutexLock lock(mutex_);
  // Once fenced the gate stays fenced, so a late registration cannot bring callbacks back.
  if (!fenced_)
    slots_[slot] = entry;
}

bool CallbackGate::Enter(Slot slot, Entry& out) {
  MutexLock lock(mutex_);
  // The entry is copied out under the lock so that the callback can run without it; a callback
  // that registers another one then does not block on this mutex.
  out = slots_[slot];
  if (fenced_ || (out.bytes == nullptr && out.event == nullptr))
    return false;
  // Each successful Enter adds one record and needs exactly one Leave on the same thread. A thread
  // that delivers from within a delivery is listed twice.
  delivering_.push_back(std::this_thread::get_id());
  return true;
}

void CallbackGate::Leave() {
  MutexLock lock(mutex_);
  auto it = std::find(delivering_.begin(), delivering_.end(), std::this_thread::get_id());
  // Erases a single record, so with nested deliveries the thread still counts as busy until the
  // outer one leaves.
  if (it != delivering_.end())
    delivering_.erase(it);
  idle_.NotifyAll();
}

// Closes the gate for good and returns when no other thread is inside a callback. After that the
// application may release the contexts it registered, except one that the calling thread is itself
// using in a callback.
void CallbackGate::Fence() {
  const std::thread::id me = std::this_thread::get_id();
  MutexLock lock(mutex_);
  // Set before waiting: the wait releases the mutex, and without the flag new deliveries could
  // enter meanwhile and keep it from ending.
  fenced_ = true;
  for (Entry& e : slots_)
    e = Entry{};
  idle_.Wait(lock, [&] {
    mutex_.AssertHeld();
    // The caller's own records are ignored, because a free from inside a callback would otherwise
    // wait for itself. With threads A and B delivering and A calling, the wait ends when B leaves
    // and only A remains; an empty list passes at once.
    return std::all_of(delivering_.begin(), delivering_.end(),
                       [&](std::thread::id id) { return id == me; });
  });
}

} // namespace Quorvane::Transport

namespace {

ct_result ToResult(ErrorCode code) {
  return static_cast<ct_result>(ResultCodeOf(code));
}

// Takes the client's mutex itself, so callers must not hold it. The texts are kept in the handle
// because the C interface returns bare pointers to them.
void StoreLastError(ct_client* client, const Status& status) {
  MutexLock lock(client->mutex);
  client->lastErrorName = ErrorCodeName(status.code);
  client->lastErrorDetail = status.detail;
}

// Each trampoline holds the handle's callback gate, never the handle, which a free deletes.
BytesHandler BytesTrampoline(std::shared_ptr<CallbackGate> gate, CallbackGate::Slot slot) {
  return [gate = std::move(gate), slot](const uint8_t* bytes, size_t length) {
    // The callback comes from the gate at delivery time and is not captured here, so a replacement
    // stored with Set reaches handlers already installed. The bytes are passed through without a
    // copy.
    gate->Deliver(slot, [&](const CallbackGate::Entry& e) { e.bytes(e.context, bytes, length); });
  };
}

EventHandler EventTrampoline(std::shared_ptr<CallbackGate> gate) {
  return [gate = std::move(gate)](const char* name, const char* detail) {
    gate->Deliver(CallbackGate::kEvent,
                  [&](const CallbackGate::Entry& e) { e.event(e.context, name, detail); });
  };
}

} // namespace

extern "C" {

void ct_log_set_sink(ct_log_sink sink) {
  Log::SetSink(sink);
}

ct_result ct_client_create(const ct_client_config* config, ct_client** out_client) {
  // Cleared before any check, so every failure with a usable out pointer leaves null there instead
  // of a stale handle.
  if (out_client)
    *out_client = nullptr;
  if (!config || !out_client)
    return CT_INVALID_ARG;
  TransportConfig tc;
  if (config->rendezvous_urls) {
    for (uint64_t i = 0; i < config->rendezvous_url_count; ++i) {
      const char* url = config->rendezvous_urls[i];
      // Null and empty entries are skipped, so the count may include gaps; a null array is treated
      // as no list whatever the count says.
      if (url && *url)
        tc.rendezvousUrls.emplace_back(url);
    }
  }
  // The fallback is used only when the list yielded nothing. One usable entry in the list is
  // enough for it to be ignored.
  if (tc.rendezvousUrls.empty() && config->fallback_url && *config->fallback_url) {
    tc.rendezvousUrls.emplace_back(config->fallback_url);
  }
  if (tc.rendezvousUrls.empty())
    return CT_INVALID_ARG;
  if (config->stun_endpoint && *config->stun_endpoint) {
    StunEndpoint ep = SplitStunEndpoint(config->stun_endpoint);
    tc.stunHost = ep.host;
    tc.stunPort = ep.port;
  }
  if (config->name && *config->name)
    tc.name = config->name;
  // Zero means "not given" and keeps the default in TransportConfig, so an explicit 0 cannot be
  // requested; the race budget below works the same way.
  if (config->request_timeout_ms)
    tc.requestTimeoutMs = config->request_timeout_ms;
  if (config->race_budget_ms)
    tc.raceBudgetMs = config->race_budget_ms;
  // Only the low byte counts: 0x102 selects mode 2, and -1 becomes 255.
  // ct_client_set_path_preference narrows its argument the same way.
  tc.pathPreference = static_cast<PathPreferenceMode>(config->path_preference & 0xff);

  auto created = Transport::Create(std::move(tc));
  if (!created.Ok())
    return ToResult(created.Code());
  auto* client = new (std::nothrow) ct_client();
  if (!client)
    return CT_NO_MEMORY;
  client->transport = std::move(created).Value();
  {
    MutexLock lock(client->mutex); // a new handle: nobody else holds it yet
    // Cached from the transport, which holds the trace id in use even when the caller has not set
    // one.
    client->traceIdText = client->transport->TraceId();
  }
  *out_client = client;
  return CT_OK;
}

void ct_client_free(ct_client* client) {
  if (!client)
    return;
  // Closed while the handle is still whole, and only then released. Text pointers obtained from
  // this client die with it.
  if (client->transport)
    client->transport->Close();
  client->transport.reset();
  delete client;
}

void ct_client_set_path_preference(ct_client* client, int32_t mode) {
  if (!client || !client->transport)
    return;
  // There is no result to report through, so a null client is ignored above without a sign to the
  // caller.
  client->transport->SetPathPreference(static_cast<uint8_t>(mode & 0xff));
}

ct_result ct_client_set_trace_id(ct_client* client, const char* trace_id) {
  if (!client || !trace_id || !client->transport)
    return CT_INVALID_ARG;
  Status s = client->transport->SetTraceId(trace_id);
  if (!s.IsOk())
    return ToResult(s.code);
  MutexLock lock(client->mutex);
  // Read back from the transport rather than copied from the argument, so the cache shows what the
  // transport holds. A refused id returns earlier and leaves the old text.
  client->traceIdText = client->transport->TraceId();
  return CT_OK;
}

const char* ct_client_trace_id(ct_client* client) {
  if (!client || !client->transport)
    return "";
  MutexLock lock(client->mutex);
  // Refreshed on every call. The returned pointer refers to the string inside the handle and holds
  // until a later call rewrites that string or the client is freed.
  client->traceIdText = client->transport->TraceId();
  return client->traceIdText.c_str();
}

ct_result ct_client_prewarm(ct_client* client) {
  if (!client || !client->transport)
    return CT_INVALID_ARG;
  Status s = client->transport->Prewarm();
  if (!s.IsOk()) {
    // The error is stored before returning, so ct_client_last_error_detail can explain a bare
    // result code.
    StoreLastError(client, s);
    return ToResult(s.code);
  }
  return CT_OK;
}

ct_result ct_client_connect(ct_client* client, const char* session_token, const char* machine_id,
                            ct_session** out_session) {
  if (out_session)
    *out_session = nullptr;
  if (!client || !session_token || !machine_id || !out_session || !client->transport) {
    return CT_INVALID_ARG;
  }
  // Runs without the client's mutex, so the getters that take it are not held up while a
  // connection is being made.
  auto result = client->transport->Connect(session_token, machine_id);
  if (!result.Ok()) {
    StoreLastError(client, result.GetStatus());
    return ToResult(result.Code());
  }
  ct_session* handle = NewSessionHandle(std::move(result).Value());
  if (!handle)
    return CT_NO_MEMORY;
  {
    MutexLock lock(client->mutex);
    client->traceIdText = client->transport->TraceId();
    // Success replaces the texts of an earlier failure, so a detail read afterwards does not
    // describe an attempt that is over.
    client->lastErrorName = "ok";
    client->lastErrorDetail.clear();
  }
  *out_session = handle;
  return CT_OK;
}

ct_result ct_client_attach_head(ct_client* client, const uint8_t parent_session_id[16],
                                uint32_t head_index, ct_session** out_session) {
  if (out_session)
    *out_session = nullptr;
  if (!client || !parent_session_id || !out_session || !client->transport)
    return CT_INVALID_ARG;
  std::array<uint8_t, 16> parent;
  // Exactly 16 bytes are read from the caller's pointer; no length is passed that could be
  // checked.
  std::memcpy(parent.data(), parent_session_id, 16);
  auto result = client->transport->AttachHead(parent, head_index);
  if (!result.Ok()) {
    StoreLastError(client, result.GetStatus());
    return ToResult(result.Code());
  }
  ct_session* handle = NewSessionHandle(std::move(result).Value());
  if (!handle)
    return CT_NO_MEMORY;
  *out_session = handle;
  return CT_OK;
}

const char* ct_client_stun_endpoint(ct_client* client) {
  if (!client || !client->transport)
    return nullptr;
  client->stunEndpointText = client->transport->StunEndpointText();
  // An empty text is reported as null, so a caller can tell "none" from a real endpoint without
  // looking at the characters. ct_client_last_rendezvous_url follows the same rule.
  return client->stunEndpointText.empty() ? nullptr : client->stunEndpointText.c_str();
}

const char* ct_client_last_rendezvous_url(ct_client* client) {
  if (!client || !client->transport)
    return nullptr;
  client->rendezvousUrlText = client->transport->RendezvousUrl();
  return client->rendezvousUrlText.empty() ? nullptr : client->rendezvousUrlText.c_str();
}

const char* ct_client_last_error(ct_client* client) {
  if (!client || !client->transport)
    return "invalid_arg";
  // Asks the transport anew and overwrites both cached texts, so the name and the detail belong to
  // the same error.
  auto [code, detail] = client->transport->LastError();
  MutexLock lock(client->mutex);
  client->lastErrorName = ErrorCodeName(code);
  client->lastErrorDetail = std::move(detail);
  return client->lastErrorName.c_str();
}

// Returns the detail already stored and does not ask the transport. Call ct_client_last_error
// first to bring it up to date.
const char* ct_client_last_error_detail(ct_client* client) {
  if (!client)
    return "";
  MutexLock lock(client->mutex);
  return client->lastErrorDetail.c_str();
}

// Missing sessions get a literal; a live one gets text cached in the handle, since a pointer into
// a temporary would dangle. The pointer holds until the next call of the same getter or the free.
const char* ct_session_path_kind(ct_session* session) {
  if (!session)
    return "none";
  MutexLock lock(session->mutex);
  if (!session->session)
    return "none";
  session->pathKindText = PathKindName(session->session->ActivePathKind());
  return session->pathKindText.c_str();
}

const char* ct_session_endpoint(ct_session* session) {
  if (!session)
    return "";
  MutexLock lock(session->mutex);
  if (!session->session)
    return "";
  session->endpointText = session->session->EndpointText();
  return session->endpointText.c_str();
}

const char* ct_session_relay_name(ct_session* session) {
  if (!session)
    return "";
  MutexLock lock(session->mutex);
  if (!session->session)
    return "";
  session->relayNameText = session->session->RelayNameText();
  return session->relayNameText.c_str();
}

ct_result ct_session_copy_id(ct_session* session, uint8_t out_id[16]) {
  if (!session || !out_id)
    return CT_INVALID_ARG;
  MutexLock lock(session->mutex);
  if (!session->session)
    return CT_INVALID_ARG;
  // The lock is held during the copy, so a free on another thread cannot take the session out
  // midway.
  std::memcpy(out_id, session->session->SessionId().data(), 16);
  return CT_OK;
}

ct_result ct_session_id_string(ct_session* session, char out_text[27]) {
  if (!session || !out_text)
    return CT_INVALID_ARG;
  MutexLock lock(session->mutex);
  if (!session->session)
    return CT_INVALID_ARG;
  std::string text = Rendezvous::SessionIdText(session->session->SessionId());
  // The extra byte is the terminating zero: the 26 characters of a ULID plus one fill the caller's
  // 27 exactly. A longer text form would need a larger published buffer.
  std::memcpy(out_text, text.c_str(), text.size() + 1);
  return CT_OK;
}

// The session's live object, taken under its lock so that a close on another thread cannot free
// it during the call; none once it is closed.
static std::shared_ptr<Session> LiveSession(ct_session& session) {
  MutexLock lock(session.mutex);
  return session.session;
}

// Arguments are checked before the session, so an empty send gives CT_INVALID_ARG even when the
// session is gone. The send runs on a local reference with the handle unlocked, so a slow send
// does not block the getters.
ct_result ct_session_send(ct_session* session, const uint8_t* bytes, size_t length) {
  if (!session || !bytes || length == 0)
    return CT_INVALID_ARG;
  std::shared_ptr<Session> s = LiveSession(*session);
  if (!s)
    return CT_CLOSED;
  return ToResult(s->Send(0, bytes, length).code);
}

ct_result ct_session_send_first(ct_session* session, const uint8_t* bytes, size_t length) {
  if (!session || !bytes || length == 0)
    return CT_INVALID_ARG;
  std::shared_ptr<Session> s = LiveSession(*session);
  if (!s)
    return CT_CLOSED;
  return ToResult(s->SendFirst(0, bytes, length).code);
}

ct_result ct_session_wake(ct_session* session) {
  if (!session)
    return CT_INVALID_ARG;
  std::shared_ptr<Session> s = LiveSession(*session);
  if (!s)
    return CT_CLOSED;
  s->Wake();
  return CT_OK;
}

ct_result ct_session_on_recv(ct_session* session, ct_bytes_callback callback, void* context) {
  if (!session)
    return CT_INVALID_ARG;
  std::shared_ptr<Session> s;
  {
    MutexLock lock(session->mutex);
    if (!session->session)
      return CT_CLOSED;
    s = session->session;
  }
  // The gate's entry is set before the handler is installed, so a delivery that starts at once
  // already finds its callback. The handle's lock has been released by then, leaving the callback
  // free to use the handle. The datagram and event registrations keep the same order.
  session->callbacks->Set(CallbackGate::kRecv, {callback, nullptr, context});
  s->SetRecvHandler(BytesTrampoline(session->callbacks, CallbackGate::kRecv));
  return CT_OK;
}

ct_result ct_session_on_datagram(ct_session* session, ct_bytes_callback callback, void* context) {
  if (!session)
    return CT_INVALID_ARG;
  std::shared_ptr<Session> s;
  {
    MutexLock lock(session->mutex);
    if (!session->session)
      return CT_CLOSED;
    s = session->session;
  }
  session->callbacks->Set(CallbackGate::kDatagram, {callback, nullptr, context});
  s->SetDatagramHandler(BytesTrampoline(session->callbacks, CallbackGate::kDatagram));
  return CT_OK;
}

ct_result ct_session_on_event(ct_session* session, ct_event_callback callback, void* context) {
  if (!session)
    return CT_INVALID_ARG;
  std::shared_ptr<Session> s;
  {
    MutexLock lock(session->mutex);
    if (!session->session)
      return CT_CLOSED;
    s = session->session;
  }
  session->callbacks->Set(CallbackGate::kEvent, {nullptr, callback, context});
  s->SetEventHandler(EventTrampoline(session->callbacks));
  return CT_OK;
}

ct_result ct_session_get_stats(ct_session* session, ct_session_stats* out_stats) {
  if (!session || !out_stats)
    return CT_INVALID_ARG;
  std::shared_ptr<Session> s = LiveSession(*session);
  if (!s)
    return CT_CLOSED;
  SessionStats st = s->Stats();
  // Filled locally and copied out in one assignment, so the caller's record is untouched on the
  // failure paths.
  ct_session_stats out{};
  out.rtt_ms = st.path.rttMs;
  out.min_rtt_ms = st.path.minRttMs;
  out.delivery_rate_bps = st.path.deliveryRateBps;
  out.max_bandwidth_bps = st.path.maxBandwidthBps;
  out.cwnd_bytes = st.path.cwndBytes;
  out.lost_bytes = st.path.lostBytes;
  out.bytes_sent = st.path.sentBytes;
  out.bytes_received = st.path.recvBytes;
  out.stats_interval_ms = st.statsIntervalMs;
  out.path_silent = st.pathSilent;
  out.failovers = st.failovers;
  out.reserved = 0;
  out.silent_renewals = st.silentRenewals;
  *out_stats = out;
  return CT_OK;
}

ct_result ct_session_get_extra_stats(ct_session* session, ct_session_extra_stats* out_stats) {
  if (!session || !out_stats)
    return CT_INVALID_ARG;
  // Read once: the caller's record is the caller's, and only this many bytes of it are ours.
  const uint64_t room = out_stats->size;
  // The minimum is 16 bytes, the size field and lost_frames. The caller must set size before the
  // call, because it is the only sign of how much may be written.
  if (room < kExtraStatsMinSize)
    return CT_INVALID_ARG;
  std::shared_ptr<Session> s = LiveSession(*session);
  if (!s)
    return CT_CLOSED;
  SessionStats st = s->Stats();
  ct_session_extra_stats out{};
  // Whole fields only, all of them eight bytes wide.
  out.size = std::min<uint64_t>(room, sizeof out) / 8 * 8;
  out.lost_frames = st.lostFrames;
  out.peer_candidates_dropped = st.peerCandidatesDropped;
  std::memcpy(out_stats, &out, static_cast<size_t>(out.size));
  return CT_OK;
}

// Leaves the session in the handle, so a second close calls the session again; ct_session_free is
// what takes it out. A handle with no session counts as closed and gives CT_OK.
ct_result ct_session_close(ct_session* session) {
  if (!session)
    return CT_INVALID_ARG;
  std::shared_ptr<Session> s = LiveSession(*session);
  if (s && !s->Close())
    return CT_TIMEOUT; // closed, with bytes queued before it not delivered
  return CT_OK;
}

void ct_session_free(ct_session* session) {
  if (!session)
    return;
  std::shared_ptr<Session> s;
  {
    MutexLock lock(session->mutex);
    // Moved out under the lock, so LiveSession finds nothing from here on, while a call that
    // already took its own reference can finish with it.
    s = std::move(session->session);
  }
  // From inside one of its own callbacks this only marks the session closed; its I/O thread
  // finishes the close and keeps the session alive until then.
  if (s)
    s->Close();
  // The session may outlive the handle (the client holds it too) and another thread may be
  // delivering right now: after this, nothing reaches the application's callbacks.
  session->callbacks->Fence();
  if (s) {
    // Comes after the fence: the handlers are replaced once they can no longer reach the
    // application. Clearing them drops the session's trampolines, which would otherwise keep the
    // gate alive as long as the session.
    s->SetRecvHandler(nullptr);
    s->SetDatagramHandler(nullptr);
    s->SetEventHandler(nullptr);
  }
  // The trampolines share the gate and not the handle, so a late one finds a fenced gate instead
  // of freed memory. Other threads must have stopped passing this handle to the interface.
  delete session;
}

} // extern "C"
