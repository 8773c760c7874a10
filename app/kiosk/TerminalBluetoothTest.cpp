// Bluetooth scenarios on a fake stack, a manual executor and recording label panels: the lists,
// the shared scan and its watchdog, each way a pairing ends, and the codes on every screen.
#include "app/kiosk/TerminalBluetooth.h"
#include "app/kiosk/TerminalSettings.h"
#include "app/kiosk/TerminalSettingsTestEnvironment.h"
#include "app/kiosk/testing/FakeBluetoothHost.h"
#include "app/kiosk/testing/FakeLabelPanels.h"
#include "platform/core/testing/FakeClock.h"
#include "platform/core/testing/ManualExecutor.h"
#include "platform/screen/testing/FakeScreenProvider.h"

#include <gtest/gtest.h>

using namespace Quorvane;
using namespace Quorvane::Kiosk;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// The alias is the last parameter here but the third member of the aggregate, so the initializer
// follows the struct's order and not this signature's.
BluetoothDeviceInfo Dev(std::string address, std::string name, int major, int minor,
                        bool paired = false, bool connected = false, std::string alias = "") {
  return {std::move(address), std::move(name), std::move(alias), major, minor, paired, connected};
}

// Tests compare whole replies with this, so an error reply that gained or lost a key would fail
// them too.
json Fail(const char* error) {
  return json{{"ok", false}, {"error", error}};
}

Platform::Screen ScreenAt(double x, double width, double height) {
  Platform::Screen screen;
  screen.frame = {x, 0, width, height};
  screen.workArea = screen.frame;
  return screen;
}

// Holds the fakes as members and hands the Bluetooth object pointers to them. bluetooth_ is
// declared last so that it is destroyed first, while the host, executor, screens and panels it
// points to still exist. Time moves only when a test advances main_, which is how timeouts are
// reached without waiting.
class TerminalBluetoothTest : public ::testing::Test {
public: // the outcome table's steps reach in
  void SetUp() override {
    // The second screen starts at x 1920, where the first ends, so the left edge alone tells the
    // two apart in Shown().
    screens_.screens = {ScreenAt(0, 1920, 1080), ScreenAt(1920, 1280, 1024)};
    bluetooth_ = Make();
  }
  // Returns an object that is already started. SetUp calls it once, and the outcome table calls it
  // again for each row.
  std::shared_ptr<TerminalBluetooth> Make() {
    TerminalBluetooth::Environment env{
        .host = &host_,
        .main = &main_,
        .screens = &screens_,
        .panels = &panels_,
        .log = [this](std::string_view text, std::optional<CSLevel> level) {
          // The level is folded into the text, so one string comparison checks both. Levels other
          // than warning are recorded without a mark.
          logs_.push_back(std::string(text) + (level == CSLevel::warning ? " <warning>" : ""));
        }};
    auto bluetooth = std::make_shared<TerminalBluetooth>(std::move(env));
    bluetooth->Start();
    return bluetooth;
  }
  // The reply once it comes ("pending" until then).
  std::shared_ptr<json> Devices(bool scan) {
    // The callback shares ownership of the holder, so a reply may arrive after the caller has
    // dropped its own pointer. The string "pending" cannot be mistaken for a reply, since the
    // replies are objects.
    auto out = std::make_shared<json>("pending");
    bluetooth_->Devices(scan, [out](json reply) { *out = std::move(reply); });
    return out;
  }
  // Takes JSON and not a string so that tests can pass null, numbers and arrays, as a page could.
  std::shared_ptr<json> Pair(const json& address) {
    auto out = std::make_shared<json>("pending");
    bluetooth_->Pair(address, [out](json reply) { *out = std::move(reply); });
    return out;
  }
  // Gives one entry per visible label as text, "@" and the screen's left edge: "000042@1920" is
  // that code on the second screen.
  std::vector<std::string> Shown() const {
    std::vector<std::string> texts;
    for (const auto& shown : panels_.Showing())
      texts.push_back(shown.text + "@" + std::to_string(static_cast<int>(shown.screen.x)));
    return texts;
  }

