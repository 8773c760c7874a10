// The join cards on a scripted link: the machine's commands, the user's answers, the peer's name
// and whether input is held back.
#include "app/stream/testing/ManagerFixture.h"
#include "app/stream/testing/StreamManagerPeer.h"

namespace Quorvane::Stream::Testing {
namespace {

// Sends commands and names through the manager's public entry points and runs the queue each time,
// so a test can check the join state right after each step.
class Join : public ManagerFixture {
protected:
  void Command(uint16_t number, uint16_t p1, uint16_t p2 = 0) {
    manager->OnCommand({number, p1, p2, 0});
    exec.RunPending();
  }
  void PeerName(const std::string& name) {
    manager->OnPeerName(name);
    exec.RunPending();
  }
  // True while at least one card is open, which is when input is held back.
  bool Gate() const { return features->join.AnyCardOpen(); }
  // Returns a count and not a yes or no, because the tests must tell one release of the held keys
  // from two.
  size_t Released() const {
    return std::count(services.calls.begin(), services.calls.end(), "input.release");
  }
};

// For command 23, the first number is the time in seconds and the second the request id; zero
// seconds withdraws the prompt.
TEST_F(Join, PromptWithdrawalsAndRenaming) {
  auto& link = ConnectUp();
  // Read before the command while the test's clock stands still, so the deadline can be compared
  // exactly as t0 + 30.
  const double t0 = manager->NowSeconds();
  Command(23, 30, 7);
  ASSERT_TRUE(features->join.Prompt());
  EXPECT_EQ(*features->join.Prompt(), (JoinPrompt{7, "Another device", t0 + 30}));
  EXPECT_TRUE(WasLogged("[SessionJoin] prompt request=7 seconds=30 device=Another device"));
  EXPECT_TRUE(Gate());
  // A name that arrives late replaces the placeholder on the open card, but keeps its request id
  // and deadline.
  PeerName("Ada's laptop");
  EXPECT_EQ(*features->join.Prompt(), (JoinPrompt{7, "Ada's laptop", t0 + 30}));
  // A withdrawal has to name the open request: id 8 leaves the card for 7 in place.
  Command(23, 0, 8); // another request's withdrawal
  EXPECT_TRUE(features->join.Prompt());
  Command(23, 0, 7);
  EXPECT_FALSE(features->join.Prompt());
  EXPECT_FALSE(Gate());
  // An answer needs an open card and carries its id.
  link.sent.clear();
  // With no card open there is no request id to answer, so nothing may be sent.
  features->join.AnswerJoinPrompt(true);
  EXPECT_TRUE(link.Commands().empty());
  Command(23, 30, 9);
  features->join.AnswerJoinPrompt(false);
  // Command 25 carries the answer and then the request id: 2 means disconnect the others, for
  // request 9.
  EXPECT_EQ(link.Commands(), (std::vector<QuorvaneCommand>{{25, 2, 9, 0}}));
  EXPECT_TRUE(WasLogged("[SessionJoin] answered request=9: disconnect them"));
  EXPECT_FALSE(Gate());
}

// The cards are views: they hear a card open, be renamed and close.
TEST_F(Join, TheCardsArePublished) {
  ConnectUp();
  std::vector<std::string> seen;
  auto watch = features->join.Choice().Observe(exec).Subscribe(
      [&](const std::optional<JoinChoice>& c) { seen.push_back(c ? c->deviceName : "-"); });
  // Delivers the starting value, an empty card, which is the first "-" in the expected list.
  exec.RunPending();
  Command(27, 20, 4);
  PeerName("Desk");
  features->join.RequestJoin(false);
  exec.RunPending();
  // One entry per change: nothing open, the card with its placeholder name, the same card renamed,
  // and closed again.
  EXPECT_EQ(seen, (std::vector<std::string>{"-", "Another device", "Desk", "-"}));
}

TEST_F(Join, PeerNamesAreCleanedForTheCards) {
  struct Row {
    std::string received, shown;
  };
  // Names come from the other side and are shown to the user. The escape character is dropped but
  // its printable rest "[2J" stays, the directional mark U+202E is removed, and the invalid byte
  // 0xFF becomes the replacement character U+FFFD. A name with nothing visible left falls back to
  // the placeholder.
  for (const Row& r :
       {Row{"", "Another device"}, Row{"  ", "Another device"}, Row{"Bob\x1b[2J", "Bob[2J"},
        Row{"\xE2\x80\xAEtxt.exe", "txt.exe"}, Row{"Caf\xC3\xA9", "Caf\xC3\xA9"},
        Row{"a\xFF", "a\xEF\xBF\xBD"}, Row{"\n\t", "Another device"}}) {
    PeerName(r.received);
    EXPECT_EQ(features->join.PendingPeerName(), r.shown) << r.received;
  }
}

TEST_F(Join, TwoCardsHoldTheGateAndHeldKeysAreReleasedOnce) {
  auto& link = ConnectUp();
  services.calls.clear();
  // The name arrives before any card is open, and must be remembered for the cards that follow.
  PeerName("Desk");
  Command(23, 30, 1);
  Command(27, 20, 2);
  EXPECT_EQ(features->join.Choice()->deviceName, "Desk");
  EXPECT_TRUE(WasLogged("[SessionJoin] machine in use on Desk request=2 seconds=20"));
  EXPECT_EQ(Released(), 1u) << "when the gate opens, not for the second card";
  // Answers the prompt alone; the gate depends on either card, so it has to stay shut.
  features->join.AnswerJoinPrompt(true);
  EXPECT_TRUE(Gate()) << "the choice is still open";
  link.sent.clear();
  features->join.RequestJoin(false);
  EXPECT_FALSE(Gate());
  // Answer 5 asks to share, sent for request 2, which belongs to the choice and not to the prompt
  // already answered.
  EXPECT_EQ(link.Commands(), (std::vector<QuorvaneCommand>{{25, 5, 2, 0}}));
  EXPECT_TRUE(WasLogged("[SessionJoin] request=2: ask to share"));
  EXPECT_EQ(Released(), 1u);
}

// Admission is command 24 with zero seconds. The rows cover the three conditions that hold the
// layout back, each by itself, and the one case where none applies.
TEST_F(Join, AdmissionClosesTheGateAndAnnouncesTheLayoutOnlyWhenNoneWasSent) {
  struct Row {
    const char* name;
    std::string sentSig;
    bool pendingInitial, sendScheduled, announced;
  };
  for (const Row& r : {Row{"nothing sent", "", false, false, true},
                       Row{"already sent", "sig", false, false, false},
                       Row{"initial pending", "", true, false, false},
                       Row{"send scheduled", "", false, true, false}}) {
    // A new manager for each row, so no layout state or log line carries over from the previous
    // one.
    MakeManager();
    ConnectUp();
    // Opens the choice and then the wait, under different ids, so the admission of request 5 is
    // seen to close both.
    Command(27, 20, 4);
    Command(24, 20, 5);
    EXPECT_TRUE(Gate());
    EXPECT_TRUE(WasLogged("[SessionJoin] waiting up to 20s for the other device request=5"));
    features->layout.lastSentMonitorSig = r.sentSig;
    features->layout.pendingInitialLayout = r.pendingInitial;
    features->layout.monitorSendPending = r.sendScheduled;
    services.calls.clear();
    // Without this step the time of the last data could already equal the present, and the check
    // below would pass even if admission did not refresh it.
    clock.AdvanceSeconds(15);
    Command(24, 0, 5);
    EXPECT_FALSE(features->join.Wait() || features->join.Choice()) << r.name;
    EXPECT_FALSE(Gate()) << r.name;
    EXPECT_EQ(Testing::StreamManagerPeer::Liveness(*manager).lastDataReceivedDate,
              manager->NowSeconds())
        << r.name;
    EXPECT_EQ(services.Has("layout admitted"), r.announced) << r.name;
    EXPECT_TRUE(WasLogged("[SessionJoin] admitted request=5")) << r.name;
  }
}

TEST_F(Join, StopWaitingAnswersThenDisconnects) {
  auto& link = ConnectUp();
  Command(24, 20, 11);
  link.sent.clear();
  features->join.StopWaitingForJoin();
  // Answer 3 says that the user stopped waiting. Finding it on a link that is also closed shows
  // that it was sent before the teardown.
  EXPECT_EQ(link.Commands(), (std::vector<QuorvaneCommand>{{25, 3, 11, 0}}));
  EXPECT_TRUE(WasLogged("[SessionJoin] stopped waiting request=11"));
  EXPECT_TRUE(link.closed);
  EXPECT_EQ(Kind(), ConnectionState::Kind::disconnected);
  EXPECT_FALSE(Gate());
}

TEST_F(Join, ConnectedDevicesAndTheSessionEndClearEverything) {
  ConnectUp();
  Command(26, 2);
  // Repeating the same count is accepted and logged again.
  Command(26, 2);
  EXPECT_EQ(features->join.ConnectedDevices(), 2);
  EXPECT_EQ(LoggedCount("[SessionJoin] 2 device(s) connected"), 2u);
  Command(23, 30, 1);
  Command(24, 30, 2);
  // Ending the session must drop the open cards with no answer from the user, or input would stay
  // held back; the device count returns to 1.
  manager->Disconnect();
  EXPECT_FALSE(features->join.Prompt() || features->join.Wait() || features->join.Choice());
  EXPECT_FALSE(Gate());
  EXPECT_EQ(features->join.ConnectedDevices(), 1);
  // Without a link an answer clears the card and still logs.
  Command(23, 30, 3);
  features->join.AnswerJoinPrompt(true);
  EXPECT_FALSE(features->join.Prompt());
  EXPECT_TRUE(WasLogged("[SessionJoin] answered request=3: let them join"));
  features->join.AnswerJoinPrompt(true); // nothing open: nothing happens
  EXPECT_FALSE(Gate());
}

TEST_F(Join, AControllerEndingWithACardOpenHoldsNoInputBackInTheNext) {
  // What holds input back belongs to the controller: one let go of with a card open leaves nothing
  // shut for the next one in the process.
  ConnectUp();
  Command(27, 30, 4);
  // The test means nothing unless the gate is shut at this point, so it stops here otherwise.
  ASSERT_TRUE(Gate());
  // Destroys the manager without disconnecting first, so the clean-up cannot rely on Disconnect
  // having been called.
  manager.reset();
  MakeManager();
  EXPECT_FALSE(Gate());
}

} // namespace
} // namespace Quorvane::Stream::Testing
