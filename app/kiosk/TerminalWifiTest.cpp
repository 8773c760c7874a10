// Wi-Fi scenarios on a fake device.
#include "app/kiosk/TerminalWifi.h"

#include <gtest/gtest.h>

using namespace Quorvane;
using namespace Quorvane::Kiosk;
using nlohmann::json;

namespace {

// Stands in for a Wi-Fi device: its answers come from fields a test sets beforehand, and the calls
// it receives are recorded, so a test can check both the reply and what was asked of the hardware.
struct FakeWifi : WifiDevice {
  bool powered = true;
  std::optional<WifiNetwork> connected;
  std::vector<WifiNetwork> inRange;
  bool scanFails = false, joinFails = false;
  std::vector<std::string> scans;
  std::vector<std::pair<std::string, std::string>> joins; // id, password
  int disconnects = 0;

  bool present = true;
  bool Present() override { return present; }
  bool PoweredOn() override { return powered; }
  std::optional<WifiNetwork> Connected() override { return connected; }
  std::optional<std::vector<WifiNetwork>> Scan(const std::string& ssid,
                                               std::string* error) override {
    // Recorded before the failure check, so a scan that fails still counts as a scan made.
    scans.push_back(ssid);
    if (scanFails) {
      *error = "radio busy";
      return std::nullopt;
    }
    // A directed scan of some drivers also returns other networks.
    return inRange;
  }
  bool Join(const WifiNetwork& network, const std::string& password, std::string* error) override {
    // A refused join is recorded too. That is why the "join fails" case below expects one entry in
    // joins although the reply is an error.
    joins.emplace_back(network.id, password);
    if (joinFails)
      *error = "7";
    return !joinFails;
  }
  void Disconnect() override { ++disconnects; }
};

// Shared by the tests and at namespace scope, so the lambda in Logger() can write to it without a
// capture. Each Logger() call empties it first, so after a reply it holds the lines of that one
// operation.
std::vector<std::string> logs;
LogFn Logger() {
  logs.clear();
  return [](std::string_view text, std::optional<CSLevel> level) {
    logs.push_back(std::string(text) + (level == CSLevel::warning ? " <warning>" : ""));
  };
}

} // namespace

TEST(TerminalWifiTest, ScanFoldsByNameStrongestFirst) {
  FakeWifi wifi;
  // A signal of 130 comes back as 100, so the reply caps it. The empty name is still reported for
  // the connected network, while the empty name in the list below is dropped.
  wifi.connected = WifiNetwork{"", 130, true, "c"};
  // Three entries share one name and fold into one. The two at 80 tie and the reply says secure is
  // false, so the earlier one, "b", stands and "e" does not replace it. The nameless entry is left
  // out although its 99 is the strongest.
  wifi.inRange = {{"Office", 40, true, "a"},
                  {"Office", 80, false, "b"},
                  {"", 99, false, "h"},
                  {"Cafe", 60, false, "d"},
                  {"Office", 80, true, "e"}};
  auto reply = WifiScanReply(&wifi, true, Logger());
  EXPECT_EQ(reply, json::parse(R"({"ok":true,"available":true,"connected":{"ssid":"","signal":100},
      "networks":[{"ssid":"Office","signal":80,"secure":false},{"ssid":"Cafe","signal":60,"secure":false}]})"));

  EXPECT_EQ(WifiScanReply(nullptr, true, Logger()),
            json::parse(R"({"ok":true,"available":false,"connected":null,"networks":[]})"));
  wifi.powered = false;
  // The radio is off and the second argument is false at the same time; the reply names the
  // permission.
  EXPECT_EQ(WifiScanReply(&wifi, false, Logger())["error"], "location_permission");
  EXPECT_EQ(wifi.scans.size(), 1u); // a powered-off radio is not scanned
  wifi.powered = true;
  wifi.scanFails = true;
  // A failed scan still gives the page an array to walk, only an empty one. The device's own text
  // goes to the log as a warning.
  EXPECT_EQ(WifiScanReply(&wifi, true, Logger())["networks"], json::array());
  EXPECT_EQ(logs, std::vector<std::string>{"[Terminal] Wi-Fi scan: radio busy <warning>"});
}

