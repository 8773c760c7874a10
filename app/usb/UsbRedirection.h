#pragma once
// The app's one controller of USB sharing: negotiation with the machine, the user's switch, the
// selection, serving it through the root daemon or a user-level helper, device listing and
// hot-plug prompts. Everything the menus and the banner show is one published UsbState.
//
// Routes: the daemon when its units are installed and enabled and it has not failed to answer
// since the app was last activated; otherwise the helper QuorvaneUSBServer beside the app. The
// app never escalates: an administrator enables the daemon (UsbState::approvalCommand).
//
// Threads: main thread only (the executor's). Blocking work (daemon requests, listings) runs on
// the environment's serial queues; its results come back through BackgroundWork or a post that
// checks the controller is still alive, and are applied only when no newer serve or stop has
// happened since (helperGeneration_).

#include "app/usb/UsbBridge.h"
#include "app/usb/UsbDaemonClient.h"
#include "app/usb/UsbDevice.h"
#include "app/usb/UsbHelperRunner.h"
#include "app/usb/UsbInbound.h"
#include "app/usb/UsbLineBudget.h"
#include "app/usb/UsbLog.h"
#include "app/usb/UsbStreamLink.h"
#include "platform/core/BackgroundWork.h"
#include "platform/core/MainExecutor.h"
#include "platform/core/Observable.h"
#include "platform/core/SerialQueue.h"
#include "platform/services/ServiceRegistry.h"
#include "platform/settings/Settings.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace Quorvane::Usb {

inline constexpr const char* kUsbRedirectionKey = "quorvane.usbRedirection";
inline constexpr uint16_t kUsbCapabilityBit = 0x0002;
inline constexpr const char* kDaemonSocketUnit = "quorvane-usbd.socket";
inline constexpr const char* kDaemonServiceUnit = "quorvane-usbd.service";
inline constexpr const char* kDaemonEnableCommand = "systemctl enable --now quorvane-usbd.socket";

enum class UsbSessionState { none, notAdvertised, hostDeclined, orgBlocked, ready };
enum class UsbDaemonStatus { unavailable, notRegistered, requiresApproval, enabled };
const char* ToString(UsbSessionState state);
const char* ToString(UsbDaemonStatus status);

struct UsbHelperState {
  enum class Kind { idle, running, failed, heldBySystem, refused, busy, serviceStopped };
  Kind kind = Kind::idle;
  int32_t code = 0; // failed: exit status, signal, daemon code, or -1 for a local failure
  bool operator==(const UsbHelperState&) const = default;
  static UsbHelperState Failed(int32_t code) { return {Kind::failed, code}; }
};
const char* ToString(UsbHelperState::Kind kind);

// The daemon's registration from its unit files: the helper executable missing → unavailable,
// units not installed → notRegistered, socket unit not enabled → requiresApproval, else enabled.
UsbDaemonStatus ReadDaemonStatus(const Platform::ServiceRegistry& registry, bool helperPresent);

// Everything the USB menu, the banner and the alert read.
struct UsbState {
  bool enabled = true;
  std::vector<UsbDevice> devices;
  bool listing = false;
  bool listFailed = false;
  std::set<std::string> selected;
  UsbSessionState sessionState = UsbSessionState::none;
  UsbHelperState helperState;
  std::optional<UsbPlugPrompt> plugPrompt;
  UsbDaemonStatus daemonStatus = UsbDaemonStatus::unavailable;
  // The menu offers daemon access: not registered, a ready session, a device we cannot capture.
  bool shouldOfferDaemonAccess = false;
  // Shown when the daemon waits for an administrator; empty otherwise.
  std::string approvalCommand;
  // Told to the person over the stream for a while (title, detail): a device that went away, a
  // share the session lost, what allowing USB access takes.
  std::optional<std::pair<std::string, std::string>> notice;
  bool operator==(const UsbState&) const = default;
};

// Where the hot-plug events come from (udev in the app); Arm() is idempotent.
class UsbHotplugSource {
public:
  virtual ~UsbHotplugSource() = default;
  virtual void Arm() = 0;
};

