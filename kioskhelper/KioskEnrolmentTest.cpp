// Enrolment end to end against the lab portal over loopback HTTPS: pairing, provisioning, the
// restart, check-in with branding, and the teardown when the portal revokes the terminal.
#include "kioskhelper/testing/KioskTestSupport.h"
#include "lab/pki/LabPki.h"
#include "lab/portal/LabPortal.h"

#include <openssl/sha.h>

using namespace Quorvane;
using namespace Quorvane::Kiosk;
using namespace Quorvane::Kiosk::Testing;
using nlohmann::json;

namespace {

// Two lower-case digits for each byte, high half first, so 0x0f gives "0f" and the whole digest 64
// characters. The tests use it both as the portal's name for a photo and as the file name expected
// in the cache.
std::string Sha256Hex(const std::string& bytes) {
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), digest);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (uint8_t b : digest) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  return out;
}

// Joins the daemon to a lab portal through a real HTTPS client. SetUp leaves the daemon stopped,
// with the portal's address planted in its state; each test calls Start() itself and then talks to
// it through Send.
class KioskEnrolmentTest : public KioskFixture {
protected:
  void SetUp() override {
    // The base class goes first, because the certificate files are written under dir_.
    KioskFixture::SetUp();
    files_ = Lab::MakeLoopbackPki().WriteFiles(dir_);
    portal_ = std::make_unique<Lab::LabPortal>(
        Lab::LabHttpsServer::Options{files_.serverPem, files_.serverKeyPem});
    std::string error;
    ASSERT_TRUE(portal_->Start(&error)) << error;
    // The client gets the CA file from the same PKI that issued the server's certificate, so the
    // loopback connection can be verified.
    client_ = std::make_unique<Platform::SoupHttpClient>(
        Platform::SoupHttpClient::Options{files_.caPem.string()});
    // http_ just borrows the client; client_ owns it and has to outlive the requests made through
    // it.
    http_ = client_.get();
    // Comes after the portal's Start, whose address it records, and before the test starts the
    // daemon.
    PlantState({{"authBaseUrl", portal_->BaseUrl()}});
  }
  void TearDown() override {
    portal_->Stop();
    KioskFixture::TearDown();
  }

  Lab::LoopbackPki::Files files_;
  std::unique_ptr<Lab::LabPortal> portal_;
  std::unique_ptr<Platform::SoupHttpClient> client_;
};

} // namespace

