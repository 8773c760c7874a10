// End to end as root: the terminal operations of a process running as the kiosk account, through
// the helper client, against the lab build of the daemon (enrolled with the lab portal).
#include "app/kiosk/TerminalSettings.h"
#include "app/kiosk/TerminalSettingsTestEnvironment.h"
#include "kioskhelper/testing/KioskLabDaemonFixture.h"
#include "platform/core/Clock.h"
#include "platform/core/testing/FakeClock.h"

#include <grp.h>

using namespace Quorvane;
using namespace Quorvane::Kiosk::Testing;
using namespace std::chrono_literals;
using nlohmann::json;
namespace Ipc = Quorvane::Platform::Ipc;

namespace {

// Answers on the calling thread: the child has no main loop and waits anyway.
struct BlockingChannel : Quorvane::Kiosk::HelperChannel {
  explicit BlockingChannel(const Quorvane::Kiosk::KioskHelperClient& client) : client(client) {}
  void Send(json request, double timeout, Done done) override {
    done(client.SendSync(request, timeout));
  }
  const Quorvane::Kiosk::KioskHelperClient& client;
};

// Runs this program's KioskAppChild.Terminal as `uid` and gives what it printed after "REPLY ".
json TerminalAsUser(uint32_t uid, const std::string& socket, const std::string& unit) {
  return RunChild("QV_KIOSK_APP_CHILD", std::to_string(uid) + "\n" + socket + "\n" + unit,
                  "KioskAppChild.Terminal");
}

class KioskLabHelperTest : public KioskLabDaemonFixture {};

} // namespace

TEST_F(KioskLabHelperTest, UnlockSetPowerAndSyncTimeThroughTheDaemon) {
  ASSERT_TRUE(HelperStarted());
  auto begin = Call({{"cmd", "pair.begin"}});
  ASSERT_EQ(begin["ok"], true) << begin << HelperLog();
  std::string code = begin["code"];
  portal_->Claim(code, {{"exitPassword", "Kiosk Exit"}});
  auto check = Call({{"cmd", "pair.check"}, {"code", code}});
  ASSERT_EQ(check["provisioned"], true) << check << HelperLog();
  uint32_t kiosk = KioskUid();
  ASSERT_NE(kiosk, 0u);

  auto replies = TerminalAsUser(kiosk, socket_, unit_.string());
  ASSERT_TRUE(replies.is_array()) << replies << HelperLog();
  ASSERT_EQ(replies.size(), 5u) << replies;
  EXPECT_EQ(replies[0], (json{{"ok", true}, {"expiresInSeconds", 600}}));
  EXPECT_EQ(replies[1]["ok"], true) << replies[1];
  EXPECT_EQ(replies[1]["sleepMinutes"], 20) << replies[1];
  EXPECT_FALSE(replies[1].contains("unlockToken"));
  EXPECT_EQ(replies[2]["ok"], true) << replies[2] << HelperLog();
  EXPECT_EQ(replies[3], (json{{"ok", true}}));
  EXPECT_EQ(replies[4], (json{{"ok", false}, {"error", "not_unlocked"}}));
}

// Not a test of its own: the body of the kiosk-account child above. It unlocks, sets the power
// settings, syncs the clock, locks, and tries once more.
TEST(KioskAppChild, Terminal) {
  const char* spec = getenv("QV_KIOSK_APP_CHILD");
  if (!spec)
    GTEST_SKIP() << "runs only as a child of KioskLabHelperTest";
  std::string text = spec;
  auto first = text.find('\n'), second = text.find('\n', first + 1);
  uid_t uid = uid_t(std::stoul(text.substr(0, first)));
  ASSERT_EQ(setgroups(0, nullptr), 0);
  ASSERT_EQ(setresgid(uid, uid, uid), 0);
  ASSERT_EQ(setresuid(uid, uid, uid), 0);
  Quorvane::Kiosk::KioskHelperClient client(
      {text.substr(first + 1, second - first - 1), {text.substr(second + 1)}, 0, nullptr});
  BlockingChannel channel(client);
  Quorvane::Platform::FakeClock clock;
  auto settings = std::make_shared<Quorvane::Kiosk::TerminalSettings>(
      Quorvane::Kiosk::TerminalSettingsTestEnvironment(clock, channel));
  json replies = json::array();
  auto call = [&](const std::string& op, json args) {
    settings->Handle(op, args, [&](std::optional<json> reply) {
      replies.push_back(reply ? *reply : json("unknown"));
    });
  };
  call("unlock", json::array({"kiosk exit"}));
  call("setPower", json::array({{{"screenOffMinutes", 10}, {"sleepMinutes", 20}}}));
  call("syncTime", json::array());
  call("lock", json::array());
  call("syncTime", json::array());
  std::printf("REPLY %s\n", replies.dump().c_str());
  std::fflush(stdout);
}
