/*
 * Gathers what the terminal can tell about itself: host name, system, app version and network
 * adapters. The system's interface list is merged into one adapter per name, then each adapter
 * gets a kind from sysfs, is sorted by kind and natural name order, and is turned into JSON.
 * Gateways, DNS servers and DHCP state come from an optional facts object. The full report and the
 * "network" operation share this path, but only the latter adds id and kind and does its
 * collecting in a background task.
 */
#include "app/kiosk/TerminalInfo.h"
#include "platform/core/BoundedFile.h"

#include "app/kiosk/TerminalSettings.h"

#include <linux/if_packet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <charconv>
#include <fstream>
#include <map>
#include <sstream>

namespace Quorvane::Kiosk {
namespace {

bool Skipped(const std::string& name) {
  // Only the start of the name counts, so "bridge0" is skipped and "br0" is kept.
  for (const char* prefix : {"utun", "awdl", "llw", "bridge", "anpi", "ap"})
    if (name.rfind(prefix, 0) == 0)
      return true;
  return false;
}

std::optional<std::string> NumericHost(const sockaddr* address, socklen_t length) {
  char text[1025];
  // The numeric flag keeps this from asking a name server.
  if (getnameinfo(address, length, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0)
    return std::nullopt;
  std::string out(text);
  // Cuts the zone of a link-local address: "fe80::1%eth0" becomes "fe80::1". Without a '%' the
  // whole text is kept.
  return out.substr(0, out.find('%'));
}

std::string MacOf(const sockaddr* address) {
  const auto* link = reinterpret_cast<const sockaddr_ll*>(address);
  // Link addresses of another length give an empty text instead of a partial one.
  if (link->sll_halen != 6)
    return "";
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (int i = 0; i < 6; ++i) {
    if (i)
      out += '-';
    // High half first, then low: the byte 0x1A becomes "1A".
    out += digits[link->sll_addr[i] >> 4];
    out += digits[link->sll_addr[i] & 15];
  }
  return out;
}

std::string ReadFile(const std::filesystem::path& path) {
  return Platform::ReadBoundedFile(path, {Platform::kSystemFileBound, true}).text;
}

} // namespace

const char* InterfaceKindName(InterfaceKind kind) {
  switch (kind) {
  case InterfaceKind::ethernet:
    return "ethernet";
  case InterfaceKind::wifi:
    return "wifi";
  default:
    return "other";
  }
}

int PrefixLength(const sockaddr* mask, int family) {
  // An absent mask counts as a single host, the full 32 or 128 bits.
  if (!mask)
    return family == AF_INET ? 32 : 128;
  const auto* bytes = reinterpret_cast<const uint8_t*>(mask);
  const size_t offset =
      family == AF_INET ? offsetof(sockaddr_in, sin_addr) : offsetof(sockaddr_in6, sin6_addr);
  const size_t count = family == AF_INET ? 4 : 16;
  const size_t size = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  int bits = 0;
  for (size_t i = offset; i < offset + count && i < size; ++i)
    bits += std::popcount(bytes[i]);
  return bits;
}

std::vector<Adapter> CollectAdapters(const ifaddrs* list) {
  std::vector<Adapter> adapters;
  // Finds or adds the adapter of that name, since the system lists one entry per address. The
  // reference is valid only until the next adapter is added, so it is used before the next lookup.
  auto record = [&](const std::string& name) -> Adapter& {
    for (Adapter& a : adapters)
      if (a.name == name)
        return a;
    adapters.push_back(Adapter{name, "", {}, {}, {}});
    return adapters.back();
  };
  for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    const unsigned flags = entry->ifa_flags;
    if (!(flags & IFF_UP) || !(flags & IFF_RUNNING) || (flags & IFF_LOOPBACK))
      continue;
    // getifaddrs may give an entry without an address, and the family is read through that pointer
    // below.
    if (!entry->ifa_addr || !entry->ifa_name)
      continue;
    const std::string name = entry->ifa_name;
    if (Skipped(name))
      continue;
    const int family = entry->ifa_addr->sa_family;
    if (family == AF_INET) {
      Adapter& a = record(name);
      if (auto text = NumericHost(entry->ifa_addr, sizeof(sockaddr_in)))
        a.ipv4.push_back(*text + "/" + std::to_string(PrefixLength(entry->ifa_netmask, AF_INET)));
    } else if (family == AF_INET6) {
      Adapter& a = record(name);
      auto text = NumericHost(entry->ifa_addr, sizeof(sockaddr_in6));
      if (!text)
        continue;
      const auto* bytes = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr.s6_addr;
      // Tests for fe80::/10, where only the top two bits of the second byte count: 0xbf & 0xc0 is
      // 0x80 and matches, 0xc0 does not.
      const bool linkLocal = bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80;
      (linkLocal ? a.ipv6LinkLocal : a.ipv6Global)
          .push_back(*text + "/" + std::to_string(PrefixLength(entry->ifa_netmask, AF_INET6)));
    } else if (family == AF_PACKET) {
      record(name).mac = MacOf(entry->ifa_addr);
    }
  }
  // Link-layer entries create an adapter for the MAC alone, and a failed address conversion can
  // leave an empty one; both are dropped here.
  std::erase_if(adapters, [](const Adapter& a) {
    return a.ipv4.empty() && a.ipv6Global.empty() && a.ipv6LinkLocal.empty();
  });
  return adapters;
}

InterfaceKind KindOf(const std::filesystem::path& sysClassNet, const std::string& name) {
  // The name becomes part of a path, so one that would lead out of the folder is turned away.
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
    return InterfaceKind::other;
  std::error_code ec;
  const auto folder = sysClassNet / name;
  // Wireless is tested first because Linux gives Wi-Fi interfaces the Ethernet type as well. With
  // the error code, a failed lookup counts as absent instead of throwing.
  if (std::filesystem::exists(folder / "wireless", ec) ||
      std::filesystem::exists(folder / "phy80211", ec))
    return InterfaceKind::wifi;
  std::string type = ReadFile(folder / "type");
  int value = -1;
  // Parsing stops at the newline that ends the sysfs value. Empty or non-numeric text sets an
  // error and ends as `other`.
  auto [end, err] = std::from_chars(type.data(), type.data() + type.size(), value);
  (void)end;
  return err == std::errc() && value == ARPHRD_ETHER ? InterfaceKind::ethernet
                                                     : InterfaceKind::other;
}

// Compares digit runs by value and other characters without case, so "eth2" comes before "eth10".
// It is a strict ordering, as sorting needs: "eth01" and "eth1" are equal, neither less than the
// other.
bool NaturalLess(const std::string& a, const std::string& b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (std::isdigit(static_cast<unsigned char>(a[i])) &&
        std::isdigit(static_cast<unsigned char>(b[j]))) {
      size_t ei = i, ej = j;
      while (ei < a.size() && std::isdigit(static_cast<unsigned char>(a[ei])))
        ++ei;
      while (ej < b.size() && std::isdigit(static_cast<unsigned char>(b[ej])))
        ++ej;
      // By value without converting: fewer significant digits is smaller.
      std::string da = a.substr(i, ei - i), db = b.substr(j, ej - j);
      // A run of zeros has no other digit, so the search gives npos and min() limits the erase to
      // the whole run; "0" and "00" both become empty and equal.
      da.erase(0, std::min(da.find_first_not_of('0'), da.size()));
      db.erase(0, std::min(db.find_first_not_of('0'), db.size()));
      if (da.size() != db.size())
        return da.size() < db.size();
      if (da != db)
        return da < db;
      i = ei, j = ej;
      continue;
    }
    const int ca = std::tolower(static_cast<unsigned char>(a[i]));
    const int cb = std::tolower(static_cast<unsigned char>(b[j]));
    if (ca != cb)
      return ca < cb;
    ++i, ++j;
  }
  // One name has run out, so the one with less left comes first: "eth" before "eth0".
  return a.size() - i < b.size() - j;
}

