// The daemon's state file, command table, maintenance password and unlock token, check-in and
// power policy, on a temporary root with a recording runner and a fake portal.
#include "kioskhelper/ExitPassword.h"
#include "kioskhelper/testing/KioskTestSupport.h"
#include "platform/http/testing/FakeHttpClient.h"

using namespace Quorvane;
using namespace Quorvane::Kiosk;
using namespace Quorvane::Kiosk::Testing;
using nlohmann::json;
using Platform::FakeHttpClient;
using Platform::HttpRequest;

namespace {

class KioskDaemonTest : public KioskFixture {
protected:
  // An enrolled, provisioned terminal whose portal answers every check-in with `answer`.
  void Provisioned(json answer = {{"exitPassword", "Open Sesame"}}) {
    // A token but no provisioned flag: the terminal starts enrolled, and the account has yet to be
    // made.
    PlantState({{"authBaseUrl", kBase}, {"token", "device-token"}});
    RouteCheckIn(200, answer);
    Start();
    RunDue(); // the first check-in provisions the account
    // A fatal assertion leaves only this helper; the calling test carries on after it.
    ASSERT_TRUE(daemon_->State().value("provisioned", false)) << logs_.All();
  }
  // Adds the enrolled status to a 200 answer so that tests name just the fields they care about.
  // Other codes keep their body as given, which the 401 with status "unknown" relies on.
  void RouteCheckIn(int status, json answer) {
    if (status == 200)
      answer["status"] = "enrolled";
    // The handler runs after this function has returned, so it captures copies.
    fakeHttp_.Route("POST", std::string(kBase) + "/api/kiosk/check-in",
                    [status, answer](const HttpRequest&) {
                      return FakeHttpClient::Reply(status, answer.dump());
                    });
  }
  std::string UnlockToken() {
    // Differs from the portal's "Open Sesame" in case and by a line end, and must be accepted all
    // the same.
    auto reply = Send({{"cmd", "unlock"}, {"password", "open sesame\n"}}, KioskUser());
    EXPECT_EQ(reply["ok"], true) << reply;
    return reply.value("unlockToken", "");
  }
};

} // namespace

TEST_F(KioskDaemonTest, StatusBeforeStartThenPublishedWithoutUid) {
  // Never started, so it has published nothing and Status has no snapshot to answer from.
  KioskDaemon early(Environment());
  EXPECT_EQ(early.Status(0), (json{{"ok", false}, {"error", "starting"}}));
  Start();
  auto status = daemon_->Status(4242);
  // The whole object is compared, so a uid left in the reply would fail the test just as a missing
  // key would.
  EXPECT_EQ(status, (json{{"ok", true},
                          {"enrolled", 0},
                          {"provisioned", false},
                          {"maintenance", false},
                          {"account", "QuorvaneKiosk"},
                          {"terminalName", ""},
                          {"signIn",
                           {{"microsoft", true}, {"email", false}, {"extraHosts", json::array()}}},
                          {"kioskSession", 0}}));
  EXPECT_EQ(logs_.Count("started: not enrolled"), 1u);
}

// The terminal is neither enrolled nor provisioned. Names match exactly, so "Status" is unknown.
// Gated commands fail on the token before their fields are read: power.set without any fields says
// not_unlocked, not invalid. ABCDEFG0 is refused for its form, while ABCDEFGH has a valid form but
// was not handed out by pair.begin. A maintenance request is judged by its token when it carries
// one, otherwise by its password.
TEST_F(KioskDaemonTest, CommandTableRefusals) {
  Start();
  struct Case {
    json request;
    json reply;
  } cases[] = {
      {{{"cmd", 7}}, {{"ok", false}, {"error", "unknown_command"}}},
      {{{"cmd", "Status"}}, {{"ok", false}, {"error", "unknown_command"}}},
      {json::object(), {{"ok", false}, {"error", "unknown_command"}}},
      {{{"cmd", "net.set"}, {"unlockToken", "00"}}, {{"ok", false}, {"error", "not_unlocked"}}},
      {{{"cmd", "power.set"}}, {{"ok", false}, {"error", "not_unlocked"}}},
      {{{"cmd", "time.get"}, {"unlockToken", 5}}, {{"ok", false}, {"error", "not_unlocked"}}},
      {{{"cmd", "session.report"}, {"live", true}}, {{"ok", false}, {"error", "not_permitted"}}},
      {{{"cmd", "unlock"}, {"password", "x"}}, {{"ok", false}, {"error", "not_permitted"}}},
      {{{"cmd", "restart.now"}}, {{"ok", false}, {"error", "not_pending"}}},
      {{{"cmd", "pair.check"}, {"code", "ABCDEFG0"}}, {{"ok", false}, {"error", "invalid_code"}}},
      {{{"cmd", "pair.check"}, {"code", "ABCDEFGH"}}, {{"ok", false}, {"error", "unknown_code"}}},
      {{{"cmd", "maintenance"}, {"unlockToken", "x"}}, {{"ok", false}, {"error", "not_unlocked"}}},
      {{{"cmd", "maintenance"}, {"password", "x"}}, {{"ok", false}, {"error", "not_provisioned"}}},
  };
  // The cases share one daemon, so a refused request must leave nothing behind that alters a later
  // answer.
  for (const auto& c : cases)
    EXPECT_EQ(Send(c.request), c.reply) << c.request;
}

