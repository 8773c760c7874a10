// Datagrams from unknown sources are matched by their QUIC header before the library sees them.
#include <cstddef>
#include <cstdint>

#include "transport/net/UdpSocket.h"
#include "transport/quic/QuicConnection.h"

using namespace Quorvane::Transport;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static QuicContext context;
  static Net::UdpSocket socket;
  // The lambda runs once, on the first input, and its connection serves every later one. Start
  // comes before OwnsPacket because it draws the connection id; the context and socket are static
  // since the connection keeps pointers to both.
  static QuicConnection* conn = [] {
    (void)context.Init(QuicSettings{});
    Net::Address local, peer;
    local.Parse("127.0.0.1", 0);
    peer.Parse("127.0.0.1", 9);
    (void)socket.Open(false);
    (void)socket.BindTo(local);
    QuicConnectionParams p;
    p.context = &context;
    p.socket = &socket;
    p.peer = peer;
    auto* c = new QuicConnection(std::move(p));
    (void)c->Start();
    return c;
  }();
  conn->OwnsPacket(data, size);
  return 0;
}
