// The appliers on a recording runner and a temporary root: network through nmcli, proxy through
// dconf and environment.d, time zone and network time; and the own-path check of the executable.
#include "kioskhelper/OwnPath.h"
#include "kioskhelper/testing/FakeCommandRunner.h"
#include "kioskhelper/testing/KioskTestSupport.h"
#include "platform/http/testing/FakeHttpClient.h"

using namespace Quorvane;
using namespace Quorvane::Kiosk;
using namespace Quorvane::Kiosk::Testing;
using nlohmann::json;

namespace {

// Each test starts enrolled and unlocked: SetUp answers the check-in with an exit password, trades
// that password for an unlock token, and Gated puts the token into the requests the tests send.
class KioskAppliersTest : public KioskFixture {
protected:
  void SetUp() override {
    KioskFixture::SetUp();
    // The planted state and the check-in route have to be in place before Start and RunDue,
    // because the unlock below succeeds only with the password "pw" from that reply.
    PlantState({{"authBaseUrl", kBase}, {"token", "t"}});
    fakeHttp_.Route("POST", std::string(kBase) + "/api/kiosk/check-in",
                    [](const Platform::HttpRequest&) {
                      return Platform::FakeHttpClient::Reply(
                          200, R"({"status":"enrolled","exitPassword":"pw"})");
                    });
    Start();
    RunDue();
    token_ = Send({{"cmd", "unlock"}, {"password", "pw"}}, KioskUser())["unlockToken"];
    // Commands run during start-up are dropped here, so the tests can count calls exactly and can
    // expect an empty list when a request is refused.
    runner_.ClearCalls();
  }
  json Gated(json request) {
    // The request came by value, so the token goes into a copy and the caller's JSON stays as it
    // was.
    request["unlockToken"] = token_;
    return Send(request, KioskUser());
  }
  std::string token_;
};

} // namespace

TEST_F(KioskAppliersTest, NetworkThroughNmcli) {
  const std::string uuid = "0b6f0b58-5f3c-4a3e-9d21-2f4f7c8e1a11";
  const std::string other = "7d1c6a2e-0000-4000-8000-00000000beef";
  // The fake tells nmcli queries apart by their first two arguments; args[4] is the device name in
  // the first query and the profile's UUID in the interface-name query.
  runner_.On("/usr/bin/nmcli", [&](const Command& c) {
    if (c.args[0] == "-g" && c.args[1] == "GENERAL.CON-UUID") {
      // Three kinds of device are played: eth0 has an active connection, eth1 exists but answers
      // with an empty line because nothing is active on it, and any other name fails with exit
      // code 10.
      if (c.args[4] == "eth0")
        return FakeCommandRunner::Exit(0, uuid + "\n");
      return c.args[4] == "eth1" ? FakeCommandRunner::Exit(0, "\n")
                                 : FakeCommandRunner::Exit(10, "Error: Device 'x' not found.");
    }
    // The list of all profiles, needed for a device without an active connection; the next query
    // then shows that only the second profile is bound to eth1.
    if (c.args[0] == "-g" && c.args[1] == "UUID")
      return FakeCommandRunner::Exit(0, uuid + "\n" + other + "\n");
    if (c.args[0] == "-g" && c.args[1] == "connection.interface-name")
      return FakeCommandRunner::Exit(0, c.args[4] == other ? "eth1\n" : "eth0\n");
    return FakeCommandRunner::Exit(0);
  });
  EXPECT_EQ(Gated({{"cmd", "net.set"},
                   {"adapter", "eth0"},
                   {"mode", "static"},
                   {"ip", "10.1.2.3"},
                   {"prefix", 24},
                   {"gateway", "10.1.2.1"},
                   {"dns", {"1.1.1.1"}}}),
            (json{{"ok", true}}));
  auto lines = runner_.CallLines();
  // One call comes before the change, then modify, then up. The assertion stops the test here if a
  // call is missing, as the lines below index into the list.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "/usr/bin/nmcli connection modify " + uuid +
                          " ipv4.method manual ipv4.addresses 10.1.2.3/24 ipv4.gateway 10.1.2.1 "
                          "ipv4.dns 1.1.1.1 ipv4.ignore-auto-dns yes");
  EXPECT_EQ(lines[2], "/usr/bin/nmcli connection up " + uuid);
  // wlan9 reaches the exit code 10 branch of the fake, which must come back as an unknown adapter
  // and not as a general failure.
  EXPECT_EQ(Gated({{"cmd", "net.set"}, {"adapter", "wlan9"}, {"mode", "dhcp"}})["error"],
            "unknown_adapter");
  // A disconnected device: its bound profile is changed and stays inactive.
  runner_.ClearCalls();
  EXPECT_EQ(Gated({{"cmd", "net.set"}, {"adapter", "eth1"}, {"mode", "dhcp"}}),
            (json{{"ok", true}}));
  lines = runner_.CallLines();
  // The modify is the last call, so no "connection up" follows. The double spaces are empty
  // arguments: switching to DHCP clears the static address, gateway and DNS servers, and lets
  // automatic DNS in again.
  EXPECT_EQ(lines.back(), "/usr/bin/nmcli connection modify " + other +
                              " ipv4.method auto ipv4.addresses  ipv4.gateway  ipv4.dns  "
                              "ipv4.ignore-auto-dns no");
  // "1.1.1" has only three parts, so the DNS list is refused although DHCP itself needs no
  // address.
  EXPECT_EQ(
      Gated(
          {{"cmd", "net.set"}, {"adapter", "eth0"}, {"mode", "dhcp"}, {"dns", {"1.1.1"}}})["error"],
      "invalid");
}