// Stricter than the Flag helper, which takes any number but zero as true: here 2 counts as signed
// out, and the text "true" as idle.
TEST_F(KioskDaemonTest, SessionReportTakesTrueOrOneAsTrue) {
  Provisioned();
  struct Case {
    json live, signedIn;
    const char* line;
  } cases[] = {
      {1, 1, "kiosk session: stream live, signed in"},
      {false, true, "kiosk session: stream idle, signed in"},
      {true, 0, "kiosk session: stream live, signed out"},
      {"true", 2, "kiosk session: stream idle, signed out"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(
        Send({{"cmd", "session.report"}, {"live", c.live}, {"signedIn", c.signedIn}}, KioskUser()),
        (json{{"ok", true}}));
    // The four lines differ, so a count of one ties each line to its own row.
    EXPECT_EQ(logs_.Count(c.line), 1u) << c.live << " " << c.signedIn << "\n" << logs_.All();
  }
}

TEST_F(KioskDaemonTest, StateFileKeepsUnknownKeysAndIsWrittenRootOnly) {
  // "future" is a key the daemon has no use for. Load takes over the whole object and Save writes
  // the whole object, so the key must survive.
  PlantState({{"authBaseUrl", kBase}, {"future", {{"a", 1}}}, {"exitPassword", "Clear Text"}});
  Start();
  // No command is needed before reading the file: Load saves by itself once it has hashed a clear
  // password.
  auto disk = StateOnDisk();
  // The clear maintenance password was replaced by a salted hash at load.
  ASSERT_TRUE(IsExitPasswordRecord(disk["exitPassword"])) << disk;
  EXPECT_TRUE(VerifyExitPassword(disk["exitPassword"], "CLEAR TEXT"));
  // Searches the raw bytes, so the old text would be found under any key.
  EXPECT_EQ(ReadText(dir_ / "var/lib/quorvane/kiosk/state.json").find("Clear"), std::string::npos);
  EXPECT_EQ(disk["future"], (json{{"a", 1}}));
  struct stat st {};
  ASSERT_EQ(stat((dir_ / "var/lib/quorvane/kiosk/state.json").c_str(), &st), 0);
  // The mask takes in the setuid, setgid and sticky bits, so none of those may be set either.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(stat((dir_ / "var/lib/quorvane/kiosk").c_str(), &st), 0);
  // 0711 lets other accounts pass through the directory to a name they know, but not list it.
  EXPECT_EQ(st.st_mode & 07777, 0711u);
}

// The last two rows hold a valid token, so accepting the file would show up as enrolled 1. The
// first two fail in parsing and the others before any content is used, which is why the logged
// reasons differ.
TEST_F(KioskDaemonTest, UnusableStateFilesStartUnenrolled) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> plant;
    const char* logged;
  } cases[] = {
      {"array",
       [](auto& p) {
         WriteText(p, "[1]");
         chmod(p.c_str(), 0600);
       },
       "is unreadable"},
      {"not json",
       [](auto& p) {
         WriteText(p, "{tok");
         chmod(p.c_str(), 0600);
       },
       "is unreadable"},
      {"readable by others",
       [](auto& p) {
         WriteText(p, R"({"token":"t"})");
         chmod(p.c_str(), 0644);
       },
       "is not a regular file of root's"},
      {"link to a planted file",
       [this](auto& p) {
         WriteText(dir_ / "planted.json", R"({"token":"t"})");
         // The target has the right owner and mode, which leaves the link itself as the only
         // reason to refuse it.
         chmod((dir_ / "planted.json").c_str(), 0600);
         std::filesystem::create_symlink(dir_ / "planted.json", p);
       },
       "is not a regular file of root's"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each row from an empty tree, so that a file or link from the row before cannot decide
    // this one.
    std::filesystem::remove_all(dir_ / "var");
    std::filesystem::create_directories(dir_ / "var/lib/quorvane/kiosk");
    auto path = dir_ / "var/lib/quorvane/kiosk/state.json";
    c.plant(path);
    Start();
    EXPECT_EQ(daemon_->Status(0)["enrolled"], 0);
    // At least once, not exactly once, because two rows share each text.
    EXPECT_GE(logs_.Count(c.logged), 1u);
  }
  // Unchanged content shows that nothing was written through the link, either.
  EXPECT_EQ(ReadText(dir_ / "planted.json"), R"({"token":"t"})");
}