// One terminal's whole life in order. Each stage builds on the state the one before it left, so
// the steps cannot be moved about.
TEST_F(KioskEnrolmentTest, PairProvisionRestartCheckInAndRevoke) {
  Start();
  auto begin = Send({{"cmd", "pair.begin"}});
  ASSERT_EQ(begin["ok"], true) << begin << logs_.All();
  std::string code = begin["code"];
  EXPECT_EQ(begin["expiresInSeconds"], 900);
  EXPECT_EQ(Send({{"cmd", "pair.check"}, {"code", code}}), (json{{"ok", true}, {"paired", false}}));

  std::string good = "photo bytes", bad = "tampered";
  // The second photo is filed under the digest of "original" while its bytes are "tampered", so
  // its content cannot match its name.
  std::string goodDigest = Sha256Hex(good), badDigest = Sha256Hex("original");
  portal_->SetPhoto(goodDigest, good);
  portal_->SetPhoto(badDigest, bad);
  // The values are picked for later checks: the fractional width must be stored as a whole number,
  // and the mixed-case password must open with lower-case typing.
  json answer = {
      {"name", "Front desk"},
      {"exitPassword", "Let Me In"},
      {"tenantId", "tenant-1"},
      {"branding",
       {{"displayName", "Acme"},
        {"photos", {{{"sha256", goodDigest}, {"width", 1920.7}}, {{"sha256", badDigest}}}}}},
      {"power", {{"screenOffMinutes", 10}, {"sleepMinutes", 0}}},
      {"powerSource", "device"}};
  std::string token = portal_->Claim(code, answer);
  ASSERT_FALSE(token.empty());
  // This single call claims the token, checks in, provisions and schedules the restart, so the
  // full 10 s are still left on the test clock.
  auto check = Send({{"cmd", "pair.check"}, {"code", code}});
  EXPECT_EQ(check, (json{{"ok", true},
                         {"paired", true},
                         {"provisioned", true},
                         {"restarting", true},
                         {"restartInSeconds", 10}}))
      << logs_.All();
  clock_.AdvanceSeconds(3.5);
  // 10 s less 3.5 s leaves 6.5 s, rounded up to 7. The empty code does no harm here, because a
  // terminal that holds a token does not look at it.
  EXPECT_EQ(Send({{"cmd", "pair.check"}, {"code", ""}})["restartInSeconds"], 7);

  // What provisioning left on the root.
  EXPECT_EQ(daemon_->Status(kioskUid_)["kioskSession"], 1);
  EXPECT_EQ(daemon_->Status(4242)["kioskSession"], 0);
  EXPECT_NE(ReadText(dir_ / "etc/systemd/user/quorvane-kiosk.service")
                .find("ExecStart=/usr/lib/quorvane/QuorvaneStream --kiosk-shell"),
            std::string::npos);
  EXPECT_TRUE(std::filesystem::is_symlink(
      dir_ / "etc/systemd/user/graphical-session.target.wants/quorvane-kiosk.service"));
  EXPECT_NE(ReadText(dir_ / "etc/lightdm/lightdm.conf.d/50-quorvane-kiosk.conf")
                .find("autologin-user=QuorvaneKiosk"),
            std::string::npos);
  EXPECT_EQ(ReadText(dir_ / "home/QuorvaneKiosk/.config/gnome-initial-setup-done"), "yes\n");
  // The password text must not reach the disk; the state holds the record made by HashExitPassword
  // instead.
  EXPECT_EQ(ReadText(dir_ / "var/lib/quorvane/kiosk/state.json").find("Let Me In"),
            std::string::npos);
  // The password went to chpasswd's standard input only.
  bool sawChpasswd = false;
  for (const auto& call : runner_.Calls()) {
    if (call.tool == "/usr/sbin/chpasswd") {
      sawChpasswd = true;
      // Arguments can be read in the process list, so the call must have none. The input is the 14
      // characters of "QuorvaneKiosk:", a password of 32 and one closing character, 47 in all.
      EXPECT_TRUE(call.args.empty());
      ASSERT_TRUE(call.input);
      EXPECT_EQ(call.input->rfind("QuorvaneKiosk:", 0), 0u);
      EXPECT_EQ(call.input->size(), std::string("QuorvaneKiosk:").size() + 32 + 1);
    }
  }
  EXPECT_TRUE(sawChpasswd);

  // Branding: the matching photo is cached, the tampered one is not.
  auto branding = json::parse(ReadText(dir_ / "var/lib/quorvane/kiosk/Branding/branding.json"));
  EXPECT_EQ(branding["tenantId"], "tenant-1");
  // 1920.7 is cut to 1920, not rounded up to 1921.
  EXPECT_EQ(branding["photos"][0]["width"], 1920);
  EXPECT_EQ(ReadText(dir_ / "var/lib/quorvane/kiosk/Branding" / goodDigest), good);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "var/lib/quorvane/kiosk/Branding" / badDigest));
  // The log names the refused photo by the first 12 characters of its digest, and does so once.
  EXPECT_EQ(logs_.Count("SECURITY: photo " + badDigest.substr(0, 12)), 1u);

  // restart.now from the kiosk account is refused; from anyone else it reboots once.
  EXPECT_EQ(Send({{"cmd", "restart.now"}}, KioskUser())["error"], "not_permitted");
  EXPECT_EQ(Send({{"cmd", "restart.now"}}), (json{{"ok", true}}));
  // Runs the restart posted by the request. The clock then passes the original 10 s deadline, so
  // the timer from ScheduleRestart fires as well; it must find restartAt_ at zero and add no
  // second reboot.
  RunDue();
  clock_.AdvanceSeconds(10);
  RunDue();
  size_t reboots = 0;
  for (const auto& line : runner_.CallLines())
    reboots += line == "/usr/bin/systemctl reboot";
  EXPECT_EQ(reboots, 1u);

  // The kiosk account unlocks with the portal's password; the next check-in finds it revoked.
  auto unlock = Send({{"cmd", "unlock"}, {"password", "let me in"}}, KioskUser());
  ASSERT_EQ(unlock["ok"], true) << unlock;
  portal_->Revoke(token);
  EXPECT_EQ(Send({{"cmd", "unlock"}, {"password", "let me in"}}, KioskUser())["error"],
            "not_enrolled"); // its check-in found the terminal revoked and tore it down
  // Teardown keeps the portal's address, so the terminal can be paired again, and drops everything
  // else both in memory and on disk.
  EXPECT_EQ(daemon_->State(), (json{{"authBaseUrl", portal_->BaseUrl()}}));
  EXPECT_EQ(StateOnDisk(), (json{{"authBaseUrl", portal_->BaseUrl()}}));
  for (const char* gone : {"etc/systemd/user/quorvane-kiosk.service",
                           "etc/systemd/user/graphical-session.target.wants/quorvane-kiosk.service",
                           "etc/lightdm/lightdm.conf.d/50-quorvane-kiosk.conf",
                           "etc/X11/xorg.conf.d/50-quorvane-kiosk.conf",
                           "etc/X11/xorg.conf.d/51-quorvane-kiosk-power.conf",
                           "var/lib/quorvane/kiosk/Branding", "home/QuorvaneKiosk"})
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir_ / gone))) << gone;
  EXPECT_EQ(ReadText(dir_ / "etc/passwd").find("QuorvaneKiosk"), std::string::npos);
  // The portal saw the four check-in keys each time.
  for (const auto& body : portal_->DeviceFor(token).checkIns)
    EXPECT_EQ(body.size(), 4u);
}