// One proxy setting has to reach three places: the dconf keyfile, the lock file that keeps users
// from overriding it, and the environment file for programs that read variables. No dconf handler
// is set at first, so the runner's default answer has to count as success.
TEST_F(KioskAppliersTest, ProxyAsLockedDconfAndEnvironment) {
  EXPECT_EQ(Gated({{"cmd", "proxy.set"},
                   {"mode", "manual"},
                   {"server", "proxy.corp:3128"},
                   {"bypass", {"*.corp", "10.0.0.0/8"}}}),
            (json{{"ok", true}}));
  auto keyfile = ReadText(dir_ / "etc/dconf/db/local.d/50-quorvane-proxy");
  EXPECT_NE(keyfile.find("mode='manual'"), std::string::npos);
  // The loopback entries come first and are added by the applier; the caller sent only the last
  // two.
  EXPECT_NE(keyfile.find("ignore-hosts=['localhost', '127.0.0.0/8', '::1', '*.corp', "
                         "'10.0.0.0/8']"),
            std::string::npos);
  // "proxy.corp:3128" is split at the colon, with the host quoted as a string and the port written
  // as a bare number.
  EXPECT_NE(keyfile.find("[system/proxy/https]\nhost='proxy.corp'\nport=3128"), std::string::npos);
  EXPECT_NE(
      ReadText(dir_ / "etc/dconf/db/local.d/locks/50-quorvane-proxy").find("/system/proxy/mode"),
      std::string::npos);
  EXPECT_NE(ReadText(dir_ / "etc/environment.d/50-quorvane-proxy.conf")
                .find("https_proxy=http://proxy.corp:3128/"),
            std::string::npos);
  // dconf reads a compiled database, so the update has to run after the keyfile and locks are
  // written or the new values would not take effect.
  EXPECT_EQ(runner_.CallLines().back(), "/usr/bin/dconf update");
  // A PAC address with a quote stays one GVariant string; mode none drops the variables.
  EXPECT_EQ(Gated({{"cmd", "proxy.set"}, {"mode", "auto"}, {"pacUrl", "https://h/p.pac?a='b'"}}),
            (json{{"ok", true}}));
  EXPECT_NE(ReadText(dir_ / "etc/dconf/db/local.d/50-quorvane-proxy")
                .find(R"(autoconfig-url='https://h/p.pac?a=\'b\'')"),
            std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "etc/environment.d/50-quorvane-proxy.conf"));
  // From here on dconf exits with 1; the request must report this even though turning the proxy
  // off needs no server or address.
  runner_.On("/usr/bin/dconf", [](const Command&) { return FakeCommandRunner::Exit(1, "no"); });
  EXPECT_EQ(Gated({{"cmd", "proxy.set"}, {"mode", "none"}})["error"], "failed");
}

TEST_F(KioskAppliersTest, ProxyKeepsLocalBypassAndMakesTheProfileReadTheLockedDatabase) {
  const auto profile = dir_ / "etc/dconf/profile/user";
  // The file before and after the request. A missing profile is created whole, a last line without
  // a newline gets one before the new line is added, and a line that already names the local
  // database counts despite its surrounding spaces, leaving the file byte for byte the same.
  struct Case {
    std::optional<std::string> before; // nothing: no profile yet
    std::string after;
  } cases[] = {
      {std::nullopt, "user-db:user\nsystem-db:local\n"},
      {"user-db:user\nsystem-db:site", "user-db:user\nsystem-db:site\nsystem-db:local\n"},
      {"user-db:user\n", "user-db:user\nsystem-db:local\n"},
      {"user-db:user\n  system-db:local \n", "user-db:user\n  system-db:local \n"},
  };
  for (const Case& c : cases) {
    // The previous round left a profile behind, and the first case needs none to exist.
    std::filesystem::remove(profile);
    if (c.before) {
      std::filesystem::create_directories(profile.parent_path());
      WriteText(profile, *c.before);
    }
    // The bypass list comes as one string here, not as an array as in the test above; it is split
    // at semicolons and the parts are trimmed.
    EXPECT_EQ(Gated({{"cmd", "proxy.set"},
                     {"mode", "manual"},
                     {"server", "proxy.corp:3128"},
                     {"bypass", "*.corp; <local>"}}),
              (json{{"ok", true}}));
    EXPECT_EQ(ReadText(profile), c.after) << c.before.value_or("(none)");
  }
  EXPECT_NE(ReadText(dir_ / "etc/dconf/db/local.d/50-quorvane-proxy")
                .find("ignore-hosts=['localhost', '127.0.0.0/8', '::1', '*.corp', '<local>']"),
            std::string::npos);
  // A profile that is there but cannot be read and amended (here a directory) is no success.
  std::filesystem::remove(profile);
  std::filesystem::create_directories(profile);
  EXPECT_EQ(Gated({{"cmd", "proxy.set"}, {"mode", "none"}})["error"], "failed");
}