TEST_F(KioskDaemonTest, ExitPasswordRecordOfTheWrongShapeIsDropped) {
  // Each record is an object with a field of the wrong type. It is neither a usable hash nor text
  // that could be hashed, so Load erases the key and saves, and the file loses it as well.
  for (json record : {json{{"kdf", 5}}, json{{"kdf", nullptr}, {"hash", "00"}},
                      json{{"kdf", "pbkdf2-sha256"}, {"iterations", "many"}}}) {
    SCOPED_TRACE(record.dump());
    PlantState({{"authBaseUrl", kBase}, {"exitPassword", record}});
    Start();
    EXPECT_FALSE(daemon_->State().contains("exitPassword"));
    EXPECT_FALSE(StateOnDisk().contains("exitPassword"));
  }
}

TEST_F(KioskDaemonTest, StateDirectoryThatIsALinkIsNotWrittenThrough) {
  std::filesystem::create_directories(dir_ / "var/lib/quorvane");
  std::filesystem::create_directories(dir_ / "elsewhere");
  std::filesystem::create_directory_symlink(dir_ / "elsewhere", dir_ / "var/lib/quorvane/kiosk");
  Start();
  EXPECT_EQ(logs_.Count("/var/lib/quorvane/kiosk is not a directory"), 1u) << logs_.All();
  // Refusing the directory is not enough: an empty target shows that no later step of the start
  // wrote its files through the link.
  EXPECT_TRUE(std::filesystem::is_empty(dir_ / "elsewhere"));
}

TEST_F(KioskDaemonTest, MaintenancePasswordLockoutAndUnlockToken) {
  Provisioned();
  auto wrong = [&] {
    return Send({{"cmd", "unlock"}, {"password", "nope"}}, KioskUser()).value("error", "");
  };
  // Four is one short of the limit, so the next correct password must still be let in.
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(wrong(), "wrong_password");
  std::string token = UnlockToken(); // the right one clears the count
  EXPECT_EQ(token.size(), 32u);
  // Had the count not been cleared, the first of these would already be the fifth wrong try and
  // the rest would meet the lock.
  for (int i = 0; i < 4; ++i)
    wrong();
  // The fifth try sets the lock but still answers wrong_password; "locked" begins with the one
  // after it.
  EXPECT_EQ(wrong(), "wrong_password");
  EXPECT_EQ(logs_.Count("maintenance: 5 wrong passwords; refusing for 300 s"), 1u);
  // Even the right password is refused during the lock, so the answer gives away nothing about a
  // guess.
  EXPECT_EQ(Send({{"cmd", "unlock"}, {"password", "Open Sesame"}}, KioskUser())["error"], "locked");
  // Setting the wall clock back does not lengthen the lock beyond 300 s.
  clock_.SetWallSeconds(clock_.WallSeconds() - 3600);
  EXPECT_EQ(wrong(), "locked");
  // A lock held as a plain wall-clock time would have had 300 + 3600 = 3900 s left after the
  // set-back, and 3599 s now. Capped at 300 s, it is over.
  clock_.AdvanceSeconds(301);
  EXPECT_EQ(UnlockToken().size(), 32u);
}

