// The parsers of outside input: numbers, addresses, policies, network and proxy requests, zone
// names and ntpdig output.
#include "kioskhelper/KioskPolicies.h"

#include <gtest/gtest.h>

using namespace Quorvane::Kiosk;
using nlohmann::json;

TEST(KioskPolicies, WholeNumbersAreRangeCheckedBeforeConversion) {
  struct Case {
    json value;
    std::optional<int64_t> expected;
  } cases[] = {
      {24, 24},
      {24.0, 24},
      {24.5, std::nullopt},
      {"24", std::nullopt},
      {true, std::nullopt},
      {1e300, std::nullopt},
      {-1e300, std::nullopt},
      {json::parse("18446744073709551615"), std::nullopt},
      {-1, std::nullopt},
      {33, std::nullopt},
      {1, 1},
      {32, 32},
  };
  for (const auto& c : cases)
    EXPECT_EQ(WholeNumber(c.value, 1, 32), c.expected) << c.value;
}

TEST(KioskPolicies, DottedQuads) {
  struct Case {
    json value;
    std::optional<uint32_t> expected;
  } cases[] = {
      {"192.168.1.10", 0xc0a8010a},
      {"0.0.0.0", 0},
      {"192.168.001.10", std::nullopt},
      {"192.168.1", std::nullopt},
      {"1.2.3.256", std::nullopt},
      {" 1.2.3.4", std::nullopt},
      {"1.2.3.4 ", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"1..3.4", std::nullopt},
      {"0x1.2.3.4", std::nullopt},
      {17, std::nullopt},
      {"00.1.2.3", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ParseQuad(c.value), c.expected) << c.value;
}

TEST(KioskPolicies, NetworkRequests) {
  // Lays the given fields over a static request that is valid by itself, so a refused row is
  // refused because of the fields it names.
  auto net = [](json fields) {
    json request = {
        {"adapter", "eth0"}, {"mode", "static"}, {"ip", "192.168.1.10"}, {"prefix", 24}};
    for (auto& [k, v] : fields.items())
      request[k] = v;
    return NetParse(request);
  };
  EXPECT_EQ(*net({{"gateway", "192.168.1.1"}, {"dns", {"8.8.8.8", "8.8.8.8", "1.1.1.1"}}}),
            (json{{"adapter", "eth0"},
                  {"dhcp", false},
                  {"dns", {"8.8.8.8", "1.1.1.1"}},
                  {"ip", "192.168.1.10"},
                  {"prefix", 24},
                  {"mask", "255.255.255.0"},
                  {"gateway", "192.168.1.1"}}));
  struct Case {
    json fields;
    bool valid;
  } cases[] = {
      {{{"adapter", "enp0s31f6"}}, true},
      {{{"adapter", "wlan0.100"}}, true},
      {{{"adapter", "Eth0"}}, false},
      {{{"adapter", "0eth"}}, false},
      {{{"adapter", "a234567890123456"}}, false}, // 16 characters: longer than Linux allows
      {{{"mode", "DHCP"}}, false},
      {{{"mode", "dhcp"}, {"ip", "garbage"}}, true},
      {{{"dns", {"1.1.1.1", "1.1.1.1", "1.1.1.1", "1.1.1.1", "1.1.1.1"}}}, false},
      {{{"dns", {"127.0.0.1"}}}, false},
      {{{"dns", {"0.1.2.3"}}}, false},
      {{{"dns", {"224.0.0.1"}}}, false},
      {{{"dns", "1.1.1.1"}}, false},
      {{{"ip", "192.168.1.0"}}, false},
      {{{"ip", "192.168.1.255"}}, false},
      {{{"ip", "192.168.1.0"}, {"prefix", 31}}, true},
      {{{"ip", "192.168.1.255"}, {"prefix", 32}}, true},
      {{{"prefix", "24"}}, false},
      {{{"prefix", true}}, false},
      {{{"prefix", 0}}, false},
      {{{"prefix", 24.5}}, false},
      {{{"prefix", 24.0}}, true},
      {{{"prefix", 1e300}}, false},
      {{{"prefix", 32}, {"gateway", "192.168.1.1"}}, false},
      {{{"ip", "192.168.1.0"}, {"prefix", 31}, {"gateway", "192.168.1.1"}}, true},
      {{{"gateway", "192.168.1.10"}}, false},
      {{{"gateway", "192.168.2.1"}}, false},
      {{{"gateway", "192.168.1.255"}}, false},
      {{{"gateway", nullptr}}, true},
      {{{"gateway", ""}}, true},
      {{{"gateway", 5}}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(net(c.fields).has_value(), c.valid) << c.fields;
}

TEST(KioskPolicies, PowerPolicies) {
  // Holds the two minute values and no schedule; the comparison below shows that a missing
  // schedule is filled from the default.
  json base = {{"screenOffMinutes", 15}, {"sleepMinutes", 0}};
  auto with = [&](json fields) {
    json p = base;
    for (auto& [k, v] : fields.items())
      p[k] = v;
    return PowerParse(p);
  };
  EXPECT_EQ(*with({}), PowerDefault());
  // The screen-off limit of 240 is inclusive. An empty day list is refused only while the schedule
  // is enabled. Times need two-digit hours below 24, and days run from 0 to 6. Eight days are
  // refused even though the last repeats 6, so the count is taken before duplicates are removed. A
  // null schedule counts as absent.
  struct Case {
    json fields;
    bool valid;
  } cases[] = {
      {{{"screenOffMinutes", 241}}, false},
      {{{"screenOffMinutes", 240}}, true},
      {{{"screenOffMinutes", 15.0}}, true},
      {{{"screenOffMinutes", 15.5}}, false},
      {{{"screenOffMinutes", "15"}}, false},
      {{{"sleepMinutes", -1}}, false},
      {{{"sleepMinutes", 1e300}}, false},
      {{{"schedule", {{"enabled", true}, {"days", json::array()}}}}, false},
      {{{"schedule", {{"enabled", false}, {"days", json::array()}}}}, true},
      {{{"schedule", {{"enabled", true}, {"sleepAt", "07:00"}, {"wakeAt", "07:00"}}}}, false},
      {{{"schedule", {{"sleepAt", "7:00"}}}}, false},
      {{{"schedule", {{"sleepAt", "24:00"}}}}, false},
      {{{"schedule", {{"enabled", 1}}}}, false},
      {{{"schedule", {{"days", {7}}}}}, false},
      {{{"schedule", {{"days", {0, 1, 2, 3, 4, 5, 6, 6}}}}}, false},
      {{{"schedule", 5}}, false},
      {{{"schedule", nullptr}}, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(with(c.fields).has_value(), c.valid) << c.fields;
  // Days come out sorted and without repeats. ApplyPower compares whole policies to see whether
  // anything changed, so the same days in another order must not look like a new policy.
  EXPECT_EQ((*with({{"schedule", {{"days", {5, 1, 1, 3}}}}}))["schedule"]["days"], (json{1, 3, 5}));
  // Day 0 is Sunday and day 6 Saturday; the text goes into the timers' OnCalendar= line.
  EXPECT_EQ(CalendarDays(json{0, 6}), "Sun,Sat");
  // Unlike the schedule, sleepMinutes may not be left out.
  EXPECT_FALSE(PowerParse(json{{"screenOffMinutes", 5}}));
}

TEST(KioskPolicies, UpdatePolicies) {
  EXPECT_EQ(*UpdatesParse(json::object()), UpdatesDefault());
  // A null "automatic" counts as absent and leaves the default window of seven days, while 1 or
  // "true" is refused instead of being read as a boolean. A window's days are sorted and stripped
  // of repeats: 6, 0 gives 0, 6.
  struct Case {
    json value;
    std::optional<json> days; // nothing: invalid
  } cases[] = {
      {{{"automatic", 1}}, std::nullopt},
      {{{"automatic", "true"}}, std::nullopt},
      {{{"automatic", nullptr}}, json{0, 1, 2, 3, 4, 5, 6}},
      {{{"window", {{"start", "02:00"}, {"end", "05:00"}, {"days", json::array()}}}}, std::nullopt},
      {{{"window", {{"start", "02:00"}, {"end", "05:00"}, {"days", {7}}}}}, std::nullopt},
      {{{"window", {{"start", "02:00"}, {"end", "05:00"}, {"days", {"1"}}}}}, std::nullopt},
      {{{"window", {{"start", "02:00"}, {"end", "05:00"}, {"days", {1, 1, 3}}}}}, json{1, 3}},
      {{{"window", {{"start", "02:00"}, {"end", "05:00"}, {"days", {6, 0}}}}}, json{0, 6}},
      {{{"window", {{"start", "02:00"}, {"end", "05:00"}, {"days", {1.0}}}}}, json{1}},
      {{{"window", {{"start", "2:00"}, {"end", "05:00"}}}}, std::nullopt},
      {{{"window", "always"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = UpdatesParse(c.value);
    // Must be an ASSERT: it ends the test on a mismatch, so c.days is known to be set when it is
    // dereferenced below.
    ASSERT_EQ(parsed.has_value(), c.days.has_value()) << c.value;
    if (parsed) {
      EXPECT_EQ((*parsed)["window"]["days"], *c.days) << c.value;
    }
  }
}

TEST(KioskPolicies, ProxyRequests) {
  EXPECT_EQ(*ProxyParse({{"mode", "none"}}), (json{{"mode", "none"}}));
  // The scheme and the closing slash are dropped, the host is lowercased and the port becomes a
  // number. Without a bypass field the list is empty.
  EXPECT_EQ(*ProxyParse({{"mode", "manual"}, {"server", "HTTP://Proxy:8080/"}}),
            (json{{"mode", "manual"},
                  {"host", "proxy"},
                  {"port", 8080},
                  {"bypass", json::array()},
                  {"excludeSimple", false}}));
  // Semicolons, commas and spaces all separate entries. <local> becomes the excludeSimple flag
  // instead of an entry, and *.Corp is dropped as a repeat of *.corp once lowercased.
  auto manual = *ProxyParse({{"mode", "manual"},
                             {"server", "proxy:3128"},
                             {"bypass", "*.corp; 10.0.0.0/8,<local> *.Corp"}});
  EXPECT_EQ(manual["bypass"], (json{"*.corp", "10.0.0.0/8"}));
  EXPECT_EQ(manual["excludeSimple"], true);
  // Scheme and host ignore case and are lowercased; the path may be case-sensitive and keeps its
  // capitals.
  EXPECT_EQ(
      (*ProxyParse({{"mode", "auto"}, {"pacUrl", "HTTP://PAC.Host:8080/Proxy.pac"}}))["pacUrl"],
      "http://pac.host:8080/Proxy.pac");
  // Sixty-five different names, one over the limit, so that removing duplicates cannot bring the
  // list back under it.
  json many = json::array();
  for (int i = 0; i < 65; ++i)
    many.push_back("h" + std::to_string(i) + ".corp");
  // A manual server needs a port from 1 to 65535 without a leading zero. Bypass ranges need four
  // full numbers and a prefix that is neither 0 nor above 32. A PAC address must be http or https,
  // without user information or spaces. Mode names are case-sensitive.
  struct Case {
    json request;
    bool valid;
  } cases[] = {
      {{{"mode", "manual"}, {"server", "10.0.0.5"}}, false},
      {{{"mode", "manual"}, {"server", "proxy:0"}}, false},
      {{{"mode", "manual"}, {"server", "proxy:65536"}}, false},
      {{{"mode", "manual"}, {"server", "proxy:080"}}, false},
      {{{"mode", "manual"}, {"server", "pro xy:80"}}, false},
      {{{"mode", "manual"}, {"server", std::string(297, 'a') + ":80"}}, false},
      {{{"mode", "manual"}, {"server", "my_proxy:80"}}, false},
      {{{"mode", "manual"}, {"server", "[::1]:80"}}, false},
      {{{"mode", "manual"}, {"server", "p:80"}, {"bypass", {1}}}, false},
      {{{"mode", "manual"}, {"server", "p:80"}, {"bypass", 1}}, false},
      {{{"mode", "manual"}, {"server", "p:80"}, {"bypass", "10.0.0.0/0"}}, false},
      {{{"mode", "manual"}, {"server", "p:80"}, {"bypass", "10.0.0.0/33"}}, false},
      {{{"mode", "manual"}, {"server", "p:80"}, {"bypass", "169.254/16"}}, false},
      {{{"mode", "manual"}, {"server", "p:80"}, {"bypass", "*"}}, false},
      {{{"mode", "manual"}, {"server", "p:80"}, {"bypass", "*.-bad"}}, false},
      {{{"mode", "manual"}, {"server", "p:80"}, {"bypass", many}}, false},
      {{{"mode", "auto"}, {"pacUrl", "http://user:pw@host/p.pac"}}, false},
      {{{"mode", "auto"}, {"pacUrl", "ftp://host/p.pac"}}, false},
      {{{"mode", "auto"}, {"pacUrl", "file:///p.pac"}}, false},
      {{{"mode", "auto"}, {"pacUrl", "http://host:0/p.pac"}}, false},
      {{{"mode", "auto"}, {"pacUrl", "http://host/a b.pac"}}, false},
      {{{"mode", "auto"}, {"pacUrl", "http://host/" + std::string(2048, 'a')}}, false},
      {{{"mode", "auto"}, {"pacUrl", "https://host/p.pac?x='y'"}}, true},
      {{{"mode", "AUTO"}}, false},
      {json::object(), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ProxyParse(c.request).has_value(), c.valid) << c.request;
  // The 64 names left are accepted, which fixes the limit from both sides.
  many.erase(many.end() - 1);
  EXPECT_TRUE(ProxyParse({{"mode", "manual"}, {"server", "p:80"}, {"bypass", many}}));
}

TEST(KioskPolicies, ToolOutput) {
  // A Z line gives its second field and an L line its third, the new name. Europe/Zurich is only
  // the target of a link here, so it is not listed.
  auto zones = ZoneNamesFromTzdata("# version 2024a\nR E 1981 ma - Mar lastSu 1u 1 S\n"
                                   "Z Europe/Berlin 0:53:28 - LMT 1893 Ap\n"
                                   "L Europe/Zurich Europe/Busingen\n");
  EXPECT_EQ(zones, (std::set<std::string>{"Europe/Berlin", "Europe/Busingen"}));
  // Offsets are in seconds and come back in milliseconds: -0.0123 gives -12.3. Lines that are not
  // JSON are skipped when a later one holds the offset. 1e300 would still be finite after scaling,
  // so its refusal is a limit on size, not an overflow.
  struct Case {
    std::string output;
    std::optional<double> ms;
  } cases[] = {
      {R"({"time":"2026-12-12T19:34:41.858522+0000","offset":-0.0123,"precision":0.002,"host":"h","ip":"h","stratum":1,"leap":"no-leap","adjusted":true})",
       -12.3},
      {R"({"offset":nan})", std::nullopt},
      {"no eligible servers", std::nullopt},
      {"garbage\n{\"offset\":1.5}\n", 1500.0},
      {R"({"offset":1e300})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto ms = NtpdigOffsetMs(c.output);
    ASSERT_EQ(ms.has_value(), c.ms.has_value()) << c.output;
    if (ms) {
      // Scaling by 1000 in binary floating point need not be exact, hence the tolerance.
      EXPECT_NEAR(*ms, *c.ms, 1e-6);
    }
  }
}
