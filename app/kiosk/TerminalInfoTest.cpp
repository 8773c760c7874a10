// The terminal report's network facts from a hand-built interface list and a fixture of the
// kernel's interface folder; the OS line from os-release texts.
#include "app/kiosk/TerminalInfo.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <deque>
#include <filesystem>
#include <fstream>

using namespace Quorvane::Kiosk;
using nlohmann::json;

namespace {

// A getifaddrs-style list built by hand; entries are linked in the order they are added.
class InterfaceList {
public:
  // `a` stays valid while the mask is added to the same container, because a deque keeps
  // references to its elements when it grows at the end. A null `mask` leaves ifa_netmask null,
  // the case of an interface that reports no netmask.
  void Inet(const char* name, unsigned flags, const char* address, const char* mask) {
    auto& a = v4_.emplace_back();
    a.sin_family = AF_INET;
    inet_pton(AF_INET, address, &a.sin_addr);
    sockaddr_in* m = nullptr;
    if (mask) {
      m = &v4_.emplace_back();
      m->sin_family = AF_INET;
      inet_pton(AF_INET, mask, &m->sin_addr);
    }
    Add(name, flags, reinterpret_cast<sockaddr*>(&a), reinterpret_cast<sockaddr*>(m));
  }
  // The mask is built bit by bit from the high end: for i = 9, byte 1 gets 0x80 >> 1 = 0x40, and a
  // prefix of 64 fills bytes 0 to 7 with 0xff. `prefix` must not exceed 128, the size of the
  // address.
  void Inet6(const char* name, unsigned flags, const char* address, int prefix, int scope = 0) {
    auto& a = v6_.emplace_back();
    a.sin6_family = AF_INET6;
    a.sin6_scope_id = scope;
    inet_pton(AF_INET6, address, &a.sin6_addr);
    auto& m = v6_.emplace_back();
    m.sin6_family = AF_INET6;
    for (int i = 0; i < prefix; ++i)
      m.sin6_addr.s6_addr[i / 8] |= 0x80 >> (i % 8);
    Add(name, flags, reinterpret_cast<sockaddr*>(&a), reinterpret_cast<sockaddr*>(&m));
  }
  // sll_halen carries the length a reader has to go by. sll_addr has room for eight bytes, so
  // `mac` may be no longer than that; the eight-byte ib0 entry fills it exactly.
  void Link(const char* name, unsigned flags, std::vector<uint8_t> mac) {
    auto& l = links_.emplace_back();
    l.sll_family = AF_PACKET;
    l.sll_halen = static_cast<unsigned char>(mac.size());
    std::copy(mac.begin(), mac.end(), l.sll_addr);
    Add(name, flags, reinterpret_cast<sockaddr*>(&l), nullptr);
  }
  const ifaddrs* Head() { return entries_.empty() ? nullptr : &entries_.front(); }

private:
  // The name pointer is stored, not copied, so callers pass string literals. A new entry starts
  // zeroed, which leaves ifa_next null and ends the list; the entry before it, at size - 2, is
  // then linked to it.
  void Add(const char* name, unsigned flags, sockaddr* address, sockaddr* mask) {
    ifaddrs& e = entries_.emplace_back();
    e.ifa_name = const_cast<char*>(name);
    e.ifa_flags = flags;
    e.ifa_addr = address;
    e.ifa_netmask = mask;
    if (entries_.size() > 1)
      entries_[entries_.size() - 2].ifa_next = &e;
  }
  std::deque<ifaddrs> entries_;
  std::deque<sockaddr_in> v4_;
  std::deque<sockaddr_in6> v6_;
  std::deque<sockaddr_ll> links_;
};

// Both flags are needed for an interface to be listed; eth8 below has only IFF_UP and is left out.
constexpr unsigned kOn = IFF_UP | IFF_RUNNING;

// Knows enp3s0 alone. Every other name gets empty lists and no DHCP answer, and the primary
// interface and system-wide servers keep the base class's defaults of none.
struct Facts : NetworkFacts {
  std::vector<std::string> Gateways(const std::string& i) override {
    return i == "enp3s0" ? std::vector<std::string>{"192.168.1.1"} : std::vector<std::string>{};
  }
  std::vector<std::string> Dns(const std::string& i) override {
    return i == "enp3s0" ? std::vector<std::string>{"192.168.1.1", "9.9.9.9"}
                         : std::vector<std::string>{};
  }
  std::optional<bool> Dhcp(const std::string& i) override {
    if (i == "enp3s0")
      return true;
    return std::nullopt;
  }
};

// The primary interface and the system-wide servers, counting how often each is asked.
struct FactsWithGlobalDns : Facts {
  // No value stands for an unknown default route; each case sets its own.
  std::optional<std::string> primary;
  int primaryAsked = 0, globalAsked = 0;
  std::optional<std::string> PrimaryInterface() override {
    ++primaryAsked;
    return primary;
  }
  std::vector<std::string> GlobalDns() override {
    ++globalAsked;
    return {"1.1.1.1", "8.8.8.8"};
  }
};

// Of the three adapters only enp3s0 has DNS servers of its own, so wlan0 and tun0 show whether the
// system-wide list goes to the primary interface and to no other.
TEST(TerminalInfoTest, ThePrimaryInterfaceWithoutDnsOfItsOwnShowsTheSystemWideServers) {
  std::vector<Adapter> adapters;
  for (const char* name : {"enp3s0", "wlan0", "tun0"})
    adapters.push_back(Adapter{name, "", {"10.0.0.1/8"}, {}, {}});
  // Results are keyed by id so that the checks don't depend on record order. The detailed form is
  // requested because the plain one has no "id", and the kind lookup is left null.
  auto dnsOf = [&](FactsWithGlobalDns& facts) {
    std::map<std::string, json> dns;
    for (const json& r : AdapterRecords(adapters, nullptr, &facts, true))
      dns[r["id"]] = r["dns"];
    return dns;
  };
  // Empty lists are written json::array() below because an empty brace pair would make a JSON
  // null, which does not equal an empty array.
  const json own = {"192.168.1.1", "9.9.9.9"}, global = {"1.1.1.1", "8.8.8.8"};
  struct Case {
    std::optional<std::string> primary;
    json enp3s0, wlan0, tun0;
  } cases[] = {
      {"wlan0", own, global, json::array()},         // primary without its own: the global list
      {"enp3s0", own, json::array(), json::array()}, // primary with its own: its own
      {std::nullopt, own, json::array(), json::array()},
  };
  // Fresh facts for each case start both counters at zero.
  for (const Case& c : cases) {
    FactsWithGlobalDns facts;
    facts.primary = c.primary;
    auto dns = dnsOf(facts);
    EXPECT_EQ(dns["enp3s0"], c.enp3s0) << c.primary.value_or("none");
    EXPECT_EQ(dns["wlan0"], c.wlan0) << c.primary.value_or("none");
    EXPECT_EQ(dns["tun0"], c.tun0) << c.primary.value_or("none");
    // Three adapters must still cost one PrimaryInterface call. The system-wide list may go
    // unasked, as when the primary has its own servers, hence at most one.
    EXPECT_EQ(facts.primaryAsked, 1) << "asked once for the whole list";
    EXPECT_LE(facts.globalAsked, 1);
  }
}

// Mixes entries that must be listed with ones that must be dropped, and spreads enp3s0 over four
// entries that have to merge into one adapter.
TEST(TerminalInfoTest, AdaptersAreTheUpRunningInterfacesWithAddresses) {
  InterfaceList list;
  list.Link("enp3s0", kOn, {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0xef});
  list.Inet("enp3s0", kOn, "192.168.1.5", "255.255.255.0");
  // The scope id is set as the system does for link-local addresses, so the later check proves
  // that it is not printed as a zone.
  list.Inet6("enp3s0", kOn, "fe80::1", 64, 2);
  list.Inet6("enp3s0", kOn, "2001:db8::5", 64);
  list.Inet6("wlan0", kOn, "fe80::2", 64, 3); // only a link-local address: still listed
  list.Inet("lo", kOn | IFF_LOOPBACK, "127.0.0.1", "255.0.0.0");
  list.Inet("utun0", kOn, "10.8.0.1", nullptr);
  list.Inet("apx", kOn, "10.9.0.1", nullptr);
  list.Link("eth9", kOn, {1, 2, 3, 4, 5, 6});     // up but no address
  list.Inet("eth8", IFF_UP, "10.0.0.8", nullptr); // not running
  list.Inet("tun0", kOn, "10.1.2.3", nullptr);    // no netmask: a host route
  list.Link("ib0", kOn, std::vector<uint8_t>(8, 0xaa));
  list.Inet("ib0", kOn, "10.2.0.1", "255.255.0.0"); // 8-byte link address: no mac
  std::vector<Adapter> adapters = CollectAdapters(list.Head());
  // Fatal on a mismatch, since the checks below index up to adapters[3].
  ASSERT_EQ(adapters.size(), 4u);
  EXPECT_EQ(adapters[0].name, "enp3s0");
  EXPECT_EQ(adapters[0].mac, "00-1A-2B-3C-4D-EF");
  EXPECT_EQ(adapters[0].ipv4, std::vector<std::string>{"192.168.1.5/24"});
  EXPECT_EQ(adapters[0].ipv6Global, std::vector<std::string>{"2001:db8::5/64"});
  EXPECT_EQ(adapters[0].ipv6LinkLocal, std::vector<std::string>{"fe80::1/64"}) << "no zone";
  EXPECT_EQ(adapters[1].name, "wlan0");
  EXPECT_TRUE(adapters[1].ipv4.empty());
  EXPECT_EQ(adapters[2].name, "tun0");
  EXPECT_EQ(adapters[2].ipv4, std::vector<std::string>{"10.1.2.3/32"});
  EXPECT_EQ(adapters[3].name, "ib0");
  EXPECT_EQ(adapters[3].mac, "");
}

TEST(TerminalInfoTest, RecordsAreOrderedByKindThenNameAndCarryTheRoutingFacts) {
  std::vector<Adapter> adapters;
  // The input order differs from the expected one in kind and in name. A plain byte sort would
  // also fail: it puts enp10s0 before enp2s0 and the capital E first.
  for (const char* name : {"tun0", "wlan0", "enp10s0", "enp2s0", "Enp3s0"})
    adapters.push_back(Adapter{name, "", {"10.0.0.1/8"}, {}, {}});
  auto kind = [](const std::string& name) {
    if (name.rfind("wlan", 0) == 0)
      return InterfaceKind::wifi;
    return name.rfind("tun", 0) == 0 ? InterfaceKind::other : InterfaceKind::ethernet;
  };
  Facts facts;
  json detailed = AdapterRecords(adapters, kind, &facts, true);
  std::vector<std::string> order;
  for (const json& r : detailed)
    order.push_back(r["id"]);
  EXPECT_EQ(order, (std::vector<std::string>{"enp2s0", "Enp3s0", "enp10s0", "wlan0", "tun0"}));
  EXPECT_EQ(detailed[3]["kind"], "wifi");
  EXPECT_EQ(detailed[4]["kind"], "other");
  EXPECT_FALSE(detailed[3].contains("dhcp")) << "no connection manages it";

  // The whole record is compared, so an extra key such as "id" or "kind" in the plain form would
  // fail. Global IPv6 addresses come before link-local ones in the joined "ipv6" list.
  adapters = {Adapter{
      "enp3s0", "AA-BB-CC-DD-EE-FF", {"192.168.1.5/24"}, {"2001:db8::5/64"}, {"fe80::1/64"}}};
  json plain = AdapterRecords(adapters, kind, &facts, false);
  EXPECT_EQ(plain, json::parse(R"([{"name":"enp3s0","description":"enp3s0",
      "mac":"AA-BB-CC-DD-EE-FF","up":true,"ipv4":["192.168.1.5/24"],
      "ipv6":["2001:db8::5/64","fe80::1/64"],"gateways":["192.168.1.1"],
      "dns":["192.168.1.1","9.9.9.9"],"dhcp":true}])"));
}

