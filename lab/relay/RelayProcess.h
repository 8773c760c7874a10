#pragma once
// The lab's relay in a process of its own (the lab tool's "relay --control"), as a real relay
// runs on a machine of its own: a relay thread inside a benchmark competed with both ends of the
// session for the same processors and charged the relayed path for it. Sessions and figures
// cross the child's standard input and output; the child ends when its input closes, so it never
// outlives this object or a crashed parent.
//
// Threads: Start and Stop from the owner's thread; AddSession (the rendezvous's connection
// threads) and Stats (a benchmark's) from any, one conversation at a time under askMutex_, each
// request waiting for its answer line.

#include <mutex>
#include <string>
#include <sys/types.h>

#include "lab/relay/RelayServer.h"
#include "transport/base/Status.h"
#include "transport/net/Address.h"

namespace Quorvane::Lab {

class RelayProcess {
public:
  struct Options {
    std::string labTool; // the quorvane-lab executable
    int cpu = -1;        // the one processor the relay runs on; -1 leaves it to the kernel
  };

  RelayProcess() = default;
  ~RelayProcess() { Stop(); }
  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;

  // Starts the child on 127.0.0.1 (a port of its choosing) and waits for it to listen.
  Transport::Status Start(const Options& options);
  // Closes the child's input and reaps it; safe to call twice.
  void Stop();

  // Registers a session with the child and waits until it says so.
  Transport::Status AddSession(const uint8_t sessionId[16], const uint8_t secret[32]);
  // The child's counters; zeros when it does not answer.
  RelayServer::Counters Stats();

  Transport::Net::Address ListenAddress() const { return address_; }

private:
  // Writes one request line and reads its answer (without the newline); false when the child is
  // gone or silent for longer than kAnswerMs.
  bool Ask(const std::string& request, std::string& answer);
  bool ReadLine(std::string& line, int timeoutMs = kAnswerMs);

  static constexpr int kAnswerMs = 5000;
  // Loading the lab tool (a sanitized build of it is large) took ten seconds on a busy machine.
  static constexpr int kStartMs = 60000;

  std::mutex askMutex_; // held for a request and its answer; taken after nothing else
  pid_t pid_ = -1;
  int toChild_ = -1;
  int fromChild_ = -1;
  std::string pending_; // read from the child past the last whole line
  Transport::Net::Address address_;
};

} // namespace Quorvane::Lab
