// The lab's stand-in connect flow over a session controller with scripted links.

#include "app/entry/LabConnectFlow.h"
#include "app/entry/ManagerSession.h"
#include "app/stream/testing/ManagerFixture.h"

namespace Quorvane::Entry {
namespace {

// Builds flows on the fixture's manager and collects the stages and the outcome in members that
// the callbacks write to.
class LabConnectFlowTest : public Stream::Testing::ManagerFixture {
protected:
  std::shared_ptr<LabConnectFlow> Flow() {
    LabClientConfig config{{"wss://rv.test/"}, "m-1", "lab-token"};
    auto flow = std::make_shared<LabConnectFlow>(manager, config, "trace-1");
    flow->SetOnStage(
        [this](const std::string& stage, int64_t, const std::string&) { stages.push_back(stage); });
    return flow;
  }
  std::vector<std::string> stages;
  std::optional<Shell::ConnectOutcome> outcome;
};

TEST_F(LabConnectFlowTest, ConnectsTheConfiguredMachineThroughTheController) {
  auto flow = Flow();
  flow->Run("m-1", [&](Shell::ConnectOutcome o) { outcome = o; });
  // The dial happens inside Run, before the executor has run anything.
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0]->machineUuid, "m-1");
  EXPECT_EQ(links[0]->token, "lab-token");
  // State changes reach the flow when the executor runs; connecting alone must not end the run.
  exec.RunPending();
  EXPECT_FALSE(outcome);
  manager->linkEstablished(*links[0], "relay-udp");
  exec.RunPending();
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->ok);
  EXPECT_EQ(outcome->lastStage, "connected");
  EXPECT_EQ(outcome->dictionary["ok"], true);
  EXPECT_EQ(stages, (std::vector<std::string>{"connecting", "connected"}));
  EXPECT_EQ(manager->metrics().transport, "Broker/relay-udp");
}

TEST_F(LabConnectFlowTest, AFailedLinkAndAnUnknownMachineFail) {
  auto flow = Flow();
  flow->Run("m-1", [&](Shell::ConnectOutcome o) { outcome = o; });
  // Lets the flow see connecting first; a disconnected state before that would be ignored.
  exec.RunPending();
  manager->linkConnectFailed(*links[0], "no_route", "nothing answered");
  exec.RunPending();
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(outcome->ok);
  EXPECT_EQ(outcome->errorCode, "no_route");
  EXPECT_EQ(outcome->lastStage, "failed");

  outcome.reset();
  // No executor run is needed: the id mismatch finishes inside Run, so the temporary flow may go
  // at the end of the statement.
  Flow()->Run("m-2", [&](Shell::ConnectOutcome o) { outcome = o; });
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->errorCode, "machine_not_found");
  EXPECT_EQ(links.size(), 1u); // nothing dialled for a machine the lab does not have
}

// Drives the session adapter rather than the connect flow: manager states come out as shell
// states, and video visibility is passed the other way.
TEST_F(LabConnectFlowTest, TheShellSeesTheControllersStateAndEndCode) {
  Channels::FakeCameraSystem cameras;
  ManagerSession session(exec, manager, cameras, [](bool) {});
  exec.RunPending();
  EXPECT_EQ(session.Connection().Get().kind, Shell::ConnectionKind::disconnected);
  connectUp();
  exec.RunPending();
  EXPECT_EQ(session.Connection().Get().kind, Shell::ConnectionKind::connected);
  session.SetVideoVisible(true);
  EXPECT_TRUE(manager->videoVisible);
  // The end code is handed out once; the second take finds none.
  manager->sessionEndCode = "taken_over";
  EXPECT_EQ(session.TakeSessionEndCode(), "taken_over");
  EXPECT_EQ(session.TakeSessionEndCode(), std::nullopt);
  // The attempt number 3 must survive the conversion along with the kind.
  EXPECT_EQ(ManagerSession::Mirror(Stream::ConnectionState::Reconnecting(3)),
            (Shell::ConnectionState{Shell::ConnectionKind::reconnecting, 3}));
}

} // namespace
} // namespace Quorvane::Entry