struct UsbRedirectionEnvironment {
  // Optional: helperExecutable (empty: sharing is off), sendHold, and the members named so.
  Platform::MainExecutor& main;
  Platform::Settings& settings;
  Platform::SerialQueue& listQueue;  // listings
  Platform::SerialQueue& serveQueue; // daemon serve requests
  Platform::Required<UsbLogFn> log;
  Platform::Clock& clock;
  // The helper executable (QuorvaneUSBServer beside the app); empty: USB sharing is off.
  std::string helperExecutable{};
  Platform::Required<UsbHelperRunner*> runner;
  Platform::RequiredFn<UsbDaemonStatus()> daemonStatus;
  // None: the daemon client at the daemon's installed socket.
  std::function<std::unique_ptr<UsbDaemon>(std::function<void()> onServeLost)> optionalMakeDaemon{};
  UsbBridge::Options bridge;
  UsbSendHold sendHold{}; // a USB message waiting for room in the session's send queue
  // Asks the user; the answer may come later, on the main thread.
  Platform::RequiredFn<void(const std::string& message, std::function<void(bool)> answer)>
      confirmTakeover;
  Platform::RequiredFn<std::unique_ptr<UsbHotplugSource>(std::function<void(UsbPlugEvent, bool)>)>
      makeHotplug;
  // A seam so that its failure can be tested; none: socketpair(2).
  std::function<int(int fds[2])> optionalSocketPair{};
};

class UsbRedirection {
public:
  // How long a notice stays over the stream.
  static constexpr std::chrono::milliseconds kNoticeTime{8000};
  explicit UsbRedirection(UsbRedirectionEnvironment env);
  ~UsbRedirection();
  UsbRedirection(const UsbRedirection&) = delete;
  UsbRedirection& operator=(const UsbRedirection&) = delete;

  // The helper is present and the user's switch is on: advertise the capability.
  static bool IsEnabledByUser(const std::string& helperExecutable,
                              const Platform::Settings& settings);

  Platform::Observable<UsbState>& State() { return state_; }
  const UsbState& Current() const { return state_.Get(); }

  // Where the session's link hands the machine's USB messages (any thread); it reaches the
  // bridge of the negotiated session, and nothing while there is none.
  std::shared_ptr<UsbInbound> Inbound() const { return inbound_; }

  // From the stream session controller.
  void Negotiate(std::shared_ptr<UsbStreamLink> link, uint16_t hostCaps2);
  void EndSession(bool forgetChoices);
  void MarkOrgBlocked();
  void ReattachAfterPathRestore();
  // The session moved to another connection (a failover or a renewal) since the devices were
  // served: they are served again, so that the machine drops what was in flight with them
  // (public for the tests; the link's threads post it when a packet shows the move).
  void ConnectionReplaced();

  // From the USB menu and the banner.
  void SetEnabled(bool enabled);
  void SetDevice(const std::string& id, bool selected);
  void RefreshDevices(std::function<void()> then = nullptr);
  void AnswerPlugPrompt(bool connect);
  void OpenDaemonApproval();
  void RegisterDaemonOnFirstUse();

  // From the application: activation re-reads the daemon status; termination stops serving.
  void AppActivated();
  void AppTerminating();

  // Reports applied on the main thread (public for the tests that drive them).
  void HelperExited(uint64_t generation, HelperExit exit);
  void DaemonServeFinished(uint64_t generation, std::optional<UsbServeResult> result);
  void DaemonServeLost();
  void ApplyDaemonStatus(UsbDaemonStatus status);
  void HandlePlugEvent(const UsbPlugEvent& event, bool added);