  Platform::ManualExecutor main_;
  FakeBluetoothHost host_;
  Platform::FakeScreenProvider screens_;
  FakeLabelPanels panels_;
  std::vector<std::string> logs_;
  std::shared_ptr<TerminalBluetooth> bluetooth_;
};

TEST(TerminalBluetoothTables, KindFromTheDeviceClass) {
  struct Case {
    int major, minor;
    const char* kind;
  };
  // The minor number counts only together with its major: 0x10 is a keyboard under 5 but "other"
  // under 1. The gamepad values are matched whole and not as bits, since 0x03 contains both 0x01
  // and 0x02 and is still "other".
  for (const Case& c : std::vector<Case>{{5, 0x10, "keyboard"},
                                         {5, 0x30, "keyboard"}, // combined: keyboard wins
                                         {5, 0x20, "mouse"},
                                         {5, 0x01, "gamepad"},
                                         {5, 0x02, "gamepad"},
                                         {5, 0x03, "other"},
                                         {5, 0x00, "other"},
                                         {4, 0x3f, "audio"},
                                         {2, 0x03, "phone"},
                                         {1, 0x10, "other"},
                                         {0, 0, "other"}})
    EXPECT_EQ(TerminalBluetooth::DeviceKind(c.major, c.minor), c.kind) << c.major << "/" << c.minor;
}

TEST(TerminalBluetoothTables, DeviceIdentifiers) {
  struct Case {
    const char* address;
    std::optional<std::string> id;
  };
  // Colons and dashes are both accepted, and the id comes out in lower case with dashes. The row
  // "A:BB:CC:DD:EE:FFF" has the same 17 characters as a valid address, so checking the length
  // alone would let it through; the trailing space shows that nothing is trimmed.
  for (const Case& c : std::vector<Case>{{"AA:BB:CC:DD:EE:FF", "aa-bb-cc-dd-ee-ff"},
                                         {"aa-bb-cc-dd-ee-ff", "aa-bb-cc-dd-ee-ff"},
                                         {"01:23:45:67:89:Ab", "01-23-45-67-89-ab"},
                                         {"AABBCCDDEEFF", std::nullopt},
                                         {"AA BB CC DD EE FF", std::nullopt},
                                         {"AA:BB:CC:DD:EE:FF ", std::nullopt},
                                         {"AA:BB:CC:DD:EE:GG", std::nullopt},
                                         {"AA:BB:CC:DD:EE", std::nullopt},
                                         {"A:BB:CC:DD:EE:FFF", std::nullopt},
                                         {"", std::nullopt}})
    EXPECT_EQ(TerminalBluetooth::DeviceId(c.address), c.id) << c.address;
  // Codes are padded to six digits, so 42 must show its leading zeros, while 999999 already fills
  // the width.
  EXPECT_EQ(TerminalBluetooth::PasskeyText(42), "000042");
  EXPECT_EQ(TerminalBluetooth::PasskeyText(999999), "999999");
}

TEST_F(TerminalBluetoothTest, SwitchedOffListsNothingAndStartsNoScan) {
  host_.powered = false;
  host_.devices = {Dev("AA:BB:CC:DD:EE:01", "Keys", 5, 0x10, true)};
  // Switched off is an ordinary answer with "available" false, not an error. It comes at once even
  // though a scan was asked for, and the paired keyboard is left out.
  EXPECT_EQ(*Devices(true), (json{{"ok", true},
                                  {"available", false},
                                  {"paired", json::array()},
                                  {"nearby", json::array()}}));
  EXPECT_EQ(host_.scansStarted, 0);
}