TEST(TerminalWifiTest, JoinScenarios) {
  // One row of the join table: what is asked, how the fake behaves, the expected reply, and the id
  // and password pairs that must reach the device. Empty joins mean the device was never asked to
  // join.
  struct Case {
    const char* name;
    std::string ssid, password;
    std::vector<WifiNetwork> inRange;
    bool scanFails, joinFails;
    json reply;
    std::vector<std::pair<std::string, std::string>> joins;
  };
  // Two entries share a name, so the id in joins tells which one was picked. "Guest" is the
  // strongest of all at 90, so a choice by signal alone, ignoring the name, would show up as a
  // wrong id.
  const std::vector<WifiNetwork> office = {
      {"Office", 30, true, "weak"}, {"Office", 70, true, "strong"}, {"Guest", 90, false, "guest"}};
  // The length rows sit one past the limit: a name of 33 bytes where 802.11 allows 32, and a
  // password of 65 bytes. Both must answer "invalid" without a join, the second even though
  // "Office" is in range.
  const Case cases[] = {
      {"strongest of the name",
       "Office",
       "pw",
       office,
       false,
       false,
       json{{"ok", true}},
       {{"strong", "pw"}}},
      {"another name is never joined",
       "Lab",
       "pw",
       office,
       false,
       false,
       json::parse(R"({"ok":false,"error":"not_found"})"),
       {}},
      {"nothing in range",
       "Office",
       "pw",
       {},
       false,
       false,
       json::parse(R"({"ok":false,"error":"not_found"})"),
       {}},
      {"secured without a password",
       "Office",
       "",
       office,
       false,
       false,
       json::parse(R"({"ok":false,"error":"password_required"})"),
       {}},
      {"open network drops the password",
       "Guest",
       "pw",
       office,
       false,
       false,
       json{{"ok", true}},
       {{"guest", ""}}},
      {"scan fails",
       "Office",
       "pw",
       office,
       true,
       false,
       json::parse(R"({"ok":false,"error":"failed"})"),
       {}},
      {"join fails",
       "Office",
       "pw",
       office,
       false,
       true,
       json::parse(R"({"ok":false,"error":"failed"})"),
       {{"strong", "pw"}}},
      {"33-byte name",
       std::string(33, 'n'),
       "",
       office,
       false,
       false,
       json::parse(R"({"ok":false,"error":"invalid"})"),
       {}},
      {"65-byte password",
       "Office",
       std::string(65, 'p'),
       office,
       false,
       false,
       json::parse(R"({"ok":false,"error":"invalid"})"),
       {}},
      {"empty name",
       "",
       "pw",
       office,
       false,
       false,
       json::parse(R"({"ok":false,"error":"invalid"})"),
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake for each row, so joins holds nothing from the row before.
    FakeWifi wifi;
    wifi.inRange = c.inRange;
    wifi.scanFails = c.scanFails;
    wifi.joinFails = c.joinFails;
    // The fake's error texts, "radio busy" and "7", do not show in the reply: both failures read
    // "failed".
    EXPECT_EQ(WifiJoinReply(&wifi, c.ssid, c.password, Logger()), c.reply);
    EXPECT_EQ(wifi.joins, c.joins);
  }
  EXPECT_EQ(WifiJoinReply(nullptr, "Office", "", Logger())["error"], "unavailable");
  FakeWifi wifi;
  // The extra parentheses are needed: braces do not shield the comma in the initializer from the
  // EXPECT_EQ macro.
  EXPECT_EQ(WifiDisconnectReply(&wifi, Logger()), (json{{"ok", true}}));
  EXPECT_EQ(wifi.disconnects, 1);
  EXPECT_EQ(logs, std::vector<std::string>{"[Terminal] Wi-Fi disconnected"});
  EXPECT_EQ(WifiDisconnectReply(nullptr, Logger())["error"], "unavailable");
}

// A device object without the hardware behind it (NM has no Wi-Fi device) is no Wi-Fi at all.
TEST(TerminalWifiTest, DeviceWithoutHardwareIsUnavailable) {
  FakeWifi wifi;
  // The radio is still powered and a network is in range, so absence of the hardware is the only
  // thing that can cause the replies below.
  wifi.present = false;
  wifi.inRange = {{"Office", 40, true, "a"}};
  // The same reply as for a null device pointer in the first test.
  EXPECT_EQ(WifiScanReply(&wifi, true, Logger()), (json{{"ok", true},
                                                        {"available", false},
                                                        {"connected", nullptr},
                                                        {"networks", json::array()}}));
  EXPECT_EQ(WifiJoinReply(&wifi, "Office", "pw", Logger()),
            (json{{"ok", false}, {"error", "unavailable"}}));
  EXPECT_EQ(WifiDisconnectReply(&wifi, Logger()), (json{{"ok", false}, {"error", "unavailable"}}));
  EXPECT_TRUE(wifi.scans.empty());
  EXPECT_TRUE(wifi.joins.empty());
  EXPECT_EQ(wifi.disconnects, 0);
}

// Names are bytes: a Latin-1 name, a cut multi-byte sequence, an overlong form and a surrogate
// reach the page as valid text, and the network is joined by its own bytes whichever form the
// page sends back.
TEST(TerminalWifiTest, NamesThatAreNotUtf8ReachThePageAsTextAndCanBeJoined) {
  // The bytes on the air, the text the page gets, and the hex form. Hex is empty where the bytes
  // are valid UTF-8, and then the reply has no ssidHex. Each byte that cannot be decoded becomes
  // one U+FFFD (EF BF BD): C0 AF gives two, ED A0 80 gives three.
  struct Case {
    std::string raw, shown, hex;
  } cases[] = {
      {"Caf\xE9", "Caf\xEF\xBF\xBD", "436166e9"},
      {"Caf\xC3", "Caf\xEF\xBF\xBD", "436166c3"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD", "c0af"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", "eda080"},
      {"\xF0\x9F\x93\xB6 Caf\xC3\xA9", "\xF0\x9F\x93\xB6 Caf\xC3\xA9", ""}, // valid: as it is
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    FakeWifi wifi;
    // "Office" is weaker, 40 against 70, so the name under test is networks[0] in the
    // strongest-first list.
    wifi.inRange = {{c.raw, 70, true, "raw"}, {"Office", 40, true, "office"}};
    wifi.connected = WifiNetwork{c.raw, 70, true, "raw"};
    json reply = WifiScanReply(&wifi, true, Logger());
    EXPECT_NO_THROW((void)reply.dump()) << "the page's JSON needs valid UTF-8";
    json record{{"ssid", c.shown}, {"signal", 70}, {"secure", true}};
    json connected{{"ssid", c.shown}, {"signal", 70}};
    if (!c.hex.empty()) {
      record["ssidHex"] = c.hex;
      connected["ssidHex"] = c.hex;
    }
    EXPECT_EQ(reply["networks"][0], record);
    EXPECT_EQ(reply["connected"], connected);
    // Joined by the shown text, by the hex bytes through the operation's arguments, and by the
    // raw name: always the network with these bytes.
    std::optional<std::string> byHex = WifiConnectName(json::array({c.shown, "pw", c.hex}));
    // Must hold before *byHex is read. The last row passes an empty hex string and still has to
    // yield a name.
    ASSERT_TRUE(byHex);
    for (const std::string& asked : {c.shown, *byHex, c.raw})
      EXPECT_EQ(WifiJoinReply(&wifi, asked, "pw", Logger()), (json{{"ok", true}}));
    // Built with the count constructor: three equal pairs, one for each form asked.
    EXPECT_EQ(wifi.joins, (std::vector<std::pair<std::string, std::string>>(3, {"raw", "pw"})));
  }
  // A shown text never stands for a valid name it merely resembles, and bad hex is refused.
  FakeWifi wifi;
  wifi.inRange = {{"Caf\xC3\xA9", 70, true, "valid"}};
  // The only network has a valid name, which is shown as it is, so the text with U+FFFD matches
  // nothing.
  EXPECT_EQ(WifiJoinReply(&wifi, "Caf\xEF\xBF\xBD", "pw", Logger())["error"], "not_found");
  // One shown text for two raw names: the page's text joins neither (the password could go to the
  // other network), a raw name that is that very text wins, and the bytes pick each one.
  wifi.inRange = {{"Caf\xE9", 50, true, "latin1"}, {"Caf\xE8", 80, true, "other"}};
  wifi.joins.clear();
  // E9 and E8 both turn into the same shown text, so it cannot tell the two networks apart.
  EXPECT_EQ(WifiJoinReply(&wifi, "Caf\xEF\xBF\xBD", "pw", Logger())["error"], "ambiguous");
  EXPECT_TRUE(wifi.joins.empty());
  // "latin1" is the weaker of the two, 50 against 80, so the bytes decide here and not the signal.
  EXPECT_EQ(WifiJoinReply(&wifi, "Caf\xE9", "pw", Logger()), (json{{"ok", true}}));
  // Now three networks share the shown text. The exact byte match is taken before the shown text
  // is compared, so even the weakest, at 30, wins without an "ambiguous" reply.
  wifi.inRange.push_back({"Caf\xEF\xBF\xBD", 30, true, "literal"});
  EXPECT_EQ(WifiJoinReply(&wifi, "Caf\xEF\xBF\xBD", "pw", Logger()), (json{{"ok", true}}));
  EXPECT_EQ(wifi.joins, (std::vector<std::pair<std::string, std::string>>{{"latin1", "pw"},
                                                                          {"literal", "pw"}}));
  // An odd number of digits, digits that are not hex, and 33 bytes (41 to 61), one more than a
  // network name can hold.
  for (const char* hex :
       {"4", "zz", "4142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f6061"})
    EXPECT_EQ(WifiConnectName(json::array({"x", "pw", hex})), std::nullopt) << hex;
  // The hex argument may be left out; the name is then taken as given.
  EXPECT_EQ(WifiConnectName(json::array({"Office", "pw"})), "Office");
}