TEST_F(KioskDaemonTest, WrongPasswordsFromAnotherAccountDoNotLockTheKioskAccountOut) {
  Provisioned();
  const KioskPeer other{4242, "logind:7"};
  // Provisioning has already made check-ins, so the later checks count from here.
  size_t checkIns = fakeHttp_.Requests().size();
  // Sent as a maintenance command, which takes the password from accounts other than the kiosk's.
  json wrong = {{"cmd", "maintenance"}, {"password", "guess"}};
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(Send(wrong, other)["error"], "wrong_password");
  EXPECT_EQ(Send(wrong, other)["error"], "locked");
  // Only the first wrong try asks the portal; the next ones within 30 s use what it said, and a
  // locked caller's tries reach nobody.
  EXPECT_EQ(fakeHttp_.Requests().size(), checkIns + 1);
  clock_.AdvanceSeconds(30);
  // A different uid has its own count and is told wrong_password, not locked. The portal's word is
  // 30 s old by now, so this try asks again and brings the total to two.
  EXPECT_EQ(Send(wrong, {4343, "logind:8"})["error"], "wrong_password");
  EXPECT_EQ(fakeHttp_.Requests().size(), checkIns + 2);
  // Six refusals for one caller and one for another leave the kiosk account's own count untouched.
  EXPECT_EQ(UnlockToken().size(), 32u);
  // The lock outlives a restart, still only for that caller; a shared lock an older file left
  // behind locks nobody.
  json state = StateOnDisk();
  // These two keys name no uid. If they were still honoured, the kiosk account's unlock below
  // would be refused.
  state["maintenanceLockedUntil"] = clock_.WallSeconds() + 300;
  state["maintenanceFailures"] = 4;
  // The file must be in place before Start, since the state is read from disk only there.
  PlantState(state);
  Start();
  EXPECT_EQ(Send(wrong, other)["error"], "locked");
  EXPECT_EQ(UnlockToken().size(), 32u);
  EXPECT_FALSE(StateOnDisk().contains("maintenanceLockedUntil"));
}

TEST_F(KioskDaemonTest, UnlockTokenIsBoundToCallerAndExpiresOnTheBootClock) {
  Provisioned();
  std::string token = UnlockToken();
  // Needs the token but changes no setting, so it can be repeated to ask whether the token still
  // holds.
  json get = {{"cmd", "power.get"}, {"unlockToken", token}};
  EXPECT_EQ(Send(get, KioskUser())["ok"], true);
  // The uid matches here and only the session differs, so both parts of the peer have to be
  // compared.
  EXPECT_EQ(Send(get, {kioskUid_, "audit:99"})["error"], "not_unlocked"); // another session
  EXPECT_EQ(Send(get, {4242, "audit:3"})["error"], "not_unlocked");       // another user
  std::string second = UnlockToken();
  EXPECT_EQ(Send(get, KioskUser())["error"], "not_unlocked"); // replaced by the newer one
  get["unlockToken"] = second;
  clock_.SetWallSeconds(clock_.WallSeconds() + 86400); // a wall-clock jump changes nothing
  EXPECT_EQ(Send(get, KioskUser())["ok"], true);
  // The clock has not been advanced since the second unlock, so exactly 600 s have passed, and
  // that already counts as expired.
  clock_.AdvanceSeconds(600);
  EXPECT_EQ(Send(get, KioskUser())["error"], "not_unlocked");
  EXPECT_EQ(Send(get, KioskUser())["error"], "not_unlocked");
  // Two refusals but one line: the expiry is reported when it is first noticed, not at every later
  // request.
  EXPECT_EQ(logs_.Count("terminal settings unlock expired"), 1u);
}

TEST_F(KioskDaemonTest, MaintenanceTurnsAutoLoginOffOrSaysItFailed) {
  Provisioned();
  ASSERT_TRUE(Exists("/etc/lightdm/lightdm.conf.d/50-quorvane-kiosk.conf"));
  // Auto-login set in the main LightDM file as well: removing ours would not stop it.
  WriteText(dir_ / "etc/lightdm/lightdm.conf", "[Seat:*]\nautologin-user=QuorvaneKiosk\n");
  EXPECT_EQ(Send({{"cmd", "maintenance"}, {"password", "open sesame"}})["error"], "failed");
  // A failed attempt must not leave the flag set, or status would report maintenance while
  // auto-login is still on.
  EXPECT_FALSE(daemon_->State().value("maintenance", false));
  std::filesystem::remove(dir_ / "etc/lightdm/lightdm.conf");
  // Puts the daemon's own drop-in back whatever the failed attempt did with it, so that the
  // successful one has a file to remove.
  WriteText(dir_ / "etc/lightdm/lightdm.conf.d/50-quorvane-kiosk.conf",
            "[Seat:*]\nautologin-user=QuorvaneKiosk\n");
  EXPECT_EQ(Send({{"cmd", "maintenance"}, {"password", "open sesame"}}), (json{{"ok", true}}));
  EXPECT_FALSE(Exists("/etc/lightdm/lightdm.conf.d/50-quorvane-kiosk.conf"));
  EXPECT_FALSE(Exists("/etc/X11/xorg.conf.d/50-quorvane-kiosk.conf"));
  EXPECT_TRUE(daemon_->Status(0)["maintenance"]);
  // A restart of the daemon ends maintenance and restores auto-login.
  Start();
  // Start finds both maintenance and provisioned in the saved state, and needs both to turn
  // auto-login on again.
  EXPECT_TRUE(Exists("/etc/lightdm/lightdm.conf.d/50-quorvane-kiosk.conf"));
  EXPECT_EQ(logs_.Count("maintenance over: auto-login restored"), 1u);
}

