// Whatever arrives on the media socket reaches Receive: the host's first-packet path (header check
// and connection creation) and a client's packet path must survive any bytes.
#include <cstddef>
#include <cstdint>

#include "lab/pki/LabPki.h"
#include "transport/base/Log.h"
#include "transport/net/UdpSocket.h"
#include "transport/quic/QuicConnection.h"

using namespace Quorvane;
using namespace Quorvane::Transport;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static QuicContext context;
  static Net::UdpSocket socket;
  static Net::Address peer;
  static bool ready = [] {
    Log::SetSink([](const char*, const char*) {});
    Lab::LoopbackPki pki = Lab::MakeLoopbackPki("Fuzz");
    (void)context.Init(QuicSettings{});
    (void)context.SetServerIdentity({pki.server.Pem(), pki.serverKey.PrivatePem()});
    Net::Address local;
    local.Parse("127.0.0.1", 0);
    peer.Parse("127.0.0.1", 9);
    (void)socket.Open(false);
    (void)socket.BindTo(local);
    return true;
  }();
  (void)ready;
  if (size == 0)
    return 0;
  QuicConnectionParams p;
  p.context = &context;
  p.socket = &socket;
  p.peer = peer;
  p.isServer = (data[0] & 1) != 0;
  QuicConnection conn(std::move(p));
  (void)conn.Start();
  conn.Receive(data + 1, size - 1, peer, 1);
  conn.OwnsPacket(data + 1, size - 1);
  return 0;
}
