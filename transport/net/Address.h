#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <sys/socket.h>

namespace Quorvane::Transport::Net {

// Runs once before the first address, socket or rendezvous use; nothing to do on this platform.
void EnsureInitialized();

// A socket address of either IP family; length 16 (IPv4), 28 (IPv6) or 0 (unset).
class Address {
public:
  Address() = default;

  // Numeric text only (IPv4 first, then IPv6). False leaves the address empty.
  bool Parse(std::string_view text, uint16_t port);
  // Numeric text of the wanted family, else the system resolver's first answer of that family.
  // A numeric address of the other family fills the address but returns false.
  bool Resolve(const std::string& host, uint16_t port, bool wantV6);

  std::string IpText() const;
  uint16_t Port() const;
  bool IsV4() const;
  bool IsV6() const;
  bool Empty() const { return length_ == 0 || (!IsV4() && !IsV6()); }
  // "a.b.c.d:port", "[v6]:port", or ":0" for an empty address; the form every log line uses.
  std::string ToString() const;

  // IPv4 for a v4-mapped IPv6 address; itself otherwise.
  Address Unmapped() const;
  // The v4-mapped IPv6 form of an IPv4 address; itself otherwise.
  Address MappedV6() const;
  bool IsV4Mapped() const;

  const sockaddr* Sockaddr() const { return reinterpret_cast<const sockaddr*>(&storage_); }
  sockaddr* MutableSockaddr() { return reinterpret_cast<sockaddr*>(&storage_); }
  socklen_t Length() const { return length_; }
  void SetLength(socklen_t length) { length_ = length; }
  void Clear();

  static Address FromSockaddr(const sockaddr* sa, socklen_t length);

  // Same family, port and address bytes; flow label and scope id are ignored.
  bool operator==(const Address& other) const;
  bool operator!=(const Address& other) const { return !(*this == other); }

private:
  sockaddr_storage storage_{};
  socklen_t length_ = 0;
};

} // namespace Quorvane::Transport::Net
