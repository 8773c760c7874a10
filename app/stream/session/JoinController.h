#pragma once
// Session join: the three cards the machine asks for (another device wants to join; this one waits
// to be let in; the machine is in use elsewhere), the client's answers, the count of connected
// devices and whether a card is open (AnyCardOpen: the input handler then keeps local input away
// from the machine, asking through the hook the program wires to it).
//
// Threads: main thread only.

#include "app/stream/session/Published.h"
#include "app/stream/session/SessionControls.h"
#include "platform/core/MainExecutor.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace Quorvane::Platform {
class Clock;
}

namespace Quorvane::Stream {

// What the join needs of the session.
class JoinSession {
public:
  virtual ~JoinSession() = default;
  // Sends the join answer `answer` for `requestId` to the machine.
  virtual void JoinAnswer(uint16_t answer, uint16_t requestId) = 0;
  // A card opened: keys held now would stay down on the machine.
  virtual void JoinReleaseInput() = 0;
  // The machine let this device in after a wait.
  virtual void JoinAdmitted() = 0;
  // The user stopped waiting: the answer leaves, then the session ends.
  virtual void JoinStopWaiting(uint16_t requestId) = 0;
};

class JoinController {
public:
  static constexpr uint16_t kLetJoin = 1, kRefuse = 2, kStopWaiting = 3, kTakeOver = 4,
                            kAskToShare = 5;
  using Log = std::function<void(std::string_view)>;
  // `main`: the entry points are main-thread only; `clock` dates the cards' deadlines.
  JoinController(const Platform::MainExecutor& main, Platform::Clock& clock, JoinSession& session,
                 Log log)
      : main_(main), clock_(clock), session_(session), log_(std::move(log)) {}
  JoinController(const JoinController&) = delete;
  JoinController& operator=(const JoinController&) = delete;
  // The gate is process-wide: a card left open would hold back the next session's input.
  ~JoinController();

  // The machine's join commands.
  void OnJoinPrompt(uint16_t seconds, uint16_t requestId);
  void OnMachineInUse(uint16_t seconds, uint16_t requestId);
  void OnJoinWait(uint16_t seconds, uint16_t requestId);
  void OnConnectedDevices(int count);
  // The other device's name as received (cleaned before it is shown).
  void OnPeerName(const std::string& cleanedName);
  // The user's answers.
  void AnswerJoinPrompt(bool letJoin);
  void RequestJoin(bool takeOver);
  void StopWaitingForJoin();
  // Every card closed and one device again (session start and end).
  void Clear();
  bool WaitingOrChoosing() const { return waitShown_ || choiceShown_; }
  bool AnyCardOpen() const { return promptShown_ || waitShown_ || choiceShown_; }

  // The three cards and the count of devices, which the views watch.
  const Published<std::optional<JoinPrompt>>& Prompt() const { return prompt_; }
  const Published<std::optional<JoinWait>>& Wait() const { return wait_; }
  const Published<std::optional<JoinChoice>>& Choice() const { return choice_; }
  const Published<int>& ConnectedDevices() const { return connectedDevices_; }
  // The name the next card shows.
  const std::string& PendingPeerName() const { return pendingPeerName_; }

private:
  void UpdateGate();
  double NowSeconds() const; // monotonic

  const Platform::MainExecutor& main_;
  Platform::Clock& clock_;
  JoinSession& session_;
  Log log_;
  Published<std::optional<JoinPrompt>> prompt_;
  Published<std::optional<JoinWait>> wait_;
  Published<std::optional<JoinChoice>> choice_;
  Published<int> connectedDevices_ = 1;
  std::string pendingPeerName_ = "Another device";
  bool promptShown_ = false, waitShown_ = false, choiceShown_ = false;
};

} // namespace Quorvane::Stream