nlohmann::json AdapterRecords(const std::vector<Adapter>& adapters,
                              const std::function<InterfaceKind(const std::string&)>& kindOf,
                              NetworkFacts* facts, bool detailed) {
  // The kind is looked up once per adapter, before sorting, because the lookup may read files. The
  // pointers refer into `adapters`, which must stay unchanged meanwhile.
  std::vector<std::pair<InterfaceKind, const Adapter*>> sorted;
  for (const Adapter& a : adapters)
    sorted.emplace_back(kindOf ? kindOf(a.name) : InterfaceKind::other, &a);
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& x, const auto& y) {
    if (x.first != y.first)
      return x.first < y.first;
    return NaturalLess(x.second->name, y.second->name);
  });
  // Asked once, and only when an interface has no DNS servers of its own.
  std::optional<std::optional<std::string>> primary;
  auto dnsOf = [&](const std::string& name) {
    std::vector<std::string> dns = facts ? facts->Dns(name) : std::vector<std::string>{};
    if (!dns.empty() || !facts)
      return dns;
    // The outer optional records that the question was asked, the inner one whether there is a
    // primary interface, so an empty answer is not asked for again. An empty answer equals no
    // name, and the DNS list then stays empty.
    if (!primary)
      primary = facts->PrimaryInterface();
    return *primary == name ? facts->GlobalDns() : dns;
  };
  nlohmann::json out = nlohmann::json::array();
  for (const auto& [kind, a] : sorted) {
    nlohmann::json ipv6 = a->ipv6Global;
    for (const std::string& address : a->ipv6LinkLocal)
      ipv6.push_back(address);
    nlohmann::json record{
        {"name", a->name},
        {"description", a->name},
        {"mac", a->mac},
        {"up", true},
        {"ipv4", a->ipv4},
        {"ipv6", ipv6},
        {"gateways", facts ? facts->Gateways(a->name) : std::vector<std::string>{}},
        {"dns", dnsOf(a->name)}};
    // The key is left out when the DHCP state is unknown, so a reader can tell unknown from false.
    if (std::optional<bool> dhcp = facts ? facts->Dhcp(a->name) : std::nullopt)
      record["dhcp"] = *dhcp;
    if (detailed) {
      record["id"] = a->name;
      record["kind"] = InterfaceKindName(kind);
    }
    out.push_back(std::move(record));
  }
  return out;
}

