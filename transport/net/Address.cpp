/*
 * Holds an IP endpoint as raw sockaddr bytes and converts it to and from text, and between IPv4
 * and its v4-mapped IPv6 form. The storage and its length are the shared state: the family checks
 * need a nonzero length, and the readers go through them before casting. Resolve tries Parse first
 * and turns to getaddrinfo when the host is not numeric. Ports stay in network byte order inside
 * the storage.
 */
#include "transport/net/Address.h"

#include <arpa/inet.h>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>

namespace Quorvane::Transport::Net {

void EnsureInitialized() {}

namespace {
// These casts check nothing themselves, so callers must have established the family through IsV4
// or IsV6.
const sockaddr_in* V4(const sockaddr_storage& s) {
  return reinterpret_cast<const sockaddr_in*>(&s);
}
const sockaddr_in6* V6(const sockaddr_storage& s) {
  return reinterpret_cast<const sockaddr_in6*>(&s);
}
} // namespace

void Address::Clear() {
  std::memset(&storage_, 0, sizeof storage_);
  length_ = 0;
}

Address Address::FromSockaddr(const sockaddr* sa, socklen_t length) {
  Address a;
  // A null, empty or oversized input yields an unset address rather than a truncated one.
  if (sa && length > 0 && length <= sizeof a.storage_) {
    std::memcpy(&a.storage_, sa, length);
    a.length_ = length;
  }
  return a;
}

bool Address::Parse(std::string_view text, uint16_t port) {
  Clear();
  // inet_pton stops at the first NUL, so text with more bytes behind one would otherwise parse by
  // its prefix alone.
  if (text.find('\0') != std::string_view::npos)
    return false;
  // A string_view need not end in NUL, which inet_pton requires, hence the copy.
  std::string t(text);
  in_addr v4{};
  if (inet_pton(AF_INET, t.c_str(), &v4) == 1) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&storage_);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    sin->sin_addr = v4;
    length_ = sizeof(sockaddr_in);
    return true;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, t.c_str(), &v6) == 1) {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&storage_);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(port);
    sin6->sin6_addr = v6;
    length_ = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

bool Address::Resolve(const std::string& host, uint16_t port, bool wantV6) {
  EnsureInitialized();
  if (Parse(host, port))
    return IsV6() == wantV6;
  addrinfo hints{};
  hints.ai_family = wantV6 ? AF_INET6 : AF_INET;
  // Naming one socket type keeps getaddrinfo from repeating each address per type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  std::string service = std::to_string(port);
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, &list) != 0 || list == nullptr) {
    if (list)
      freeaddrinfo(list);
    return false;
  }
  *this = FromSockaddr(list->ai_addr, list->ai_addrlen);
  // FromSockaddr has copied the bytes, so the list can go.
  freeaddrinfo(list);
  return length_ != 0;
}

bool Address::IsV4() const {
  return length_ != 0 && storage_.ss_family == AF_INET;
}
bool Address::IsV6() const {
  return length_ != 0 && storage_.ss_family == AF_INET6;
}

std::string Address::IpText() const {
  // Zero-filled so that an unset address gives an empty string.
  char buf[INET6_ADDRSTRLEN] = {0};
  if (IsV4())
    inet_ntop(AF_INET, &V4(storage_)->sin_addr, buf, sizeof buf);
  else if (IsV6())
    inet_ntop(AF_INET6, &V6(storage_)->sin6_addr, buf, sizeof buf);
  return buf;
}

uint16_t Address::Port() const {
  if (IsV4())
    return ntohs(V4(storage_)->sin_port);
  if (IsV6())
    return ntohs(V6(storage_)->sin6_port);
  return 0;
}

std::string Address::ToString() const {
  if (IsV6())
    return "[" + IpText() + "]:" + std::to_string(Port());
  return IpText() + ":" + std::to_string(Port());
}

bool Address::IsV4Mapped() const {
  return IsV6() && IN6_IS_ADDR_V4MAPPED(&V6(storage_)->sin6_addr);
}

Address Address::Unmapped() const {
  if (!IsV4Mapped())
    return *this;
  Address a;
  auto* sin = reinterpret_cast<sockaddr_in*>(&a.storage_);
  sin->sin_family = AF_INET;
  // Both sides are in network order, so the port is copied without a swap.
  sin->sin_port = V6(storage_)->sin6_port;
  std::memcpy(&sin->sin_addr, V6(storage_)->sin6_addr.s6_addr + 12, 4);
  a.length_ = sizeof(sockaddr_in);
  return a;
}

Address Address::MappedV6() const {
  if (!IsV4())
    return *this;
  Address a;
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&a.storage_);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = V4(storage_)->sin_port;
  // The storage starts zeroed, so bytes 0 to 9 already hold the zeros of the ::ffff: prefix.
  sin6->sin6_addr.s6_addr[10] = 0xff;
  sin6->sin6_addr.s6_addr[11] = 0xff;
  std::memcpy(sin6->sin6_addr.s6_addr + 12, &V4(storage_)->sin_addr, 4);
  a.length_ = sizeof(sockaddr_in6);
  return a;
}

bool Address::operator==(const Address& o) const {
  if (IsV4() && o.IsV4()) {
    return V4(storage_)->sin_port == V4(o.storage_)->sin_port &&
           V4(storage_)->sin_addr.s_addr == V4(o.storage_)->sin_addr.s_addr;
  }
  if (IsV6() && o.IsV6()) {
    return V6(storage_)->sin6_port == V6(o.storage_)->sin6_port &&
           std::memcmp(&V6(storage_)->sin6_addr, &V6(o.storage_)->sin6_addr, 16) == 0;
  }
  // Two unset addresses are equal; an IPv4 address and its mapped form are not.
  return Empty() && o.Empty();
}

} // namespace Quorvane::Transport::Net
