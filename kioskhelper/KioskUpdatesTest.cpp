// OS updates: apt's captured output, the update window, and the commands on a fake runner.
#include "kioskhelper/KioskOsUpdates.h"
#include "kioskhelper/KioskPolicies.h"
#include "kioskhelper/testing/FakeCommandRunner.h"
#include "kioskhelper/testing/KioskTestSupport.h"
#include "platform/http/testing/FakeHttpClient.h"

using namespace Quorvane;
using namespace Quorvane::Kiosk;
using namespace Quorvane::Kiosk::Testing;
using nlohmann::json;

TEST(KioskOsUpdates, CapturedAptOutput) {
  // Covers an upgrade, which shows the old version in square brackets, and a new package, which
  // has none. The title takes the version inside the parentheses, and the Conf line must not add a
  // second libssl3 entry.
  const char* simulation =
      "NOTE: This is only a simulation!\n"
      "      apt-get needs root privileges for real execution.\n"
      "Reading package lists...\n"
      "Inst libssl3 [3.0.11-1~deb12u2] (3.0.13-1~deb12u1 Debian-Security:12/stable-security "
      "[amd64])\n"
      "Inst linux-image-6.1.0-18-amd64 (6.1.76-1 Debian-Security:12/stable-security [amd64])\n"
      "Conf libssl3 (3.0.13-1~deb12u1 Debian-Security:12/stable-security [amd64])\n";
  EXPECT_EQ(KioskOsUpdates::ParseSimulation(simulation),
            (json{{{"id", "libssl3"},
                   {"title", "libssl3 3.0.13-1~deb12u1"},
                   {"sizeBytes", 0},
                   {"restartRequired", false}},
                  {{"id", "linux-image-6.1.0-18-amd64"},
                   {"title", "linux-image-6.1.0-18-amd64 6.1.76-1"},
                   {"sizeBytes", 0},
                   {"restartRequired", true}}}));
  EXPECT_EQ(KioskOsUpdates::ParseSimulation("nothing to do\n"), json::array());
  // The last status line decides: the install's 45.5 replaces the download's 9.0909.
  EXPECT_DOUBLE_EQ(KioskOsUpdates::ParseProgress("dlstatus:1:9.0909:Retrieving file 1 of 11\n"
                                                 "pmstatus:libssl3:45.5:Installing libssl3\n"),
                   45.5);
  // A value above 100 and text without a status line both give -1, which stays distinct from a
  // real 0 percent.
  EXPECT_EQ(KioskOsUpdates::ParseProgress("pmstatus:x:150:bad\n"), -1);
  EXPECT_EQ(KioskOsUpdates::ParseProgress("Unpacking 10%\n"), -1);
  // Lines of any length are read in one pass (a regular expression recursed per character).
  const std::string longText(300 * 1024, 'x');
  EXPECT_EQ(KioskOsUpdates::ParseProgress("pmstatus:" + longText + ":50:y\n"), 50);
  EXPECT_EQ(KioskOsUpdates::ParseSimulation("Inst " + longText + " (1.0 x)\n").at(0)["title"],
            longText + " 1.0");
  EXPECT_EQ(KioskOsUpdates::ErrorText("E: Could not get lock /var/lib/dpkg/lock-frontend"),
            "busy_elsewhere");
  // Only the last line is kept, cut to 200 bytes.
  EXPECT_EQ(KioskOsUpdates::ErrorText("a\n" + std::string(300, 'x')), std::string(200, 'x'));
  EXPECT_EQ(KioskOsUpdates::ErrorText(" \n"), "failed");
  // A long line is cut on a character boundary, so that the text stays valid UTF-8.
  std::string accented = std::string(199, 'x') + "\xc3\xa9\xe2\x82\xac";
  // The two-byte character would end at byte 201, over the limit of 200, so it is dropped whole
  // and 199 bytes remain.
  EXPECT_EQ(KioskOsUpdates::ErrorText(accented), std::string(199, 'x'));
  // Here the same character ends exactly at byte 200 and stays; only the z is cut.
  EXPECT_EQ(KioskOsUpdates::ErrorText(std::string(198, 'x') + "\xc3\xa9z"),
            std::string(198, 'x') + "\xc3\xa9");
}