// A zone must be listed in the zone data, and success is judged by where etc/localtime points
// afterwards, not by the exit code of timedatectl.
TEST_F(KioskAppliersTest, TimeZoneMustReallyChange) {
  // A Z line defines a zone by its name; an L line gives a target and then an alias, so
  // Europe/Busingen is known here only as an alias.
  WriteText(dir_ / "usr/share/zoneinfo/tzdata.zi", "Z Europe/Berlin 0:53:28 -\nL Europe/Zurich "
                                                   "Europe/Busingen\n");
  std::filesystem::create_symlink("/usr/share/zoneinfo/Etc/UTC", dir_ / "etc/localtime");
  // Names are compared with their case, so "europe/berlin" is not the listed Europe/Berlin.
  EXPECT_EQ(Gated({{"cmd", "time.zone"}, {"zone", "europe/berlin"}})["error"], "invalid");
  EXPECT_EQ(Gated({{"cmd", "time.zone"}, {"zone", std::string(65, 'A')}})["error"], "invalid");
  // Both names were refused before any command was started.
  EXPECT_TRUE(runner_.Calls().empty());
  // timedatectl exits 0 without changing the link: not applied.
  EXPECT_EQ(Gated({{"cmd", "time.zone"}, {"zone", "Europe/Berlin"}})["error"], "failed");
  EXPECT_EQ(logs_.Count("time zone Europe/Berlin not applied (exit 0)"), 1u);
  // Now the fake does what the real tool would do and points the link at the requested zone. The
  // target has no temporary root in front, so the link text matters and not whether it resolves
  // inside the root.
  runner_.On("/usr/bin/timedatectl", [&](const Command& c) {
    std::filesystem::remove(dir_ / "etc/localtime");
    std::filesystem::create_symlink("/usr/share/zoneinfo/" + c.args[1], dir_ / "etc/localtime");
    return FakeCommandRunner::Exit(0);
  });
  EXPECT_EQ(Gated({{"cmd", "time.zone"}, {"zone", "Europe/Busingen"}}), (json{{"ok", true}}));
}

TEST_F(KioskAppliersTest, TimeSyncFallbackCountsOnlyOnceTimesyncdSynced) {
  int polls = 0;
  bool syncs = false;
  // With ntpdig failing, the request has to fall back to waiting for the system's own time
  // service.
  runner_.On("/usr/bin/ntpdig", [](const Command&) { return FakeCommandRunner::Exit(1, "no"); });
  runner_.On("/usr/bin/timedatectl", [&](const Command& c) {
    if (c.args[0] == "show-timesync")
      return FakeCommandRunner::Exit(0, "bad_server.example other\n");
    // Each "show" is one poll. When syncs is set, polls 1 to 3 still answer "no" and the fourth
    // answers "yes", so success needs real waiting.
    if (c.args[0] == "show") {
      ++polls;
      return FakeCommandRunner::Exit(0, syncs && polls > 3 ? "yes\n" : "no\n");
    }
    return FakeCommandRunner::Exit(0);
  });
  auto failed = Gated({{"cmd", "time.sync"}});
  // The reply names the default server; neither name listed by show-timesync is used.
  EXPECT_EQ(failed,
            (json{{"ok", false}, {"error", "sync_failed"}, {"server", "0.debian.pool.ntp.org"}}));
  // The wait is bounded: it gives up after 10 to 12 polls instead of hanging on a clock that never
  // synchronises.
  EXPECT_GE(polls, 10);
  EXPECT_LE(polls, 12);
  // A failed attempt must not be recorded as the last synchronisation.
  EXPECT_EQ(Gated({{"cmd", "time.get"}}), (json{{"ok", true}, {"lastSync", nullptr}}));
  polls = 0;
  syncs = true;
  auto ok = Gated({{"cmd", "time.sync"}});
  EXPECT_EQ(ok["ok"], true);
  // The fallback only learns that the clock is synchronised, not by how much it was off, so the
  // offset is reported as 0.
  EXPECT_EQ(ok["offsetMs"], 0);
  EXPECT_EQ(Gated({{"cmd", "time.get"}})["lastSync"]["at"], ok["at"]);
  runner_.On("/usr/bin/ntpdig", [](const Command& c) {
    EXPECT_EQ(c.args, (std::vector<std::string>{"-j", "-S", "0.debian.pool.ntp.org"}));
    return FakeCommandRunner::Exit(0, R"({"offset":-0.0123,"host":"x"})");
  });
  // ntpdig gives seconds: -0.0123 s is -12.3 ms, reported as the whole number -12.
  EXPECT_EQ(Gated({{"cmd", "time.sync"}})["offsetMs"], -12);
}

