// The product window's Terminal tab on a computer with the kiosk helper installed, through the
// graph BuildProgramGraph makes: the page's calls go through the shell to the lab build of the
// helper daemon (started as systemd starts it, as root), which pairs with the lab portal, sets
// the kiosk account up and checks the organisation's exit password. Root only, as the daemon is;
// under an Xvfb, a private session bus with a keyring and a private PulseAudio.
#include "app/entry/testing/ProgramGraphKioskLabFixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

// libxkbcommon-x11 copies the server's atom names with strndup; strict string checks read past
// their ends (the names are not NUL-terminated), a false report inside the library.
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_suppressions() {
  return "interceptor_via_lib:libxkbcommon-x11.so\n";
}

namespace Quorvane::Entry {
namespace {

using nlohmann::json;
using Testing::ProgramGraphKioskLab;

// Pairing as the Terminal tab does it: refused in a word without LightDM; the code the portal
// handed the helper shows, checks wait for the administrator, the claim enrols and provisions the
// terminal; then maintenance with a wrong and the organisation's exit password. Without the
// helper, the tab's controls answer errors.
TEST_F(ProgramGraphKioskLab, TheTerminalTabPairsWithThePortalAndEntersMaintenance) {
  json view = Page("view.current");
  EXPECT_EQ(view["view"], "standard") << view;
  EXPECT_EQ(view["isKiosk"], false) << view;
  EXPECT_EQ(view["kiosk"]["available"], true) << view << " the tab shows only with the helper";
  EXPECT_EQ(view["kiosk"]["enrolled"], false) << view;

  // LightDM, which the kiosk logs in through, taken away: the tab is told so in a word.
  std::filesystem::rename(root_ / "usr/sbin/lightdm", root_ / "usr/sbin/lightdm.away");
  EXPECT_EQ(Page("view.beginPairing"), (json{{"ok", false}, {"error", "lightdm_missing"}}))
      << HelperLog();
  std::filesystem::rename(root_ / "usr/sbin/lightdm.away", root_ / "usr/sbin/lightdm");

  json begin = Page("view.beginPairing");
  ASSERT_EQ(begin["ok"], true) << begin << HelperLog();
  const std::string code = begin["code"];
  EXPECT_EQ(code, portal_->LastCode()) << "the code shown is the portal's";
  EXPECT_GT(begin["expiresInSeconds"].get<int>(), 0);

  json waiting = Page("view.checkPairing", json::array({code}));
  EXPECT_EQ(waiting["paired"], false) << waiting;
  EXPECT_FALSE(waiting.contains("error")) << waiting;

  portal_->Claim(code, {{"exitPassword", "Kiosk Exit"}});
  json paired = Page("view.checkPairing", json::array({code}));
  EXPECT_EQ(paired["paired"], true) << paired << HelperLog();
  EXPECT_EQ(paired["provisioned"], true) << paired << HelperLog();
  view = Page("view.current");
  EXPECT_EQ(view["kiosk"]["enrolled"], true) << view;
  EXPECT_EQ(view["kiosk"]["provisioned"], true) << view;

  json refused = Page("view.enterMaintenance", json::array({"not the password"}));
  EXPECT_EQ(refused["ok"], false) << refused;
  EXPECT_TRUE(refused.contains("error")) << refused;
  json accepted = Page("view.enterMaintenance", json::array({"Kiosk Exit"}));
  EXPECT_EQ(accepted, (json{{"ok", true}})) << HelperLog();

  // The helper taken away (its unit file gone): nothing to pair with, said so.
  std::filesystem::remove(unit_);
  view = Page("view.current");
  EXPECT_EQ(view["kiosk"]["available"], false) << view;
  EXPECT_EQ(Page("view.beginPairing"), (json{{"ok", false}, {"error", "not_available"}}));
}

} // namespace
} // namespace Quorvane::Entry
