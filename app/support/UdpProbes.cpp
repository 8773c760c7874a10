// The UDP half of the endpoint diagnostics: one connected socket, three sends of the same request
// inside a deadline, and the relay echo and STUN binding forms of it.
#include "app/support/EndpointDiagnostics.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace Quorvane::Support::EndpointDiagnostics {

namespace {
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// The STUN magic cookie in network byte order.
constexpr uint8_t kCookie[4] = {0x21, 0x12, 0xA4, 0x42};
constexpr char kDot[] = " \u00b7 ";

// Indexed by bit number: flag value 4 is bit 2, "at capacity".
const char* const kRelayFlags[4] = {"cannot report to rendezvous",
                                    "certificate expiring or unreadable", "at capacity",
                                    "forwarding socket down"};

int64_t MsSince(steady_clock::time_point t) {
  return std::chrono::duration_cast<milliseconds>(steady_clock::now() - t).count();
}

// The cast keeps bytes from 0x80 up from turning negative in comparisons and shifts. The range is
// not checked, so callers test the size first.
uint8_t At(std::string_view s, size_t i) {
  return static_cast<uint8_t>(s[i]);
}
} // namespace

void SystemRandom(uint8_t* out, size_t size) {
  RAND_bytes(out, size);
}

// Blocks for the name lookup and then until a datagram passes accept or the schedule runs out.
// With a resend of 500 ms and a deadline of 2000 ms, sends go out at 0, 500 and 1000 ms, and the
// last wait takes the remaining 1000 ms.
Exchange UdpExchange(const std::string& host, uint16_t port, std::string_view payload,
                     const Accept& accept, const UdpSchedule& schedule) {
  Exchange out;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  addrinfo* results = nullptr;
  std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &results); rc != 0) {
    out.kind = Exchange::unresolved;
    // EAI_SYSTEM means the real cause is in errno; the other codes have their own texts.
    out.message = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
    return out;
  }
  // Takes the first IPv4 address if there is one, otherwise the first result of any family.
  const addrinfo* chosen = results;
  for (const addrinfo* a = results; a; a = a->ai_next)
    if (a->ai_family == AF_INET) {
      chosen = a;
      break;
    }
  int fd = ::socket(chosen->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  // Connecting a UDP socket sends nothing. It limits reception to this peer and lets the kernel
  // report a port-unreachable answer as ECONNREFUSED.
  if (fd < 0 || ::connect(fd, chosen->ai_addr, chosen->ai_addrlen) != 0) {
    out.kind = Exchange::failed;
    // Read before close, which may overwrite errno.
    out.message = std::strerror(errno);
    if (fd >= 0)
      ::close(fd);
    ::freeaddrinfo(results);
    return out;
  }
  ::freeaddrinfo(results);

  const steady_clock::time_point deadline = steady_clock::now() + schedule.deadline;
  char buffer[1500];
  for (int send = 1; send <= 3; ++send) {
    steady_clock::time_point sentAt = steady_clock::now();
    (void)::send(fd, payload.data(), payload.size(), MSG_NOSIGNAL);
    steady_clock::time_point waitEnd = send < 3 ? sentAt + schedule.resend : deadline;
    for (;;) {
      // Worked out afresh on each pass, so rejected datagrams and interrupted polls do not
      // lengthen the wait.
      auto left = std::chrono::duration_cast<milliseconds>(waitEnd - steady_clock::now()).count();
      if (left < 1)
        break;
      pollfd p{fd, POLLIN, 0};
      int ready = ::poll(&p, 1, static_cast<int>(left));
      if (ready == 0)
        break;
      if (ready < 0) {
        if (errno == EINTR)
          continue;
        break;
      }
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n < 0 && errno == ECONNREFUSED)
        out.refused = true; // the port-unreachable answer of the far host
      // A refusal is only noted and the sends go on, so a later reply still counts; without one
      // the result is noReply with refused set.
      if (n <= 0)
        continue;
      std::string_view datagram(buffer, static_cast<size_t>(n));
      if (!accept(datagram))
        continue;
      out.kind = Exchange::reply;
      out.bytes.assign(datagram);
      // Measured from the latest send, whichever of the copies the peer answered.
      out.ms = MsSince(sentAt);
      ::close(fd);
      return out;
    }
  }
  ::close(fd);
  out.kind = Exchange::noReply;
  return out;
}

std::string RelayEchoRequest(uint64_t nonce) {
  // The nonce goes in big-endian at bytes 20 to 27: 0x0102030405060708 puts 0x01 at 20 and 0x08 at
  // 27. The bytes after the first that hold no nonce stay zero.
  std::string request(36, '\0');
  request[0] = 0x23;
  for (int i = 0; i < 8; ++i)
    request[20 + i] = static_cast<char>(nonce >> (56 - 8 * i));
  return request;
}