// en02 and en2 are expected to be less in neither direction, so they rank as equal. The last pair
// holds numbers too large for a 64-bit integer, so digit runs can't be compared by converting them
// to one.
TEST(TerminalInfoTest, NaturalOrder) {
  struct Case {
    const char* a;
    const char* b;
    bool less;
  } cases[] = {{"en2", "en10", true},  {"en10", "en2", false},
               {"EN1", "en2", true},   {"en02", "en2", false},
               {"en2", "en02", false}, {"en", "en0", true},
               {"eth0", "en0", false}, {"a99999999999999999999", "a100000000000000000000", true}};
  for (const Case& c : cases)
    EXPECT_EQ(NaturalLess(c.a, c.b), c.less) << c.a << " < " << c.b;
}

TEST(TerminalInfoTest, KindsFromTheKernelsInterfaceFolder) {
  std::string dir = (std::filesystem::temp_directory_path() / "qv-sysnet-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so it needs the writable buffer of `dir`.
  std::filesystem::path root = mkdtemp(dir.data());
  auto make = [&](const char* name, const char* type, bool wireless) {
    std::filesystem::create_directories(root / name);
    if (type)
      std::ofstream(root / name / "type") << type;
    if (wireless)
      std::filesystem::create_directories(root / name / "wireless");
  };
  make("enp3s0", "1\n", false);
  make("wlan0", "1\n", true);
  make("tun0", "65534\n", false);
  make("odd", "1x", false);
  make("huge", "99999999999999999999", false);
  // wlan0 also has type 1, so the wireless folder must win over the Ethernet type. "1x" counts by
  // its leading digits, while a number too large to hold, a missing folder and names with path
  // steps all give other.
  struct Case {
    const char* name;
    InterfaceKind kind;
  } cases[] = {{"enp3s0", InterfaceKind::ethernet}, {"wlan0", InterfaceKind::wifi},
               {"tun0", InterfaceKind::other},      {"odd", InterfaceKind::ethernet},
               {"huge", InterfaceKind::other},      {"missing", InterfaceKind::other},
               {"../enp3s0", InterfaceKind::other}, {"..", InterfaceKind::other}};
  for (const Case& c : cases)
    EXPECT_EQ(KindOf(root, c.name), c.kind) << c.name;
  // Reached even after a mismatch above, because EXPECT checks don't end the test.
  std::filesystem::remove_all(root);
}

// NAME with VERSION_ID is preferred to PRETTY_NAME, which would have brought in "(bookworm)".
// PRETTY_NAME serves when NAME is absent or commented out, "Linux" when both are, and an unclosed
// lone quote is kept as the value.
TEST(TerminalInfoTest, TheOsLineAndHostName) {
  struct Case {
    const char* osRelease;
    const char* kernel;
    const char* want;
  } cases[] = {
      {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n"
       "VERSION_ID=\"12\"\n",
       "6.1.0-18-amd64", "Debian GNU/Linux 12 (6.1.0-18-amd64)"},
      {"NAME=Arch Linux\n", "", "Arch Linux"},
      {"PRETTY_NAME='Some OS'\n# NAME=commented\n", "6.8", "Some OS (6.8)"},
      {"", "6.8", "Linux (6.8)"},
      {"NAME=\"\n=\n==\"\n", "", "\""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(OsDescription(c.osRelease, c.kernel), c.want) << c.osRelease;
  EXPECT_EQ(HostNameOf("kiosk-7.example.org"), "kiosk-7");
  EXPECT_EQ(HostNameOf("kiosk-7"), "kiosk-7");
  // Cutting at the first dot would leave nothing here, so the full name is returned.
  EXPECT_EQ(HostNameOf(".odd"), ".odd");
}

TEST(TerminalInfoTest, TheReportOfThisSystem) {
  // The default paths read the machine running the test and `facts` stays null, so the checks hold
  // to what is true on any host.
  TerminalInfoSources sources;
  sources.appVersion = "2026-10-15-0001";
  json report = TerminalReport("Front desk", sources);
  EXPECT_EQ(report["ok"], true);
  EXPECT_EQ(report["terminalName"], "Front desk");
  EXPECT_EQ(report["appVersion"], "2026-10-15-0001");
  EXPECT_FALSE(report["hostname"].get<std::string>().empty());
  EXPECT_FALSE(report["os"].get<std::string>().empty());
  ASSERT_TRUE(report["adapters"].is_array());
  // May run zero times on a host without active interfaces, which also passes.
  for (const json& adapter : report["adapters"]) {
    EXPECT_FALSE(adapter.contains("id")) << "the report's adapters are not detailed";
    EXPECT_NE(adapter["name"], "lo");
  }
}

} // namespace