TEST_F(KioskDaemonTest, UnknownTokenTearsDownAfterADayOfBootClockTime) {
  Provisioned();
  RouteCheckIn(401, {{"status", "unknown"}});
  int outcomes[3] = {};
  // One step: moves the clock on 600 s, runs what has come due and tells whether the token is
  // still there.
  auto tick = [&] {
    clock_.AdvanceSeconds(600);
    RunDue();
    return daemon_->State().contains("token");
  };
  // A wall-clock jump of two days does not end the day early.
  clock_.SetWallSeconds(clock_.WallSeconds() + 2 * 86400);
  ASSERT_TRUE(tick());
  EXPECT_EQ(logs_.Count("AuthSystem does not know this device's token"), 1u);
  // Begins at one because the asserted step above has already run.
  int ticks = 1;
  // The bound makes a daemon that never gives up fail the checks below instead of looping for
  // ever.
  while (tick() && ticks < 1000)
    ++ticks;
  (void)outcomes;
  // Back-off is 600 s per check-in once it has doubled up; a day is about 145 of them.
  EXPECT_GE(ticks, 140);
  // A day is 86400 / 600 = 144 steps, counted from the first "unknown" answer and not from the
  // last good check-in. The step that drops the token is not counted, as the loop ends before
  // adding it.
  EXPECT_LE(ticks, 150);
  // What WipeKeepingAccount leaves when the account is not kept: the portal address stays, so the
  // terminal can be paired again with the same portal.
  EXPECT_EQ(daemon_->State(), (json{{"authBaseUrl", kBase}}));
  EXPECT_FALSE(Exists("/etc/systemd/user/quorvane-kiosk.service"));
  // Teardown covers the account as well as the state: its entry has to be gone from the passwd
  // file.
  EXPECT_EQ(ReadText(dir_ / "etc/passwd").find("QuorvaneKiosk"), std::string::npos);
}

// The portal's list of extra hosts can be as long as it likes: a few ignored ones are named, cut
// short, and the rest counted in one line.
TEST_F(KioskDaemonTest, ManyIgnoredExtraHostsAreNamedAFewAndCounted) {
  // The first entry is text but far too long for a host name, so it is ignored like the numbers
  // below; only "ok.example" is kept.
  json hosts = json::array({std::string(5000, 'x') + ".example", "ok.example"});
  for (int i = 0; i < 200; ++i)
    hosts.push_back(i);
  Provisioned({{"signIn", {{"extraHosts", hosts}}}});
  EXPECT_EQ(daemon_->State()["signIn"]["extraHosts"], (json{"ok.example"}));
  // 201 entries are ignored: the long one and 200 numbers. Three are named and 201 - 3 = 198 are
  // counted. The summary line contains this text too, which makes four matches.
  EXPECT_EQ(logs_.Count("sign-in: ignoring extra host"), 4u) << logs_.All().substr(0, 2000);
  EXPECT_EQ(logs_.Count("sign-in: ignoring extra hosts: 198 more like this"), 1u);
  // The 5000-character entry would break this limit if it were logged uncut.
  for (const auto& line : logs_.Lines())
    EXPECT_LT(line.size(), 400u) << line.substr(0, 200);
}

