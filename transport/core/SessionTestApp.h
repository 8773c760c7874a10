#pragma once
// What the session tests' application side shares: the test frames it sends and the checks on
// what the session hands back (whole frames, events), and the session's handle with the test's
// application attached.

#include "transport/api/quorvane_transport.h"
#include "transport/core/FlatHandles.h"
#include "transport/core/Session.h"
#include "wireformat/Envelope.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace Quorvane::Transport::SessionTestApp {

// A 20-byte head (magic, payload length at 8, sequence at 12) and `payload` bytes that all hold
// the sequence's low byte, so that a torn or mixed-up delivery shows.
inline std::vector<uint8_t> Frame(uint32_t seq, uint32_t payload = 200) {
  std::vector<uint8_t> f(20 + payload, static_cast<uint8_t>(seq));
  WireFormat::WriteEnvelopeHead(f.data(), {0, payload, seq});
  return f;
}

// Adds the sequence of each whole frame in the delivery to `frames`; false when the delivery was
// not a run of whole, intact frames, or handed over a frame a second time (the session never
// resends what a replaced connection may have delivered).
inline bool TakeFrames(const uint8_t* b, size_t n, std::set<uint32_t>& frames) {
  bool whole = true;
  size_t at = 0;
  while (at + 20 <= n) {
    uint32_t len, seq;
    std::memcpy(&len, b + at + 8, 4);
    std::memcpy(&seq, b + at + 12, 4);
    if (at + 20 + len > n)
      break;
    for (size_t i = 20; i < 20 + len; ++i)
      if (b[at + i] != static_cast<uint8_t>(seq))
        whole = false;
    if (!frames.insert(seq).second)
      whole = false;
    at += 20 + len;
  }
  return whole && at == n;
}

using Events = std::vector<std::pair<std::string, std::string>>;

// Whether `name` was raised; its detail (the first one's) goes to `detail`.
inline bool HasEvent(const Events& events, const std::string& name, std::string* detail) {
  for (auto& e : events)
    if (e.first == name) {
      if (detail)
        *detail = e.second;
      return true;
    }
  return false;
}

struct HandleDeleter {
  void operator()(ct_session* s) const { ct_session_free(s); }
};
using Handle = std::unique_ptr<ct_session, HandleDeleter>;

// The session behind its flat handle, with `app`'s callbacks on it (datagrams only where the
// application takes them).
//
// Threads: the App's callbacks then run on the session's I/O thread (or the client's closer), so
// an App guards what they record for the test thread.
template <typename App> Handle Attach(std::shared_ptr<Session> s, App& app) {
  Handle h(NewSessionHandle(std::move(s)));
  ct_session_on_recv(h.get(), &App::OnRecv, &app);
  if constexpr (requires { &App::OnDatagram; })
    ct_session_on_datagram(h.get(), &App::OnDatagram, &app);
  ct_session_on_event(h.get(), &App::OnEvent, &app);
  return h;
}

} // namespace Quorvane::Transport::SessionTestApp
