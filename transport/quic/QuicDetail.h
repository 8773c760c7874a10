#pragma once
// Internal to the QUIC driver's source files: sizes and small helpers they share.

#include <ngtcp2/ngtcp2.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "transport/net/Address.h"

namespace Quorvane::Transport::QuicDetail {

inline constexpr size_t kPacketBuffer = 1500;
inline constexpr size_t kUdpPayload = 1200;
inline constexpr size_t kOversizePacket = 1436;
inline constexpr uint64_t kMaxDatagramFrame = 65535;

// Adds the address unless the list holds it already; true when it was new. The lists are a
// handful of paths long, so a scan beats any index.
inline bool AddOnce(std::vector<Net::Address>& list, const Net::Address& address) {
  if (std::find(list.begin(), list.end(), address) != list.end())
    return false;
  list.push_back(address);
  return true;
}

struct PathHolder {
  Net::Address local, remote;
  ngtcp2_path path{};
  PathHolder(const Net::Address& l, const Net::Address& r) : local(l), remote(r) {
    ngtcp2_addr_init(&path.local, reinterpret_cast<const ngtcp2_sockaddr*>(local.Sockaddr()),
                     local.Length());
    ngtcp2_addr_init(&path.remote, reinterpret_cast<const ngtcp2_sockaddr*>(remote.Sockaddr()),
                     remote.Length());
  }
};

inline Net::Address FromNgAddr(const ngtcp2_addr& addr) {
  if (addr.addr == nullptr || addr.addrlen == 0)
    return {};
  return Net::Address::FromSockaddr(reinterpret_cast<const sockaddr*>(addr.addr), addr.addrlen);
}

} // namespace Quorvane::Transport::QuicDetail
