// The power methods over real HTTPS: the shell's request goes through the HTTP requester and the
// platform client to the lab's portal and machine-management servers (each its own libsoup server
// with the lab certificate on 127.0.0.1), and the page's reply is read from their answers.

#include "app/health/testing/TestNetworkHealth.h"
#include "app/shell/HttpApiRequester.h"
#include "app/shell/testing/MethodTestFixture.h"
#include "lab/accounts/LabPowerRoutes.h"
#include "lab/https/LabHttpsServer.h"
#include "lab/pki/LabPki.h"
#include "platform/core/SerialQueue.h"

#include <atomic>
#include <filesystem>
#include <thread>

using namespace Quorvane;
using namespace Quorvane::Shell;
using namespace std::chrono_literals;
using Lab::HttpsReply;
using Lab::LabHttpsServer;
using Lab::LabPowerRoutes;

namespace {

class PowerLab : public Testing::MethodFixture {
protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qv-power-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    files_ = Lab::MakeLoopbackPki().WriteFiles(dir_);
    for (auto* server : {&portal_, &management_}) {
      *server = std::make_unique<LabHttpsServer>(
          LabHttpsServer::Options{files_.serverPem, files_.serverKeyPem});
      std::string error;
      ASSERT_TRUE((*server)->Start(&error)) << error;
    }
    portalPower_ = std::make_unique<LabPowerRoutes>(*portal_, "m1", 0ms, [this] { ++poweredOn_; });
    managementPower_ =
        std::make_unique<LabPowerRoutes>(*management_, "m1", 0ms, [this] { ++poweredOn_; });
    http_ = std::make_unique<Platform::SoupHttpClient>(
        Platform::SoupHttpClient::Options{files_.caPem.string()});
    requester_ = std::make_unique<HttpApiRequester>(HttpApiRequester::Environment{
        http_.get(), &queue_, &main, portal_->BaseUrl(), management_->BaseUrl(), health_.Get()});
    api.forward = requester_.get();
    accounts.stored = Testing::TestSession();
  }
  void TearDown() override {
    api.forward = nullptr;
    requester_.reset();
    portalPower_.reset();
    managementPower_.reset();
    portal_.reset();
    management_.reset();
    std::filesystem::remove_all(dir_);
  }

  void List(std::vector<Machine> machines_) {
    machines.next = {true, std::move(machines_), false, 0, "", "", ""};
    Call("machines.list");
  }
  // The reply to one power call, once the exchange on the queue has answered on the main thread.
  Json Power(const std::string& id) {
    std::optional<BridgeResult> result;
    shell->Handle("machines.power", Json{id, "start"}, [&](BridgeResult r) { result = r; });
    auto end = std::chrono::steady_clock::now() + 20s;
    while (!result && std::chrono::steady_clock::now() < end) {
      main.RunPending();
      if (!result)
        std::this_thread::sleep_for(2ms);
    }
    if (!result)
      return Json{{"noReply", true}};
    if (auto* json = std::get_if<Json>(&*result))
      return *json;
    return Json{{"bridgeError", true}};
  }

  // Whether the lab has powered the machine on (it does so on its own thread after answering).
  static bool WaitUntilRunning(LabPowerRoutes& power) {
    auto end = std::chrono::steady_clock::now() + 30s;
    while (!power.Running() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(1ms);
    return power.Running();
  }

  Platform::ThreadSerialQueue queue_{"test.power"};
  std::filesystem::path dir_;
  Lab::LoopbackPki::Files files_;
  std::unique_ptr<LabHttpsServer> portal_, management_;
  std::unique_ptr<LabPowerRoutes> portalPower_, managementPower_;
  std::unique_ptr<Platform::SoupHttpClient> http_;
  Health::Testing::TestNetworkHealth health_{main, main.Clock()};
  std::unique_ptr<HttpApiRequester> requester_;
  std::atomic<int> poweredOn_{0};
};

} // namespace

TEST_F(PowerLab, TheUsersOnlyMachineGoesThroughThePortal) {
  List({Testing::TestMachine("m1")});
  EXPECT_EQ(Power("m1"), Json({{"ok", true}, {"message", "Starting your machine."}}));
  auto sent = portal_->Requests(LabPowerRoutes::kPortalPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Header("Authorization"), "Bearer token-user-1");
  EXPECT_EQ(sent[0].Header("X-Quorvane-Trace-Id"), std::string(32, 'a'));
  EXPECT_EQ(Json::parse(sent[0].body), Json({{"action", "start"}}));
  EXPECT_EQ(management_->RequestCount(), 0u);
  EXPECT_EQ(portalPower_->Starts(), 1u);

  // Running now: the portal's refusal is the page's text.
  ASSERT_TRUE(portal_->WaitForRequests(1, 1s));
  ASSERT_TRUE(WaitUntilRunning(*portalPower_));
  EXPECT_EQ(Power("m1"), Json({{"ok", false}, {"error", "The machine is already running."}}));
}

TEST_F(PowerLab, OtherMachinesAndA404GoToMachineManagementByTheirId) {
  // With several machines the portal's "my machine" could be the wrong one.
  List({Testing::TestMachine("m0"), Testing::TestMachine("m1")});
  EXPECT_EQ(Power("m1"), Json({{"ok", true}, {"message", "Starting your machine."}}));
  EXPECT_EQ(portal_->RequestCount(), 0u);
  auto sent = management_->Requests("/api/machines/m1/power");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Header("Authorization"), "Bearer token-user-1");

  // The portal's 404 falls back once to the machine's own route. The first start powers the
  // machine on from the lab's own thread: it is stopped again only once that has happened, or the
  // late power-on would make the next start "already running".
  ASSERT_TRUE(WaitUntilRunning(*managementPower_));
  managementPower_->SetRunning(false);
  List({Testing::TestMachine("m1")});
  portal_->Script(LabPowerRoutes::kPortalPath, {HttpsReply::Json(404, "{}")});
  management_->ClearRequests();
  EXPECT_EQ(Power("m1"), Json({{"ok", true}, {"message", "Starting your machine."}}));
  EXPECT_EQ(portal_->Requests(LabPowerRoutes::kPortalPath).size(), 1u);
  EXPECT_EQ(management_->Requests("/api/machines/m1/power").size(), 1u);

  // An id is one path segment: its "?" and "#" reach no query or other route of the service.
  management_->ClearRequests();
  EXPECT_EQ(Power("m 1?action=stop#x"), Json({{"ok", false}, {"error", "No such machine."}}));
  auto escaped = management_->Requests();
  ASSERT_EQ(escaped.size(), 1u);
  EXPECT_EQ(escaped[0].path, "/api/machines/m 1?action=stop#x/power"); // as the server decoded it
  EXPECT_EQ(escaped[0].query, "");
}