TEST_F(KioskEnrolmentTest, PairingOutcomes) {
  Start();
  // Starting a second pairing replaces the pending code, so the first one is refused even though
  // the portal did issue it.
  std::string first = Send({{"cmd", "pair.begin"}})["code"];
  std::string second = Send({{"cmd", "pair.begin"}})["code"];
  EXPECT_EQ(Send({{"cmd", "pair.check"}, {"code", first}})["error"], "unknown_code");
  portal_->Expire(second);
  EXPECT_EQ(Send({{"cmd", "pair.check"}, {"code", second}})["error"], "expired");
  // The "expired" answer made the daemon forget the code, so the same check now fails before any
  // request.
  EXPECT_EQ(Send({{"cmd", "pair.check"}, {"code", second}})["error"], "unknown_code");
  std::string third = Send({{"cmd", "pair.begin"}})["code"];
  ASSERT_NE(third, second);
  // The portal hangs up without an answer on every connection that check is tried on (one that
  // rode a kept connection is sent again when it closes): that check fails, the next one gets
  // through.
  portal_->Server().Script("/api/kiosk/pair/",
                           std::vector<Lab::HttpsReply>(8, Lab::HttpsReply::Drop()));
  // An unreachable portal leaves the code pending. That is why the same code gets a normal "not
  // paired yet" answer once the scripted drops are cleared.
  EXPECT_EQ(Send({{"cmd", "pair.check"}, {"code", third}})["error"], "unreachable");
  portal_->Server().ClearScripts();
  EXPECT_EQ(Send({{"cmd", "pair.check"}, {"code", third}}),
            (json{{"ok", true}, {"paired", false}}));
  // An account of the kiosk name that is not ours refuses pairing before the portal is asked.
  std::ofstream(dir_ / "etc/passwd", std::ios::app)
      << "QuorvaneKiosk:x:1500:1500:Someone else:/home/x:/bin/sh\n";
  // An unchanged request count shows that the refusal came from the check ahead of the request,
  // not from the portal.
  size_t before = portal_->Server().RequestCount();
  EXPECT_EQ(Send({{"cmd", "pair.begin"}})["error"], "account_exists");
  EXPECT_EQ(portal_->Server().RequestCount(), before);
}

