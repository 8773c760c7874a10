// The product window's Terminal tab on a computer with the kiosk helper installed, through the
// graph BuildProgramGraph makes: the page's calls go through the shell to the lab build of the
// helper daemon (started as systemd starts it, as root), which pairs with the lab portal, sets
// the kiosk account up and checks the organisation's exit password. Root only, as the daemon is;
// under an Xvfb, a private session bus with a keyring and a private PulseAudio.
#include "app/entry/ProgramGraphParts.h"
#include "kioskhelper/testing/KioskLabDaemonFixture.h"
#include "platform/testing/MainLoopWait.h"
#include "platform/testing/PrivateSessionBus.h"
#include "platform/testing/PulseAudioServer.h"
#include "platform/testing/XvfbDisplay.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
// After gtest: Xlib defines macros (None, Bool) that collide with its names.
#include <gtk/gtk.h>

#include <cstdlib>
#include <filesystem>

// libxkbcommon-x11 copies the server's atom names with strndup; strict string checks read past
// their ends (the names are not NUL-terminated), a false report inside the library.
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_suppressions() {
  return "interceptor_via_lib:libxkbcommon-x11.so\n";
}

namespace Quorvane::Entry {
namespace {

using nlohmann::json;
using Platform::Testing::RunUntil;

class Desktop : public ::testing::Environment {
public:
  void SetUp() override {
    std::string why;
    if (!Platform::Testing::XvfbDisplay::Ensure(&why))
      error = why;
    else if (!Platform::Testing::PulseAudioServer::Ensure(&why))
      error = why;
    else if (!bus.Start({.keyring = true}, &why))
      error = why;
  }
  void TearDown() override { bus.Stop(); }
  std::string error;
  Platform::Testing::PrivateSessionBus bus;
};
Desktop* const gDesktop = new Desktop();
[[maybe_unused]] auto* const gEnvironment = ::testing::AddGlobalTestEnvironment(gDesktop);

class ProgramGraphKioskLab : public Kiosk::Testing::KioskLabDaemonFixture {
protected:
  void SetUp() override {
    if (!gDesktop->error.empty())
      GTEST_SKIP() << gDesktop->error;
    KioskLabDaemonFixture::SetUp();
    if (IsSkipped() || HasFatalFailure())
      return;
    ASSERT_TRUE(HelperStarted()) << HelperLog();
    dir_ = (std::filesystem::temp_directory_path() / "quorvane-kiosk-graph-XXXXXX").string();
    ASSERT_NE(::mkdtemp(dir_.data()), nullptr);
    for (const char* name :
         {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
      const auto sub = std::filesystem::path(dir_) / name;
      std::filesystem::create_directories(sub);
      ::setenv(name, sub.c_str(), 1);
    }
    // The lab's config as `quorvane-lab up` writes it, naming the helper beside the services.
    json config = {{"authOrigin", portal_->BaseUrl()},
                   {"caFile", files_.caPem.string()},
                   {"kioskHelper", {{"socket", socket_}, {"unit", unit_.string()}}}};
    std::string error;
    auto lab = ParseLabServices(config.dump(), &error);
    ASSERT_TRUE(lab) << error;
    app_ = gtk_application_new("com.quorvane.stream.kioskgraphtest", G_APPLICATION_NON_UNIQUE);
    ASSERT_TRUE(g_application_register(G_APPLICATION(app_), nullptr, nullptr));
    graph_ = BuildProgramGraph(app_, {"quorvane"}, *lab);
    graph_->Activate();
    ASSERT_TRUE(RunUntil([&] { return graph_->GetParts().shell != nullptr; }, 60));
  }
  void TearDown() override {
    if (graph_)
      graph_->Shutdown();
    graph_.reset();
    RunUntil([] { return false; }, 0.2);
    if (app_)
      g_object_unref(app_);
    std::error_code ec;
    if (!dir_.empty())
      std::filesystem::remove_all(dir_, ec);
    KioskLabDaemonFixture::TearDown();
  }
  // The page's call through the bridge, as the Terminal tab makes it.
  json Page(const std::string& method, json args = json::array()) {
    std::optional<Shell::BridgeResult> answer;
    graph_->GetParts().shell->Handle(
        method, args, [&](Shell::BridgeResult result) { answer = std::move(result); });
    EXPECT_TRUE(RunUntil([&] { return answer.has_value(); }, 120)) << method << HelperLog();
    if (!answer || !std::holds_alternative<Shell::Json>(*answer))
      return nullptr;
    return std::get<Shell::Json>(*answer);
  }

  std::string dir_;
  GtkApplication* app_ = nullptr;
  std::unique_ptr<ProgramGraph> graph_;
};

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