bool AcceptRelayEcho(std::string_view d, uint64_t nonce) {
  // The size check also covers the nonce comparison below and the state and flag bytes that
  // RelayRow reads later.
  if (d.size() < 36 || At(d, 0) != 0x33)
    return false;
  std::string request = RelayEchoRequest(nonce);
  return d.substr(20, 8) == std::string_view(request).substr(20, 8);
}

std::string StunBindingRequest(const uint8_t txid[12]) {
  // Type 0x0001 with length 0, completed by cookie and transaction id to the 20-byte header. The
  // brace list keeps the zero bytes, where a plain string literal would end at the first.
  std::string r = {0x00, 0x01, 0x00, 0x00};
  r.append(reinterpret_cast<const char*>(kCookie), 4);
  r.append(reinterpret_cast<const char*>(txid), 12);
  return r;
}

// Accepts a binding success response, type 0x0101. With cookie false, the transaction id alone
// ties the reply to the request.
bool AcceptStunBinding(std::string_view d, const uint8_t txid[12], bool cookie) {
  if (d.size() < 20 || At(d, 0) != 0x01 || At(d, 1) != 0x01)
    return false;
  if (cookie && std::memcmp(d.data() + 4, kCookie, 4) != 0)
    return false;
  return std::memcmp(d.data() + 8, txid, 12) == 0;
}

// Walks the attributes after the header. An XOR-mapped address wins at once; a plain one is kept
// in case no XOR form follows, and without either the address stays empty.
MappedAddress ParseStunReply(std::string_view d, const uint8_t txid[12]) {
  MappedAddress remembered;
  if (d.size() < 20)
    return remembered;
  // The XOR key is the cookie followed by the transaction id; IPv4 uses the first 4 bytes, IPv6
  // all 16.
  uint8_t key[16];
  std::memcpy(key, kCookie, 4);
  std::memcpy(key + 4, txid, 12);
  // The declared length is capped at the bytes received, so a reply that claims more cannot push
  // the walk past the buffer.
  size_t end = std::min<size_t>(d.size(), (size_t{At(d, 2)} << 8 | At(d, 3)) + 20);
  size_t off = 20;
  while (off + 4 <= end) {
    uint16_t type = static_cast<uint16_t>(At(d, off) << 8 | At(d, off + 1));
    size_t len = size_t{At(d, off + 2)} << 8 | At(d, off + 3);
    size_t value = off + 4;
    if (len > end - value)
      break;
    bool xorMapped = type == 0x0020;
    if ((type == 0x0001 || xorMapped) && len >= 8) {
      uint8_t family = At(d, value + 1);
      // IPv4 needs 8 value bytes and IPv6 needs 20, 4 of them for family and port. Another family,
      // or too short an IPv6 value, gives 0 and is passed over.
      size_t addrLen = family == 1 ? 4 : (family == 2 && len >= 20 ? 16 : 0);
      if (addrLen) {
        uint16_t port = static_cast<uint16_t>(At(d, value + 2) << 8 | At(d, value + 3));
        uint8_t addr[16];
        // For example, a first byte 0xE1 with key byte 0x21 gives 0xC0, which is 192.
        for (size_t i = 0; i < addrLen; ++i)
          addr[i] = At(d, value + 4 + i) ^ (xorMapped ? key[i] : 0);
        char text[46];
        if (::inet_ntop(family == 1 ? AF_INET : AF_INET6, addr, text, sizeof text)) {
          // The port is XORed with the cookie's first two bytes: 0x3254 becomes 0x1346, port 4934.
          MappedAddress found{std::string(text),
                              static_cast<uint16_t>(xorMapped ? port ^ 0x2112 : port)};
          if (xorMapped)
            return found;
          remembered = found;
        }
      }
    }
    // Values are padded to a multiple of 4, so a length of 5 advances by 8.
    off = value + ((len + 3) & ~size_t{3});
  }
  return remembered;
}