TEST_F(TerminalBluetoothTest, PairedAndNearbyLists) {
  // Only the first two belong in the paired list: the third has no address to make an id from and
  // the fourth is not paired. The second has an empty name, so its alias is shown.
  host_.devices = {Dev("AA:BB:CC:DD:EE:01", "Keys", 5, 0x10, true, true),
                   Dev("AA:BB:CC:DD:EE:02", "", 4, 0, true, false, "Speaker alias"),
                   Dev("", "No address", 5, 0x20, true),
                   Dev("AA:BB:CC:DD:EE:03", "Not paired", 5, 0x20)};
  // Before any scan nothing is nearby.
  json before = *Devices(false);
  EXPECT_EQ(before["nearby"], json::array());
  EXPECT_EQ(before["paired"], (json{{{"id", "aa-bb-cc-dd-ee-01"},
                                     {"name", "Keys"},
                                     {"kind", "keyboard"},
                                     {"connected", true},
                                     {"canRemove", false}},
                                    {{"id", "aa-bb-cc-dd-ee-02"},
                                     {"name", "Speaker alias"},
                                     {"kind", "audio"},
                                     {"connected", false},
                                     {"canRemove", false}}}));

  // Found by the scan: a paired device shows only under "paired"; no name falls back to the id.
  host_.inRange = {Dev("aa:bb:cc:dd:ee:01", "Keys", 5, 0x10), Dev("11:22:33:44:55:66", "", 5, 0x02),
                   Dev("", "Nameless", 2, 0), Dev("11:22:33:44:55:77", "Phone", 2, 1)};
  auto scanned = Devices(true);
  EXPECT_EQ(*scanned, "pending");
  host_.FinishScan();
  // Four devices are in range and two are listed. The first is the paired keyboard with its
  // address in lower case, so the match must not depend on case; the third has no address.
  json nearby = json::array(
      {{{"id", "11-22-33-44-55-66"}, {"name", "11-22-33-44-55-66"}, {"kind", "gamepad"}},
       {{"id", "11-22-33-44-55-77"}, {"name", "Phone"}, {"kind", "phone"}}});
  EXPECT_EQ((*scanned)["nearby"], nearby);
  EXPECT_EQ((*scanned)["paired"], before["paired"]);
  // Without a scan the list keeps what the last scan found.
  EXPECT_EQ((*Devices(false))["nearby"], nearby);
}

TEST_F(TerminalBluetoothTest, ConcurrentScansShareOneAndAllWaitersAreAnswered) {
  host_.inRange = {Dev("11:22:33:44:55:66", "Pad", 5, 0x02)};
  auto first = Devices(true);
  auto second = Devices(true);
  bool scanDone = false;
  // This third waiter joins through Scan directly. Its checks run inside FinishScan, the only
  // moment when the order of the answers can be seen, and scanDone proves that they ran at all.
  bluetooth_->Scan([&](bool started) {
    EXPECT_TRUE(started);
    // Answered after the two earlier callers, in arrival order.
    EXPECT_NE(*first, "pending");
    EXPECT_NE(*second, "pending");
    scanDone = true;
  });
  // Three requests are waiting on a single scan of the host.
  EXPECT_EQ(host_.scansStarted, 1);
  EXPECT_TRUE(bluetooth_->Scanning());
  EXPECT_EQ(*first, "pending");
  host_.FinishScan();
  EXPECT_TRUE(scanDone);
  EXPECT_FALSE(bluetooth_->Scanning());
  EXPECT_EQ((*first)["nearby"].size(), 1u);
  EXPECT_EQ(*first, *second);
  // A completion reported again later changes nothing.
  host_.FinishScan();
  EXPECT_EQ(host_.scansStarted, 1);
}