// The kiosk logs in through LightDM. Without it, or with another display manager starting the
// desktop, pairing is refused with a word that says which, before the portal is asked.
TEST_F(KioskEnrolmentTest, PairingNeedsLightDmAsTheDisplayManager) {
  Start();
  const auto lightdm = dir_ / "usr/sbin/lightdm";
  const auto link = dir_ / "etc/systemd/system/display-manager.service";
  // Each arrange step runs on a fresh, working LightDM installation and spoils one thing, so the
  // expected word can come from that change alone.
  const struct {
    const char* name;
    std::function<void()> arrange;
    const char* error;
  } cases[] = {
      {"not installed", [&] { std::filesystem::remove(lightdm); }, "lightdm_missing"},
      {"installed but not executable",
       [&] { std::filesystem::permissions(lightdm, std::filesystem::perms(0644)); },
       "lightdm_missing"},
      {"another display manager",
       [&] {
         // create_symlink fails if the path exists, so the old link has to go first. The new
         // target need not exist for the link to be made.
         std::filesystem::remove(link);
         std::filesystem::create_symlink("/lib/systemd/system/gdm3.service", link);
       },
       "lightdm_not_display_manager"},
      {"no display manager enabled", [&] { std::filesystem::remove(link); },
       "lightdm_not_display_manager"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the case before may have left, such as a program without its execute bit or a
    // link to another display manager, before installing again.
    std::filesystem::remove(lightdm);
    std::filesystem::remove(link);
    InstallLightDm(dir_);
    c.arrange();
    size_t before = portal_->Server().RequestCount();
    EXPECT_EQ(Send({{"cmd", "pair.begin"}})["error"], c.error);
    EXPECT_EQ(portal_->Server().RequestCount(), before);
  }
  std::filesystem::remove(lightdm);
  std::filesystem::remove(link);
  InstallLightDm(dir_);
  // With LightDM back in place the same daemon pairs at once, so the refusals before it left
  // nothing behind that blocks pairing.
  EXPECT_EQ(Send({{"cmd", "pair.begin"}})["ok"], true);
}

// Distributions install LightDM and enable it in more than one way: the check follows them.
TEST_F(KioskEnrolmentTest, PairingFindsLightDmAsDistributionsInstallIt) {
  Start();
  const auto lightdm = dir_ / "usr/sbin/lightdm";
  const auto link = dir_ / "etc/systemd/system/display-manager.service";
  const auto alternative = dir_ / "etc/alternatives/display-manager.service";
  // These are the counterparts of the refusals in the test above: every arrangement differs from
  // the plain installation but still has to be recognised.
  const struct {
    const char* name;
    std::function<void()> arrange;
  } cases[] = {
      {"the program in /usr/bin",
       [&] {
         std::filesystem::remove(lightdm);
         WriteText(dir_ / "usr/bin/lightdm", "#!/bin/sh\n");
         // The execute bit is needed, since a program without it counts as missing.
         std::filesystem::permissions(dir_ / "usr/bin/lightdm", std::filesystem::perms(0755));
       }},
      {"the alias through an alternatives link",
       [&] {
         std::filesystem::remove(link);
         std::filesystem::create_directories(alternative.parent_path());
         std::filesystem::create_symlink("/usr/lib/systemd/system/lightdm.service", alternative);
         // Two links in a row: the alias names the alternatives entry, which names LightDM's unit.
         // The targets are absolute while the links lie under dir_, so the chain has to be
         // followed from that root.
         std::filesystem::create_symlink("/etc/alternatives/display-manager.service", link);
       }},
      {"a relative alias",
       [&] {
         std::filesystem::remove(link);
         // Three steps up from etc/systemd/system lead to the root, and the rest of the path leads
         // down to LightDM's unit.
         std::filesystem::create_symlink("../../../lib/systemd/system/lightdm.service", link);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(lightdm);
    // Without this, the program left by the first case could satisfy the later ones from /usr/bin.
    std::filesystem::remove(dir_ / "usr/bin/lightdm");
    std::filesystem::remove(link);
    std::filesystem::remove(alternative);
    InstallLightDm(dir_);
    c.arrange();
    const auto reply = Send({{"cmd", "pair.begin"}});
    // A reply that succeeds has no "error" key, so value() supplies an empty text. Just the two
    // LightDM words are ruled out; the test does not ask for a successful pairing.
    EXPECT_NE(reply.value("error", ""), "lightdm_missing") << reply.dump();
    EXPECT_NE(reply.value("error", ""), "lightdm_not_display_manager") << reply.dump();
  }
}