TEST_F(KioskDaemonTest, CheckInAppliesNameSignInAndPolicies) {
  json answer = {
      {"name", "  " + std::string(100, 'n') + " "},
      {"signIn",
       {{"email", 1}, {"extraHosts", {"a.example", "A.example", "a.example", 3, "b.example"}}}},
      {"power", {{"screenOffMinutes", 5}, {"sleepMinutes", 1e300}}},
      {"updates", {{"automatic", true}}},
      {"updatesSource", "tenant"}};
  Provisioned(answer);
  const auto& state = daemon_->State();
  // Blanks go first, then the cut to 80. In the other order two leading blanks would use up part
  // of the 80 and leave only 78 letters.
  EXPECT_EQ(state["terminalName"], std::string(80, 'n'));
  // "microsoft" is not in the answer and keeps its default of true, and email 1 becomes true. Of
  // five hosts two remain: the capitalised one, the repeat and the number are dropped, which gives
  // the three log lines below.
  EXPECT_EQ(
      state["signIn"],
      (json{{"microsoft", true}, {"email", true}, {"extraHosts", {"a.example", "b.example"}}}));
  EXPECT_EQ(logs_.Count("sign-in: ignoring extra host"), 3u);
  // One bad value rejects the policy as a whole, so the valid screenOffMinutes of 5 is not stored
  // either.
  EXPECT_FALSE(state.contains("power")); // 1e300 minutes is refused, not converted
  EXPECT_EQ(logs_.Count("check-in: ignoring an invalid power policy"), 1u);
  EXPECT_EQ(state["updatesSource"], "tenant");
  // The answer only said "automatic"; the missing window is filled in with all seven days.
  EXPECT_EQ(state["updates"]["window"]["days"], (json{0, 1, 2, 3, 4, 5, 6}));
  // The portal is asked with exactly the four keys.
  auto requests = fakeHttp_.Requests();
  ASSERT_FALSE(requests.empty());
  auto body = json::parse(requests.back().body);
  EXPECT_EQ(body.size(), 4u);
  // The token travels in the header and is not one of the four body keys.
  EXPECT_EQ(requests.back().Header("Authorization"), "Bearer device-token");
}

TEST_F(KioskDaemonTest, PowerSetWritesDropInsAndRollsBackWhenTheyCannotBeWritten) {
  Provisioned();
  std::string token = UnlockToken();
  // The presence of this file is what tells the daemon that the machine can wake itself.
  WriteText(dir_ / "sys/class/rtc/rtc0/wakealarm", "");
  json set = {{"cmd", "power.set"},
              {"unlockToken", token},
              {"screenOffMinutes", 5},
              {"sleepMinutes", 20},
              {"schedule", {{"enabled", true}, {"days", {5, 1, 1, 3}}}}};
  auto reply = Send(set, KioskUser());
  ASSERT_EQ(reply["ok"], true) << reply << logs_.All();
  // Days 5, 1, 1, 3 are sorted and the repeat is dropped, so the timer below reads Mon,Wed,Fri.
  // Its 07:00 is a default, as the request gives no time.
  EXPECT_EQ(reply["local"]["schedule"]["days"], (json{1, 3, 5}));
  EXPECT_EQ(ReadText(dir_ / "etc/systemd/logind.conf.d/50-quorvane-kiosk-power.conf"),
            "[Login]\nIdleAction=suspend\nIdleActionSec=20min\n");
  EXPECT_NE(ReadText(dir_ / "etc/X11/xorg.conf.d/51-quorvane-kiosk-power.conf")
                .find("Option \"BlankTime\" \"5\""),
            std::string::npos);
  EXPECT_NE(ReadText(dir_ / "etc/systemd/system/quorvane-kiosk-wake.timer")
                .find("OnCalendar=Mon,Wed,Fri *-*-* 07:00:00\nWakeSystem=true"),
            std::string::npos);
  EXPECT_TRUE(daemon_->State()["powerRepeatArmed"]);
  // Without an RTC alarm the override stays but the reply says the wake-up is unavailable.
  std::filesystem::remove(dir_ / "sys/class/rtc/rtc0/wakealarm");
  set["sleepMinutes"] = 30;
  reply = Send(set, KioskUser());
  EXPECT_EQ(reply["ok"], false);
  EXPECT_EQ(reply["error"], "wake_unavailable");
  // ok is false here although the change was kept, so a caller has to look at the error word to
  // tell this from a rollback.
  EXPECT_EQ(daemon_->State()["powerLocal"]["sleepMinutes"], 30);
  // A drop-in directory that is a link makes the write fail: the override is rolled back.
  std::filesystem::remove_all(dir_ / "etc/systemd/logind.conf.d");
  std::filesystem::create_directory_symlink(dir_ / "tmp", dir_ / "etc/systemd/logind.conf.d");
  set["sleepMinutes"] = 40;
  EXPECT_EQ(Send(set, KioskUser()), (json{{"ok", false}, {"error", "failed"}}));
  EXPECT_EQ(daemon_->State()["powerLocal"]["sleepMinutes"], 30);
  // Memory and file must agree after a rollback; otherwise a restart would bring the refused 40
  // back.
  EXPECT_EQ(StateOnDisk()["powerLocal"]["sleepMinutes"], 30);
  // When only the second drop-in cannot be written, the first goes back to the kept policy.
  std::filesystem::remove(dir_ / "etc/systemd/logind.conf.d");
  std::filesystem::remove_all(dir_ / "etc/X11/xorg.conf.d");
  std::filesystem::create_directory_symlink(dir_ / "tmp", dir_ / "etc/X11/xorg.conf.d");
  set["sleepMinutes"] = 50;
  EXPECT_EQ(Send(set, KioskUser()), (json{{"ok", false}, {"error", "failed"}}));
  EXPECT_EQ(daemon_->State()["powerLocal"]["sleepMinutes"], 30);
  // The directory was removed just above, so this file was written during the failed call. Finding
  // 30 in it, not 50, shows that the kept policy was written again after the second drop-in
  // failed.
  EXPECT_EQ(ReadText(dir_ / "etc/systemd/logind.conf.d/50-quorvane-kiosk-power.conf"),
            "[Login]\nIdleAction=suspend\nIdleActionSec=30min\n");
  // The X drop-in directory is still a link, yet the answer is "invalid" and not "failed": 241 is
  // turned down before anything is written.
  EXPECT_EQ(Send({{"cmd", "power.set"},
                  {"unlockToken", token},
                  {"screenOffMinutes", 241},
                  {"sleepMinutes", 0}},
                 KioskUser())["error"],
            "invalid");
}