Row RelayRow(const UdpEntry& entry, const Exchange& ex) {
  Row row{"relay:" + entry.id, entry.label, "", "", "relays", "", true};
  switch (ex.kind) {
  case Exchange::unresolved:
    row.value = "Unreachable";
    row.status = "error";
    row.reason = "Could not resolve " + entry.host + " (" + ex.message + ").";
    return row;
  case Exchange::failed:
    row.value = "Unreachable";
    row.status = "error";
    row.reason = ex.message;
    return row;
  case Exchange::noReply:
    row.value = "No reply";
    row.status = "error";
    row.reason = "UDP blocked or relay down (UDP " + std::to_string(entry.port) + ").";
    return row;
  case Exchange::reply:
    break;
  }
  uint8_t state = At(ex.bytes, 1);
  // Only the low four bits have texts; the upper ones are ignored.
  uint8_t flags = At(ex.bytes, 2) & 0x0f;
  std::string ms = std::to_string(ex.ms) + " ms";
  if (state == 0 && flags == 0) {
    row.value = ms;
    row.status = "success";
    return row;
  }
  // "Healthy" is reached only with a flag set. State 1 with flags 5 and 12 ms shows "Degraded · 12
  // ms", with the reason "Degraded: cannot report to rendezvous, at capacity".
  std::string word = state == 0   ? "Healthy"
                     : state == 1 ? "Degraded"
                     : state == 2 ? "Draining"
                                  : "Unknown state " + std::to_string(state);
  std::string texts;
  for (int bit = 0; bit < 4; ++bit)
    if (flags & (1 << bit))
      texts += (texts.empty() ? "" : ", ") + std::string(kRelayFlags[bit]);
  row.value = word + kDot + ms;
  row.status = "warning";
  row.reason = texts.empty() ? word : word + ": " + texts;
  return row;
}

StunResult StunRow(const UdpEntry& entry, const Exchange& ex, const uint8_t txid[12]) {
  StunResult result;
  Row& row = result.row;
  row = {"stun:" + entry.id, entry.label, "", "", "network", "", true};
  switch (ex.kind) {
  case Exchange::unresolved:
    row.value = "Unreachable";
    row.status = "error";
    row.reason = "Could not resolve " + entry.host + " (" + ex.message + ").";
    return result;
  case Exchange::failed:
    row.value = "Unreachable";
    row.status = "error";
    row.reason = ex.message;
    return result;
  case Exchange::noReply:
    row.value = "No reply";
    row.status = "error";
    row.reason = "UDP blocked or STUN server down (UDP " + std::to_string(entry.port) + ").";
    return result;
  case Exchange::reply:
    break;
  }
  MappedAddress mapped = ParseStunReply(ex.bytes, txid);
  std::string ms = std::to_string(ex.ms) + " ms";
  // The server did answer, so this is a warning rather than an error, and publicIp stays unset.
  if (!mapped.address) {
    row.value = ms;
    row.status = "warning";
    row.reason = "The reply carried no public address.";
    return result;
  }
  // A colon means IPv6, which needs brackets to set the port apart.
  std::string where = mapped.address->find(':') != std::string::npos
                          ? "[" + *mapped.address + "]:" + std::to_string(mapped.port)
                          : *mapped.address + ":" + std::to_string(mapped.port);
  row.value = where + kDot + ms;
  row.status = "success";
  result.publicIp = mapped.address;
  return result;
}

Row CheckRelay(const UdpEntry& entry, const RandomFill& random, const UdpSchedule& schedule) {
  uint8_t bytes[8];
  random(bytes, sizeof bytes);
  uint64_t nonce = 0;
  for (uint8_t b : bytes)
    nonce = nonce << 8 | b;
  Exchange ex = UdpExchange(
      entry.host, entry.port, RelayEchoRequest(nonce),
      [nonce](std::string_view d) { return AcceptRelayEcho(d, nonce); }, schedule);
  return RelayRow(entry, ex);
}

StunResult CheckStun(const UdpEntry& entry, const RandomFill& random, const UdpSchedule& schedule) {
  // One id serves the request, the acceptance test and the parsing, which needs it to decode an
  // XOR-mapped IPv6 address.
  uint8_t txid[12];
  random(txid, sizeof txid);
  Exchange ex = UdpExchange(
      entry.host, entry.port, StunBindingRequest(txid),
      [&txid](std::string_view d) { return AcceptStunBinding(d, txid, true); }, schedule);
  return StunRow(entry, ex, txid);
}

Exchange StunExchange(const std::string& host, uint16_t port, const RandomFill& random,
                      const UdpSchedule& schedule) {
  uint8_t txid[12];
  random(txid, sizeof txid);
  // Passes cookie as false, unlike CheckStun, and leaves the reply unparsed for the caller.
  return UdpExchange(
      host, port, StunBindingRequest(txid),
      [&txid](std::string_view d) { return AcceptStunBinding(d, txid, false); }, schedule);
}

std::optional<int64_t> StunRoundTrip(const std::string& host, uint16_t port,
                                     const RandomFill& random, const UdpSchedule& schedule) {
  Exchange ex = StunExchange(host, port, random, schedule);
  // Lookup failure, socket failure and silence all come out as no value; callers who need the
  // cause use StunExchange.
  if (ex.kind != Exchange::reply)
    return std::nullopt;
  return ex.ms;
}

} // namespace Quorvane::Support::EndpointDiagnostics