TEST_F(TerminalBluetoothTest, ScanThatCannotStartIsUnavailable) {
  // A result other than 0 means the host refused to start. The test relies on the number only to
  // find it again in the log line.
  host_.scanResult = -536870195;
  EXPECT_EQ(*Devices(true), Fail("unavailable"));
  EXPECT_EQ(logs_, std::vector<std::string>{
                       "[Terminal] Bluetooth scan did not start: -536870195 <warning>"});
  // A refused start must not leave a scan marked as running, or the requests below would wait on
  // one that does not exist.
  EXPECT_FALSE(bluetooth_->Scanning());

  // Accepted, then refused by the stack: every waiter learns it did not run.
  host_.scanResult = 0;
  auto first = Devices(true), second = Devices(true);
  // Here the start succeeded and the failure comes with the completion. Both waiters get an error
  // and not a list that looks freshly scanned.
  host_.FinishScan(false);
  EXPECT_EQ(*first, Fail("unavailable"));
  EXPECT_EQ(*second, Fail("unavailable"));
}

TEST_F(TerminalBluetoothTest, WatchdogEndsAScanThatNeverCompletes) {
  auto listing = Devices(true);
  // The limit is 12 s: 11.9 s leaves the caller waiting, and the next 0.1 s reaches it.
  main_.Advance(11900ms);
  EXPECT_EQ(*listing, "pending");
  main_.Advance(100ms);
  // Running out of time is not an error for the caller, who gets the list as it stands, while the
  // host is told to stop.
  EXPECT_EQ((*listing)["ok"], true);
  EXPECT_EQ(host_.scansStopped, 1);
  EXPECT_FALSE(bluetooth_->Scanning());
}

TEST_F(TerminalBluetoothTest, AnEarlierScansWatchdogLeavesALaterScanAlone) {
  auto first = Devices(true);
  // The generation goes up by one with each scan started, which lets a watchdog be told apart from
  // that of a later scan.
  EXPECT_EQ(bluetooth_->ScanGeneration(), 1u);
  main_.Advance(5s);
  host_.FinishScan();
  // An ASSERT, because a first scan still running would be joined by the next request and the
  // timings below would mean nothing.
  ASSERT_NE(*first, "pending");
  main_.Advance(1s);
  auto second = Devices(true);
  EXPECT_EQ(bluetooth_->ScanGeneration(), 2u);
  // The first scan began at 0 s and ended at 5 s, and the second began at 6 s. This reaches 13 s,
  // so the first watchdog's time at 12 s has passed while the second is due at 18 s.
  main_.Advance(7s); // past the first scan's 12 s
  EXPECT_EQ(*second, "pending");
  EXPECT_TRUE(bluetooth_->Scanning());
  EXPECT_EQ(host_.scansStopped, 0);
  main_.Advance(5s); // the second scan's own 12 s
  EXPECT_EQ((*second)["ok"], true);
  EXPECT_EQ(host_.scansStopped, 1);
}

TEST_F(TerminalBluetoothTest, PairingRefusedBeforeItStarts) {
  host_.devices = {Dev("AA:BB:CC:DD:EE:01", "Keys", 5, 0x10, true)};
  struct Case {
    json argument;
    bool powered;
    json reply;
  };
  // Every row is answered before Pair returns. An argument that is no address string gets the same
  // "not_found" as an unknown device. The powered-off row names a device that is already paired
  // and still gets "unavailable", so power is checked before the pairing state.
  for (const Case& c : std::vector<Case>{
           {json(), true, Fail("not_found")},
           {json(42), true, Fail("not_found")},
           {json("AABBCCDDEE01"), true, Fail("not_found")},
           {json("AA BB CC DD EE 01"), true, Fail("not_found")},
           {json::array({"AA:BB:CC:DD:EE:01"}), true, Fail("not_found")},
           {json("AA:BB:CC:DD:EE:01"), false, Fail("unavailable")},
           {json("AA:BB:CC:DD:EE:99"), true, Fail("not_found")},  // the stack knows no such device
           {json("aa-bb-cc-dd-ee-01"), true, json{{"ok", true}}}, // already paired
       }) {
    host_.powered = c.powered;
    EXPECT_EQ(*Pair(c.argument), c.reply) << c.argument;
  }
  // Checked after the whole table: even the row answered with ok started nothing on the host,
  // since that device was paired already.
  EXPECT_TRUE(host_.pairingsStarted.empty());
  EXPECT_FALSE(bluetooth_->Pairing());
}

