#pragma once
// A minimal simulated machine for tests and the lab: accepts QUIC connections in the host role on
// loopback, optionally runs the session binding proof first, then echoes every channel's bytes on
// the same channel and every datagram back.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "transport/base/Status.h"
#include "transport/net/Address.h"
#include "transport/net/UdpSocket.h"
#include "transport/net/WakePipe.h"
#include "transport/quic/QuicConnection.h"
#include "transport/quic/SessionBinding.h"

namespace Quorvane::Lab {

struct LabHostConfig {
  // Loopback only: "127.0.0.1" or "::1".
  std::string bindAddress = "127.0.0.1";
  uint16_t port = 0;
  // Certificate chain and key; empty makes a fresh loopback PKI.
  Transport::QuicServerIdentity identity;
  // When set, each connection must pass the binding proof before anything is echoed.
  std::shared_ptr<const Transport::Bind::SessionBinding> binding;
};

class LabHost {
public:
  explicit LabHost(LabHostConfig config = {});
  ~LabHost();
  LabHost(const LabHost&) = delete;
  LabHost& operator=(const LabHost&) = delete;

  Transport::Status Start();
  void Stop();

  uint16_t Port() const { return port_; }
  Transport::Net::Address Address() const;
  // The leaf certificate the host presents (DER), for a test's verify hook.
  const std::vector<uint8_t>& LeafDer() const { return leafDer_; }
  // PEM of the CA that issued the leaf when the host made its own PKI.
  const std::string& CaPem() const { return caPem_; }

  size_t Accepted() const { return accepted_.load(); }
  size_t BindingFailures() const { return bindingFailures_.load(); }

private:
  struct Peer {
    std::unique_ptr<Transport::QuicConnection> conn;
    Transport::Bind::BindingProof proof;
    bool echoing = false;
  };
  void Run(); // the I/O thread
  void OnDatagram(const uint8_t* data, size_t length, const Transport::Net::Address& from);
  void Service(Peer& peer, uint64_t nowMs);

  LabHostConfig config_;
  Transport::QuicContext context_;
  Transport::Net::UdpSocket socket_;
  Transport::Net::WakePipe wake_;
  std::thread thread_; // owned: joined by Stop
  std::atomic<bool> stop_{false};
  uint16_t port_ = 0;
  std::vector<uint8_t> leafDer_;
  std::string caPem_;
  // Touched only by the I/O thread.
  std::vector<std::unique_ptr<Peer>> peers_;
  std::atomic<size_t> accepted_{0};
  std::atomic<size_t> bindingFailures_{0};
};

// `quorvane-lab host [--port N] [--bind 127.0.0.1|::1] [--pki-dir DIR]`: runs a host until
// interrupted. Returns the process exit code.
int RunHostCommand(int argc, char** argv);

} // namespace Quorvane::Lab