TEST(KioskOsUpdates, WindowKeys) {
  // Windows are given in local time, so the zone is pinned to UTC to agree with the timegm values
  // below.
  setenv("TZ", "UTC", 1);
  tzset();
  auto at = [](int day, int hour, int minute) { // day 2 = Friday 2 January 2026
    tm t{};
    // tm_year counts from 1900 and tm_mon from 0, so 126 and 0 mean January 2026.
    t.tm_year = 126;
    t.tm_mon = 0;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    return double(timegm(&t));
  };
  // The end is exclusive: 02:00 is inside and 05:00 is already outside. Days count from Sunday as
  // 0, so Friday is 5.
  json early = {{"start", "02:00"}, {"end", "05:00"}, {"days", {0, 1, 2, 3, 4, 5, 6}}};
  // A window past midnight belongs to the day it opened. Saturday 01:00 still has Friday's key,
  // while Friday 01:00 would belong to Thursday, which is not listed.
  json night = {{"start", "22:00"}, {"end", "02:00"}, {"days", {5}}};
  // Equal start and end mean a full 24 hours: Monday 03:00 up to Tuesday 02:59, closed again at
  // Tuesday 03:00.
  json allDay = {{"start", "03:00"}, {"end", "03:00"}, {"days", {1}}};
  struct Case {
    json window;
    double when;
    std::optional<std::string> key;
  } cases[] = {
      {early, at(2, 2, 0), "2026-01-02"},  {early, at(2, 5, 0), std::nullopt},
      {night, at(2, 23, 0), "2026-01-02"}, {night, at(3, 1, 0), "2026-01-02"},
      {night, at(3, 23, 0), std::nullopt}, {night, at(2, 1, 0), std::nullopt},
      {allDay, at(5, 3, 0), "2026-01-05"}, {allDay, at(6, 2, 59), "2026-01-05"},
      {allDay, at(6, 3, 0), std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(UpdateWindowKey(c.window, c.when), c.key) << c.window << " " << c.when;
}

class KioskUpdatesCommandTest : public KioskFixture {};

TEST_F(KioskUpdatesCommandTest, CheckInstallBusyAndRecord) {
  PlantState({{"authBaseUrl", kBase}, {"token", "t"}});
  // The check-in reply supplies the exit password that the unlock command below has to match.
  fakeHttp_.Route(
      "POST", std::string(kBase) + "/api/kiosk/check-in", [](const Platform::HttpRequest&) {
        return Platform::FakeHttpClient::Reply(200, R"({"status":"enrolled","exitPassword":"pw"})");
      });
  // One script plays apt-get's roles by its arguments: -s answers with one pending package, -y
  // with install progress, and other calls succeed without output.
  runner_.On("/usr/bin/apt-get", [](const Command& c) {
    if (std::find(c.args.begin(), c.args.end(), "-s") != c.args.end())
      return FakeCommandRunner::Exit(0, "Inst libssl3 [1] (2 Debian:12 [amd64])\n");
    if (std::find(c.args.begin(), c.args.end(), "-y") != c.args.end()) {
      EXPECT_EQ(c.env, std::vector<std::string>{"DEBIAN_FRONTEND=noninteractive"});
      return FakeCommandRunner::Exit(0, "pmstatus:libssl3:50:Installing\n");
    }
    return FakeCommandRunner::Exit(0);
  });
  Start();
  RunDue();
  auto token = Send({{"cmd", "unlock"}, {"password", "pw"}}, KioskUser())["unlockToken"];
  auto check = Send({{"cmd", "os.updates"}, {"unlockToken", token}, {"check", true}}, KioskUser());
  // The reply is sent before the queue has run the check's result, so the check still counts as
  // running and the install just after it is refused as busy.
  EXPECT_EQ(check["checking"], true);
  EXPECT_EQ(check["policy"], UpdatesDefault());
  EXPECT_EQ(Send({{"cmd", "os.install"}, {"unlockToken", token}}, KioskUser())["error"], "busy");
  // Delivers the result of the check; only then does the status list the package and an install
  // can start.
  queue_.RunPending();
  auto status = Send({{"cmd", "os.updates"}, {"unlockToken", token}}, KioskUser());
  EXPECT_EQ(status["updates"].size(), 1u);
  EXPECT_EQ(Send({{"cmd", "os.install"}, {"unlockToken", token}}, KioskUser()),
            (json{{"ok", true}}));
  // The install's record is written by a task posted to the queue, so the state must not be read
  // before this.
  queue_.RunPending();
  auto record = daemon_->State()["osUpdates"];
  EXPECT_EQ(record["lastResult"], "ok");
  EXPECT_EQ(record["pending"], 0);
  EXPECT_EQ(record["restartRequired"], false);
}