// Each way a started pairing ends: its reply, the stop it sends the stack, its log line.
TEST_F(TerminalBluetoothTest, EachPairingOutcome) {
  struct Case {
    const char* name;
    // Brings about one ending through the fixture's fakes, which is why the fixture's members are
    // public.
    std::function<void(TerminalBluetoothTest&)> end;
    json reply;
    // 0 where the stack itself reported the end, 1 where our side gives up and has to tell the
    // stack, as for a PIN request or a timeout.
    int stops;
    const char* outcome;
  };
  std::vector<Case> cases{
      {"paired", [](auto& t) { t.host_.EndPairing(true); }, json{{"ok", true}}, 0, "paired"},
      {"failed", [](auto& t) { t.host_.EndPairing(false); }, Fail("pairing_failed"), 0,
       "pairing_failed"},
      {"pin", [](auto& t) { t.host_.AskPin(); }, Fail("pin_required"), 1, "pin_required"},
      {"timeout", [](auto& t) { t.main_.Advance(60s); }, Fail("timeout"), 1, "timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The old object goes first, because it holds a pointer to host_, which the next line
    // overwrites. The fresh host also sets the start and stop counts back to zero for this row.
    bluetooth_.reset();
    host_ = FakeBluetoothHost();
    bluetooth_ = Make();
    // Cleared after Make, so that only lines written by the pairing itself are compared below.
    logs_.clear();
    host_.devices = {Dev("AA:BB:CC:DD:EE:05", "Mouse", 5, 0x20)};
    auto reply = Pair("AA:BB:CC:DD:EE:05");
    // The host is given the address in lower case with colons, while replies and log lines use the
    // id with dashes.
    EXPECT_EQ(host_.pairingsStarted, std::vector<std::string>{"aa:bb:cc:dd:ee:05"});
    // Still pending after 59 s, so the time limit is longer than that. The timeout row then adds
    // its own 60 s.
    main_.Advance(59s);
    EXPECT_EQ(*reply, "pending");
    EXPECT_TRUE(bluetooth_->Pairing());
    c.end(*this);
    EXPECT_EQ(*reply, c.reply);
    EXPECT_EQ(host_.pairingsStopped, c.stops);
    EXPECT_FALSE(bluetooth_->Pairing());
    EXPECT_EQ(logs_, (std::vector<std::string>{"[Terminal] Bluetooth pairing aa-bb-cc-dd-ee-05",
                                               std::string("[Terminal] Bluetooth pairing "
                                                           "aa-bb-cc-dd-ee-05: ") +
                                                   c.outcome}));
    // The stack's late word after the end changes nothing, and nothing fires later.
    host_.EndPairing(true);
    main_.Advance(120s);
    EXPECT_EQ(*reply, c.reply);
    EXPECT_EQ(logs_.size(), 2u);
  }
}

TEST_F(TerminalBluetoothTest, PairingThatCannotStartFailsAndFreesTheSlot) {
  host_.devices = {Dev("AA:BB:CC:DD:EE:05", "Mouse", 5, 0x20)};
  host_.pairResult = -1;
  EXPECT_EQ(*Pair("AA:BB:CC:DD:EE:05"), Fail("pairing_failed"));
  // The failed start is the only line: the usual "pairing <id>" line is not written for an attempt
  // that never began.
  EXPECT_EQ(logs_,
            std::vector<std::string>{"[Terminal] Bluetooth pairing did not start: -1 <warning>"});
  EXPECT_FALSE(bluetooth_->Pairing());
  host_.pairResult = 0;
  // The same device can be tried again at once, which shows that the refused start did not keep
  // the single pairing slot.
  auto again = Pair("AA:BB:CC:DD:EE:05");
  EXPECT_EQ(*again, "pending");
  EXPECT_TRUE(bluetooth_->Pairing());
}

TEST_F(TerminalBluetoothTest, OnePairingAtATime) {
  host_.devices = {Dev("AA:BB:CC:DD:EE:05", "Mouse", 5, 0x20),
                   Dev("AA:BB:CC:DD:EE:06", "Pad", 5, 2)};
  auto first = Pair("AA:BB:CC:DD:EE:05");
  // A second request is refused and not queued. Asking again for the same device is refused as
  // well, unlike scans, where later callers join the running one.
  EXPECT_EQ(*Pair("AA:BB:CC:DD:EE:06"), Fail("pairing_failed"));
  EXPECT_EQ(*Pair("AA:BB:CC:DD:EE:05"), Fail("pairing_failed"));
  EXPECT_EQ(host_.pairingsStarted.size(), 1u);
  EXPECT_EQ(host_.pairingsStopped, 0);
  EXPECT_EQ(*first, "pending");
  host_.EndPairing(true);
  EXPECT_EQ(*first, (json{{"ok", true}}));
  // The slot is free as soon as the first pairing has ended, so the device refused above can now
  // start.
  EXPECT_EQ(*Pair("AA:BB:CC:DD:EE:06"), "pending");
}

TEST_F(TerminalBluetoothTest, PairingStopsARunningScanWhoseCallersStillGetTheirList) {
  host_.devices = {Dev("AA:BB:CC:DD:EE:05", "Mouse", 5, 0x20)};
  auto listing = Devices(true);
  auto pairing = Pair("AA:BB:CC:DD:EE:05");
  // Starting a pairing stops the scan, but its caller is answered only when the completion
  // arrives, and then with a list and not an error.
  EXPECT_EQ(host_.scansStopped, 1);
  host_.FinishScan(); // the stopped scan completes
  EXPECT_EQ((*listing)["ok"], true);
  // The end of the scan must not be taken for the end of the pairing.
  EXPECT_EQ(*pairing, "pending");
}

// The number of a numeric comparison is on every screen before it is confirmed, and gone with
// the pairing; a typed passkey likewise.
TEST_F(TerminalBluetoothTest, CodesShowOnEveryScreenWhilePairing) {
  host_.devices = {Dev("AA:BB:CC:DD:EE:05", "Keys", 5, 0x10),
                   Dev("AA:BB:CC:DD:EE:06", "Pad", 5, 2)};
  auto reply = Pair("AA:BB:CC:DD:EE:05");
  host_.ShowPasskey(42);
  EXPECT_EQ(Shown(), (std::vector<std::string>{"000042@0", "000042@1920"}));
  host_.ShowPasskey(7); // a new passkey replaces the old one
  // Exactly two labels remain, so the old code was withdrawn from both screens and not just
  // covered.
  EXPECT_EQ(Shown(), (std::vector<std::string>{"000007@0", "000007@1920"}));
  host_.EndPairing(false);
  EXPECT_TRUE(Shown().empty());
  host_.ShowPasskey(9); // late, from the pairing that ended
  EXPECT_TRUE(Shown().empty());

  auto second = Pair("AA:BB:CC:DD:EE:06");
  std::vector<std::string> shownWhenAnswered;
  // The callback records the labels at the moment the answer is given. Looking only after Confirm
  // returned could not show that the number was up before it was accepted.
  host_.Confirm(123456, [&] { shownWhenAnswered = Shown(); });
  EXPECT_EQ(host_.answers, std::vector<bool>{true});
  EXPECT_EQ(shownWhenAnswered, (std::vector<std::string>{"123456@0", "123456@1920"}));
  EXPECT_EQ(Shown(), (std::vector<std::string>{"123456@0", "123456@1920"}));
  // Confirming leaves the number up, since the pairing is still open. The timeout then ends the
  // pairing and takes the labels down.
  main_.Advance(61s);
  EXPECT_EQ(*second, Fail("timeout"));
  EXPECT_TRUE(Shown().empty());
}

TEST_F(TerminalBluetoothTest, ACodeThatCannotBeShownIsNeitherConfirmedNorWaitedFor) {
  host_.devices = {Dev("AA:BB:CC:DD:EE:05", "Keys", 5, 0x10)};
  // No pairing of ours: refused.
  host_.Confirm(1);
  EXPECT_EQ(host_.answers, std::vector<bool>{false});

  // With no screens there is nowhere to put a label, which stands for a code the user cannot
  // compare.
  screens_.screens.clear();
  auto reply = Pair("AA:BB:CC:DD:EE:05");
  host_.Confirm(123456);
  // The first false is the refusal from before any pairing and the second is for the number that
  // could not be shown.
  EXPECT_EQ(host_.answers, (std::vector<bool>{false, false}));
  EXPECT_EQ(logs_.back(), "[Terminal] Bluetooth pairing code could not be shown <warning>");
  host_.EndPairing(false);
  EXPECT_EQ(*reply, Fail("pairing_failed"));

  // A passkey to type that nobody can see ends the pairing at once.
  auto typed = Pair("AA:BB:CC:DD:EE:05");
  host_.ShowPasskey(42);
  EXPECT_EQ(*typed, Fail("pairing_failed"));
  // The count covers both pairings, so refusing the number sent no stop, and the one stop belongs
  // to the passkey.
  EXPECT_EQ(host_.pairingsStopped, 1);
  EXPECT_FALSE(bluetooth_->Pairing());
}

// The page's arguments as the settings operations pass them.
TEST_F(TerminalBluetoothTest, ServedOperationsReadThePagesArguments) {
  // Answers each message at once with success and an unlock token, so the unlock below completes
  // within the call.
  struct Helper : HelperChannel {
    void Send(json, double, Done done) override {
      done(json{{"ok", true}, {"unlockToken", "t"}, {"expiresInSeconds", 600}});
    }
  } helper;
  Platform::FakeClock clock;
  auto settings = std::make_shared<TerminalSettings>(
      Quorvane::Kiosk::TerminalSettingsTestEnvironment(clock, helper));
  ServeBluetooth(*settings, bluetooth_);
  auto call = [&](const std::string& op, json args) {
    json out = "pending";
    settings->Handle(op, args, [&out](std::optional<json> reply) { out = reply.value_or("none"); });
    return out;
  };
  ASSERT_EQ(call("unlock", json::array({"pw"}))["ok"], true);

  EXPECT_EQ(call("bluetooth", json::array())["available"], true);
  // Only a Boolean true under "scan" inside an object starts a scan. The string "yes" and a bare
  // true both give the plain list, as the count of 0 below confirms.
  EXPECT_EQ(call("bluetooth", json::array({{{"scan", "yes"}}}))["ok"], true);
  EXPECT_EQ(call("bluetooth", json::array({true}))["ok"], true);
  EXPECT_EQ(host_.scansStarted, 0);
  EXPECT_EQ(call("bluetooth", json::array({{{"scan", true}}})), "pending");
  EXPECT_EQ(host_.scansStarted, 1);

  // A missing argument and a null one are treated like a malformed address.
  EXPECT_EQ(call("bluetoothPair", json::array()), Fail("not_found"));
  EXPECT_EQ(call("bluetoothPair", json::array({nullptr})), Fail("not_found"));
  // Removal is refused even for a well-formed address, in line with "canRemove" being false in the
  // paired list.
  EXPECT_EQ(call("bluetoothRemove", json::array({"AA:BB:CC:DD:EE:01"})), Fail("unsupported"));
}

} // namespace