  uint64_t HelperGeneration() const { return helperGeneration_; }
  UsbBridge* Bridge() { return bridge_.get(); }

private:
  // What the link's threads check against each USB packet: the connection the current serve was
  // made for, and whether a move has been posted to the main thread and not yet handled.
  struct ServedConnection {
    std::atomic<uint64_t> servedOn{0};
    std::atomic<bool> posted{false};
  };
  // Any thread: posts ConnectionReplaced once when the link has moved on from the serve's
  // connection.
  static void WatchConnection(const std::shared_ptr<ServedConnection>& served,
                              const UsbStreamLink& link, Platform::MainExecutor& main,
                              std::weak_ptr<int> alive, UsbRedirection* self);
  void NoteServedConnection();
  void ServeAgainAfterMove();
  void HookUp(const std::shared_ptr<UsbStreamLink>& link);
  void Update(const std::function<void(UsbState&)>& change);
  void ApplySelection(const std::string& id, bool selected);
  void ServeSelected();
  // Serves the selection now, after serveSelected has stopped what served before.
  void StartServing();
  void LaunchHelper();
  void PreviousServerGone();
  void ServeAnywayAtTheLimit();
  void ServeThroughDaemon();
  void TellDaemonToStop(bool atOnce);
  void AwaitDaemonConnectionEnd();
  void DaemonConnectionEnded(uint64_t retirement);
  void StopServing(bool daemonAtOnce = false);
  void RetireServer();
  void SetHelperState(UsbHelperState state);
  void SetSelected(std::set<std::string> selected);
  bool DaemonRoute() const;
  UsbDaemon& Daemon();
  void FinishListing(std::optional<std::vector<UsbDevice>> devices, bool usedFallback);
  void ConsiderPrompt(const UsbPlugEvent& event);
  void ShowPrompt(UsbPlugPrompt prompt);
  void DismissPrompt();
  void ConfirmTakeover(const std::string& id);
  void Log(const std::string& line, std::optional<CSLevel> level = std::nullopt) const;
  // Tells the person over the stream for kNoticeTime.
  void Tell(std::string title, std::string detail);
  // The server ended by itself while devices were selected: a device went away.
  void ServerEndedOnItsOwn();

  UsbRedirectionEnvironment env_;
  Platform::Observable<UsbState> state_;
  Platform::BackgroundWork listWork_;
  Platform::WorkHandle listHandle_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0); // posts from other threads check it

  bool daemonFailed_ = false;
  // A serve after the session moved whose outcome the person has not heard yet, and the
  // connection the last such serve was made for.
  bool servingAfterMove_ = false;
  std::optional<uint64_t> servedAgainOn_;
  bool daemonServing_ = false;
  std::set<std::string> declined_;
  std::set<std::string> confirmedTakeover_;
  Platform::TimerHandle promptTimer_;
  std::unique_ptr<UsbHotplugSource> hotplug_;
  std::shared_ptr<UsbStreamLink> link_;
  std::shared_ptr<ServedConnection> served_; // one per negotiated session
  std::shared_ptr<UsbBridge> bridge_;        // the inbound route holds it weakly
  // Shared with the links, which may outlive this controller.
  const std::shared_ptr<UsbInbound> inbound_ = std::make_shared<UsbInbound>();
  std::optional<pid_t> helper_;
  uint64_t helperGeneration_ = 0;
  // A server told to stop whose end has not been seen yet (a helper's exit, the end of the
  // daemon's connection), and a serve waiting for it.
  static constexpr std::chrono::milliseconds kHelperExitWait{5000};
  std::optional<pid_t> exiting_;
  uint64_t exitingGeneration_ = 0;
  std::optional<uint64_t> retiring_; // the daemon's stopped serve, numbered by retirements_
  uint64_t retirements_ = 0;
  bool serveAfterExit_ = false;
  Platform::TimerHandle exitTimer_;
  Platform::TimerHandle noticeTimer_;
  std::vector<Platform::TimerHandle> retireTimers_; // servers told to stop, not yet gone
  std::vector<std::function<void()>> pendingListCallbacks_;
  bool relistRequested_ = false;
  // Last, so it goes first: its thread may post back until it is joined. Shared with a serve
  // in flight on the serve queue.
  std::shared_ptr<UsbDaemon> daemon_;
};

} // namespace Quorvane::Usb