std::string OsDescription(const std::string& osRelease, const std::string& kernelRelease) {
  std::map<std::string, std::string> fields;
  std::istringstream lines(osRelease);
  for (std::string line; std::getline(lines, line);) {
    const size_t eq = line.find('=');
    // A line without '=' is skipped before its first character is read, which covers empty lines.
    if (eq == std::string::npos || line[0] == '#')
      continue;
    std::string value = line.substr(eq + 1);
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    fields[line.substr(0, eq)] = value;
  }
  std::string text;
  // NAME and VERSION_ID go before PRETTY_NAME: NAME="Debian", VERSION_ID="12" and kernel "6.1"
  // give "Debian 12 (6.1)". Looking up an absent key yields an empty text.
  if (!fields["NAME"].empty())
    text = fields["NAME"] + (fields["VERSION_ID"].empty() ? "" : " " + fields["VERSION_ID"]);
  else if (!fields["PRETTY_NAME"].empty())
    text = fields["PRETTY_NAME"];
  else
    text = "Linux";
  if (!kernelRelease.empty())
    text += " (" + kernelRelease + ")";
  return text;
}

std::string HostNameOf(const std::string& hostName) {
  std::string local = hostName.substr(0, hostName.find('.'));
  // "till7.shop" becomes "till7"; a name that starts with a dot would become empty and is kept
  // whole.
  return local.empty() ? hostName : local;
}

nlohmann::json SystemAdapterRecords(const TerminalInfoSources& sources, bool detailed) {
  ifaddrs* list = nullptr;
  std::vector<Adapter> adapters;
  // On failure the adapter list stays empty and the report still goes out. The adapters hold
  // copies of the texts, so the system's list can be freed right away.
  if (getifaddrs(&list) == 0) {
    adapters = CollectAdapters(list);
    freeifaddrs(list);
  }
  const auto folder = sources.sysClassNet;
  return AdapterRecords(
      adapters, [&folder](const std::string& name) { return KindOf(folder, name); }, sources.facts,
      detailed);
}

nlohmann::json TerminalReport(const std::string& terminalName, const TerminalInfoSources& sources) {
  // The zeroed buffer and the length one short keep the text terminated even when the name is cut
  // or the call fails.
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  utsname names{};
  const std::string kernel = uname(&names) == 0 ? names.release : "";
  return nlohmann::json{{"ok", true},
                        {"terminalName", terminalName},
                        {"hostname", HostNameOf(host)},
                        {"os", OsDescription(ReadFile(sources.osRelease), kernel)},
                        {"appVersion", sources.appVersion},
                        {"adapters", SystemAdapterRecords(sources, false)}};
}

void ServeNetwork(TerminalSettings& settings, std::shared_ptr<TerminalInfoSources> sources,
                  std::shared_ptr<Platform::BackgroundWork> background) {
  // Both shared pointers are captured so that the sources and the background worker live as long
  // as the handler; the task holds `sources` by itself too.
  settings.Serve("network", [sources, background](const Json&, TerminalSettings::Reply reply) {
    background
        ->Run<Json>(
            [sources](const Platform::CancelFlag&) {
              return Json{{"ok", true}, {"adapters", SystemAdapterRecords(*sources, true)}};
            },
            [reply](Json answer) { reply(std::move(answer)); })
        .Detach();
  });
}

} // namespace Quorvane::Kiosk