TEST(KioskOwnPath, EveryDirectoryDownToTheExecutable) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to give the directories their owners";
  std::string tmpl = "/run/qv-kiosk-path-XXXXXX"; // /tmp itself is world-writable
  std::filesystem::path base = mkdtemp(tmpl.data());
  // mkdtemp creates the directory with mode 0700; it is opened to the usual 0755 so that only the
  // changes to bin decide the result.
  chmod(base.c_str(), 0755);
  auto bin = base / "bin";
  std::filesystem::create_directories(bin);
  WriteText(bin / "helper", "");
  // The cases run in order on the same directory and build on each other: the group 80 case still
  // has mode 0775 from the one before, and later cases undo what they do not want. An empty reason
  // means the path is accepted.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::optional<std::string> reason;
  } cases[] = {
      {"safe", [] {}, std::nullopt},
      {"group 0 may write", [&] { chmod(bin.c_str(), 0775); }, std::nullopt},
      {"group 80 may not", [&] { (void)chown(bin.c_str(), 0, 80); },
       bin.string() + " is writable by group 80"},
      {"world-writable",
       [&] {
         (void)chown(bin.c_str(), 0, 0);
         // Mode 0757 lets others write but not the group, so the reason can only be the
         // world-writable one.
         chmod(bin.c_str(), 0757);
       },
       bin.string() + " is world-writable"},
      {"foreign owner",
       [&] {
         chmod(bin.c_str(), 0755);
         (void)chown(bin.c_str(), 1234, 0);
       },
       bin.string() + " is owned by uid 1234, not root"},
  };
  for (const auto& c : cases) {
    c.arrange();
    EXPECT_EQ(UnsafePathReason((bin / "helper").string(), 0), c.reason) << c.name;
  }
  (void)chown(bin.c_str(), 0, 0);
  // The target is back to root and 0755, so the link itself must be the reason for the refusal.
  std::filesystem::create_directory_symlink(bin, base / "link");
  EXPECT_EQ(UnsafePathReason((base / "link/helper").string(), 0),
            (base / "link").string() + " is a symbolic link");
  // Double slashes and "." vanish and "c/.." cancels out; a relative path, as on the next line,
  // gives no result.
  EXPECT_EQ(NormalisePath("/a//b/./c/../d"), "/a/b/d");
  EXPECT_FALSE(NormalisePath("bin/helper"));
  std::filesystem::remove_all(base);
}

// The trusted caller program is the application as built and installed, beside the helper.
TEST(KioskOwnPath, TheApplicationBesideTheHelperIsTheInstalledProgram) {
  std::string tmpl = "/tmp/qv-kiosk-app-XXXXXX";
  std::filesystem::path dir = mkdtemp(tmpl.data());
  // The test's own uid stands in for root as the expected owner, so this runs without privileges.
  // The helper file is never created; only its directory counts.
  const unsigned owner = geteuid();
  const std::string helper = (dir / "QuorvaneKioskHelper").string();
  const std::filesystem::path app = dir / "quorvane";
  EXPECT_EQ(AppBesideHelper(helper, owner), "") << "no program there";
  WriteText(dir / "QuorvaneStream", "");
  EXPECT_EQ(AppBesideHelper(helper, owner), "") << "a program of another name is not trusted";
  WriteText(app, "");
  chmod(app.c_str(), 0755);
  EXPECT_EQ(AppBesideHelper(helper, owner), app.string());
  EXPECT_EQ(AppBesideHelper(helper, owner + 1), "") << "another owner";
  chmod(app.c_str(), 0775);
  EXPECT_EQ(AppBesideHelper(helper, owner), "") << "writable by its group";
  std::filesystem::remove(app);
  // The link has the right name and leads to an existing file of the right owner, but a link in
  // the program's place is refused.
  std::filesystem::create_symlink(dir / "QuorvaneStream", app);
  EXPECT_EQ(AppBesideHelper(helper, owner), "") << "a link";
  std::filesystem::remove_all(dir);
}