TEST_F(KioskDaemonTest, PowerSaysWhenScreenBlankingWaitsForTheNextXStart) {
  Provisioned();
  std::string token = UnlockToken();
  const auto xSocket = dir_ / "tmp/.X11-unix/X0";
  std::filesystem::create_directories(xSocket.parent_path());
  // The hour is only a label for one server start. What matters is that 1 and 2 differ, not how
  // far they lie from the present.
  auto startX = [&](int at) { // the socket's time is the server's start
    WriteText(xSocket, "");
    std::filesystem::last_write_time(xSocket,
                                     std::filesystem::file_time_type(std::chrono::hours(at)));
  };
  // Returns just the list of settings that wait, so each check below compares the answer to one
  // change.
  auto set = [&](int screenOff, int sleep) {
    return Send({{"cmd", "power.set"},
                 {"unlockToken", token},
                 {"screenOffMinutes", screenOff},
                 {"sleepMinutes", sleep}},
                KioskUser())["appliesAtNextStart"];
  };
  auto get = [&] {
    return Send({{"cmd", "power.get"}, {"unlockToken", token}}, KioskUser())["appliesAtNextStart"];
  };
  const json waits = json{"screenOffMinutes"}, none = json::array();
  // No X server yet: its start reads the drop-in.
  EXPECT_EQ(set(5, 20), none);
  // The running server started with 5 minutes: a new blanking waits for its restart, and keeps
  // waiting when only the suspend time (which logind takes at once) changes.
  startX(1);
  // The running server has 5 and the drop-in now says 10, so the blanking waits.
  EXPECT_EQ(set(10, 20), waits);
  EXPECT_NE(logs_.All().find("power: screen off after 10 min from the next X start"),
            std::string::npos);
  EXPECT_EQ(set(10, 30), waits);
  // power.get has to agree with the last power.set, since it reads the same remembered server
  // values.
  EXPECT_EQ(get(), waits);
  // Setting it back to what the server has is in force at once.
  EXPECT_EQ(set(5, 30), none);
  EXPECT_EQ(set(10, 30), waits);
  // A restarted server read the drop-in: in force, until the blanking changes again.
  startX(2);
  // The new socket time marks a server that started after 10 was written, so 10 is now what it
  // has.
  EXPECT_EQ(get(), none);
  // Only the suspend time moves from 30 to 40, and that never waits for X.
  EXPECT_EQ(set(10, 40), none);
  // 15 differs from the 10 which the second server started with, so the wait begins again.
  EXPECT_EQ(set(15, 40), waits);
}

