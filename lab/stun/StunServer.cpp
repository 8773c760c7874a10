/*
 * Answers STUN Binding requests over UDP from one background thread, which waits on the socket and
 * a wake pipe, drains the queued datagrams and sends back what AnswerFor builds for the current
 * mode. AnswerFor keeps no state, so it can also be called without a running server. The command
 * at the end runs one server on a loopback address until SIGINT or SIGTERM sets a flag.
 */
#include "lab/stun/StunServer.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <string_view>
#include <vector>

namespace Quorvane::Lab {

using Transport::ErrorCode;
using Transport::Status;
using Transport::Net::Address;

Status StunServer::Start(const std::string& host, uint16_t port) {
  // A joinable thread marks a running server; assigning a new thread over it below would terminate
  // the process.
  if (thread_.joinable())
    return Status(ErrorCode::invalid_arg, "stun server already running");
  Address local;
  if (!local.Parse(host, port))
    return Status(ErrorCode::invalid_arg, "bad stun listen address");
  Status s = socket_.OpenBound(local);
  if (!s.IsOk())
    return s;
  // Parsed again with the bound port, so that a start with port 0 reports the port the system
  // picked.
  local.Parse(host, socket_.LocalPort());
  address_ = local;
  stop_.store(false);
  thread_ = std::thread([this] { Serve(); });
  return Status::Ok();
}

void StunServer::Stop() {
  if (!thread_.joinable())
    return;
  stop_.store(true);
  // Cuts short the poll in Serve, which could otherwise sit out its timeout before seeing stop_.
  // The socket is closed only after the join, because the thread uses it until then.
  wake_.Wake();
  thread_.join();
  socket_.Close();
}

void StunServer::Serve() {
  uint8_t buffer[1500];
  while (!stop_.load()) {
    const int ready = Transport::Net::PollReadable(&wake_, socket_.Fd(), 1000);
    if (!(ready & Transport::Net::kSocketReadable))
      continue;
    // One wake may stand for several datagrams, so this reads on until RecvFrom has nothing more
    // to give.
    for (;;) {
      Address from;
      const ptrdiff_t n = socket_.RecvFrom(buffer, sizeof(buffer), from, 0);
      if (n <= 0)
        break;
      Answer(buffer, static_cast<size_t>(n), from);
    }
  }
}

bool StunServer::IsBindingRequest(const uint8_t* request, size_t length) {
  // A Binding request with the RFC 5389 cookie; anything else is not ours to answer.
  return length >= 20 && request[0] == 0x00 && request[1] == 0x01 && request[4] == 0x21 &&
         request[5] == 0x12 && request[6] == 0xA4 && request[7] == 0x42;
}

std::vector<uint8_t> StunServer::AnswerFor(Mode mode, const uint8_t* request, size_t length,
                                           const Address& from) {
  if (!IsBindingRequest(request, length) || mode == Mode::silent)
    return {};
  std::vector<uint8_t> out(20);
  out[0] = 0x01;
  out[1] = 0x01;
  // Echoes the cookie and the 12-byte transaction id, by which a client matches the answer to its
  // request.
  std::memcpy(out.data() + 4, request + 4, 16);
  const bool xored = mode != Mode::mapped_only;
  const bool v6 = from.IsV6();
  const size_t addressLength = v6 ? 16 : 4;
  const uint16_t port = from.Port();
  const uint8_t* ip = v6 ? reinterpret_cast<const sockaddr_in6*>(from.Sockaddr())->sin6_addr.s6_addr
                         : reinterpret_cast<const uint8_t*>(
                               &reinterpret_cast<const sockaddr_in*>(from.Sockaddr())->sin_addr);
  // A zero byte, the family, two port bytes and the address: 8 bytes for IPv4, 20 for IPv6.
  const size_t valueLength = 4 + addressLength;
  out.push_back(0x00);
  out.push_back(xored ? 0x20 : 0x01);
  out.push_back(0x00);
  out.push_back(static_cast<uint8_t>(valueLength));
  out.push_back(0x00);
  out.push_back(v6 ? 2 : 1);
  // The port is XORed with the upper half of the cookie: 3478 (0x0D96) goes out as 0x2C84.
  const uint16_t wirePort = xored ? port ^ 0x2112 : port;
  out.push_back(static_cast<uint8_t>(wirePort >> 8));
  out.push_back(static_cast<uint8_t>(wirePort));
  for (size_t i = 0; i < addressLength; ++i)
    out.push_back(static_cast<uint8_t>(ip[i] ^ (xored ? request[4 + i] : 0)));
  size_t messageLength = out.size() - 20;
  // Only the attribute's length grows, for IPv4 from 8 to 16, while the header still says 12.
  if (mode == Mode::truncated)
    out[23] = static_cast<uint8_t>(valueLength + 8);
  out[2] = static_cast<uint8_t>(messageLength >> 8);
  out[3] = static_cast<uint8_t>(messageLength);
  // Done after the address was encoded with the request's own bytes, so only the header is off.
  if (mode == Mode::wrong_cookie)
    out[7] ^= 0x01;
  if (mode == Mode::wrong_txid)
    out[19] ^= 0x01;
  return out;
}

void StunServer::Answer(const uint8_t* request, size_t length, const Address& from) {
  if (!IsBindingRequest(request, length))
    return;
  // Counted before the mode is looked at, so silent mode counts too.
  ++requests_;
  const std::vector<uint8_t> out = AnswerFor(mode_.load(), request, length, from);
  if (!out.empty())
    socket_.SendTo(out.data(), out.size(), from);
}

namespace {

std::atomic<bool> gInterrupted{false};
void OnSignal(int) {
  // Joining a thread is not allowed in a signal handler, so it only sets the flag and the
  // command's loop does the stopping.
  gInterrupted.store(true);
}

} // namespace

int RunStunCommand(int argc, char** argv) {
  std::string host = "127.0.0.1";
  unsigned port = 3478;
  // argv[0] is the command's own name.
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--host" && i + 1 < argc) {
      host = argv[++i];
    } else if (arg == "--port" && i + 1 < argc) {
      port = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
    } else if (arg == "--help" || arg == "-h") {
      std::printf("usage: stun [--host 127.0.0.1|::1] [--port 3478]\n");
      return 0;
    } else {
      std::fprintf(stderr, "stun: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  Address check;
  // The port is still wide here: cast to 16 bits first, 70000 would pass as 4464.
  if (port > 65535 || !check.Parse(host, 0) || !(host == "127.0.0.1" || host == "::1")) {
    std::fprintf(stderr, "stun: listens on 127.0.0.1 or ::1 only\n");
    return 2;
  }
  StunServer server;
  Status s = server.Start(host, static_cast<uint16_t>(port));
  if (!s.IsOk()) {
    std::fprintf(stderr, "stun: %s\n", s.detail.c_str());
    return 1;
  }
  std::printf("stun listening on %s\n", server.ListenAddress().ToString().c_str());
  // Output to a pipe is buffered in full, and a reader waiting for the address would not see it
  // without the flush.
  std::fflush(stdout);
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  while (!gInterrupted.load()) {
    timespec ts{0, 100 * 1000 * 1000};
    nanosleep(&ts, nullptr);
  }
  server.Stop();
  return 0;
}

} // namespace Quorvane::Lab
