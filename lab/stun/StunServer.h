#pragma once
// A STUN server for loopback tests and the lab tool: answers Binding requests with the source
// address it saw, and can be told to answer wrongly so that clients' checks are exercised.

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "transport/base/Status.h"
#include "transport/net/Address.h"
#include "transport/net/UdpSocket.h"
#include "transport/net/WakePipe.h"

namespace Quorvane::Lab {

class StunServer {
public:
  enum class Mode : uint8_t {
    normal,       // XOR-MAPPED-ADDRESS
    mapped_only,  // the old MAPPED-ADDRESS
    wrong_cookie, // magic cookie changed
    wrong_txid,   // one byte of the transaction id changed
    truncated,    // the attribute claims more than the message holds
    silent,       // counts requests, answers nothing
  };

  StunServer() = default;
  ~StunServer() { Stop(); }
  StunServer(const StunServer&) = delete;
  StunServer& operator=(const StunServer&) = delete;

  // Binds host:port (numeric loopback text; port 0 picks one) and starts the serving thread.
  Transport::Status Start(const std::string& host, uint16_t port = 0);
  // Joins the serving thread; safe to call twice.
  void Stop();

  // The answer this server gives in `mode` to a datagram from `from`: empty for anything but a
  // Binding request, and in silent mode. Tests on a simulated network answer with it.
  static bool IsBindingRequest(const uint8_t* datagram, size_t length);
  static std::vector<uint8_t> AnswerFor(Mode mode, const uint8_t* request, size_t length,
                                        const Transport::Net::Address& from);

  Transport::Net::Address ListenAddress() const { return address_; }
  uint16_t Port() const { return address_.Port(); }
  void SetMode(Mode mode) { mode_.store(mode); }
  uint32_t Requests() const { return requests_.load(); }

private:
  void Serve();
  void Answer(const uint8_t* request, size_t length, const Transport::Net::Address& from);

  Transport::Net::UdpSocket socket_;
  Transport::Net::Address address_;
  Transport::Net::WakePipe wake_;
  std::atomic<bool> stop_{false};
  std::atomic<Mode> mode_{Mode::normal};
  std::atomic<uint32_t> requests_{0};
  std::thread thread_; // owned: joined by Stop
};

// The lab tool's "stun" command: serves until interrupted.
int RunStunCommand(int argc, char** argv);

} // namespace Quorvane::Lab