// The X socket folder is writable by every account: what else is put there neither stops the
// state from being saved nor makes it grow.
TEST_F(KioskDaemonTest, PowerStateStaysSavableWhateverIsInTheXSocketFolder) {
  Provisioned();
  std::string token = UnlockToken();
  const auto sockets = dir_ / "tmp/.X11-unix";
  std::filesystem::create_directories(sockets);
  // Far more displays than are kept, so the limit of 16 is really put to use.
  for (int display = 0; display < 200; ++display)
    WriteText(sockets / ("X" + std::to_string(display)), "");
  // None of these is a plain display name. The first is not valid UTF-8 and, used as a key, would
  // make writing the state as JSON throw.
  for (const char* junk : {"X\xff", "X01", "X12345", "Xjunk"})
    WriteText(sockets / junk, "");
  // The second round changes the blanking when server entries are already stored, so adding to
  // them is tested as well as creating them.
  for (int minutes : {5, 10}) {
    EXPECT_EQ(Send({{"cmd", "power.set"},
                    {"unlockToken", token},
                    {"screenOffMinutes", minutes},
                    {"sleepMinutes", 0}},
                   KioskUser())["ok"],
              true);
    json saved = StateOnDisk();
    EXPECT_EQ(saved["powerLocal"]["screenOffMinutes"], minutes) << "the state was not saved";
    json servers = saved["powerXorgInForce"]["servers"];
    EXPECT_EQ(servers.size(), 16u);
    // X0 and X15 are in and X16 is out, so the lowest display numbers win. In text order X10 and
    // X100 would come before X2.
    EXPECT_TRUE(servers.contains("X0") && servers.contains("X15") && !servers.contains("X16"));
  }
}

// Plain http needs both the permission and a host that is loopback as a whole:
// 127.0.0.1.evil.example only begins like one. The scheme is compared without regard to case, and
// a user name in the address is refused even with https.
TEST_F(KioskDaemonTest, PortalAddressMustBeHttpsOrLoopbackHttp) {
  struct Case {
    std::string base;
    bool loopbackAllowed;
    bool allowed;
  } cases[] = {
      {"https://portal.example", false, true},
      {"HTTPS://portal.example", false, true},
      {"http://portal.example", true, false},
      {"http://127.0.0.1:8080", true, true},
      {"http://127.0.0.1:8080", false, false},
      {"http://127.0.0.1.evil.example", true, false},
      {"ftp://portal.example", true, false},
      {"https://user@portal.example", false, false},
      {"file:///etc", true, false},
      {"", false, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(KioskPortal::BaseUrlAllowed(c.base, c.loopbackAllowed), c.allowed) << c.base;
}

TEST_F(KioskDaemonTest, PairingCodeNeverReachesTheLog) {
  // An address but no token, so Start arms no check-in and the pairing calls are the only traffic.
  PlantState({{"authBaseUrl", kBase}});
  fakeHttp_.Route("POST", std::string(kBase) + "/api/kiosk/pair", [](const HttpRequest&) {
    return FakeHttpClient::Reply(200, R"({"pairingCode":"abcd2345"})");
  });
  Start();
  auto begin = Send({{"cmd", "pair.begin"}});
  // The code is handed on in the portal's own lower case. The portal named no lifetime, so 900 s
  // is the default.
  EXPECT_EQ(begin, (json{{"ok", true}, {"code", "abcd2345"}, {"expiresInSeconds", 900.0}}));
  // No route exists for the lookup yet, so this must end as "unreachable" and not as a wrong code.
  // The blanks around the code and its case are ignored.
  EXPECT_EQ(Send({{"cmd", "pair.check"}, {"code", " ABCD2345\t"}})["error"], "unreachable");
  // Routed in upper case only: the lower-case code sent next gets the 500, and so
  // "pairing_failed", only if it is converted for the path.
  fakeHttp_.Route("GET", std::string(kBase) + "/api/kiosk/pair/ABCD2345",
                  [](const HttpRequest&) { return FakeHttpClient::Reply(500); });
  EXPECT_EQ(Send({{"cmd", "pair.check"}, {"code", "abcd2345"}})["error"], "pairing_failed");
  // Looks for the upper-case form because that is the one put into the request path, where a
  // logged address would show it.
  EXPECT_EQ(logs_.Count("ABCD2345"), 0u) << logs_.All();
  // The failed request is still logged, with a placeholder where the code stood, so the failure
  // can be traced without revealing the code.
  EXPECT_EQ(logs_.Count("GET /api/kiosk/pair/<code>: not reached"), 1u) << logs_.All();
}
