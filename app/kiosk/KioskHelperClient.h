#pragma once
// The app's client of the kiosk helper daemon: one request per connection on the daemon's unix
// socket, framed by platform/ipc, with the server's uid checked through SO_PEERCRED before the
// request leaves. Every failure is the absence of a reply; the helper's own refusals
// ({"ok": false, "error": word}) are normal replies.
//
// Threads: SendSync blocks its caller for up to the time-out and may run on any thread but the
// main one; AsyncHelperChannel runs it on a thread of its own per request and hands the reply to
// the main executor.

#include "app/logging/CSLevel.h"
#include "platform/core/MainExecutor.h"
#include "platform/core/Mutex.h"

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Quorvane::Kiosk {

using Json = nlohmann::json;
using LogFn = std::function<void(std::string_view, std::optional<CSLevel>)>;

// The branding cache the helper keeps for the kiosk session (branding.json and its photos).
inline constexpr char kHelperBrandingFolder[] = "/var/lib/quorvane/kiosk/Branding";

// Time-outs the senders use, in seconds.
inline constexpr double kShortHelperTimeout = 5; // status, session.report, restart.now
inline constexpr double kLongHelperTimeout = 90; // everything else

class KioskHelperClient {
public:
  struct Options {
    std::string socketPath = "/run/quorvane/kioskd.sock";
    // The helper counts as installed when any of these unit files exists.
    std::vector<std::string> unitPaths = {"/etc/systemd/system/quorvane-kioskd.socket",
                                          "/usr/lib/systemd/system/quorvane-kioskd.socket",
                                          "/lib/systemd/system/quorvane-kioskd.socket"};
    // Who must run the server: root in production.
    uid_t serverUid = 0;
    LogFn log;
  };
  explicit KioskHelperClient(Options options) : options_(std::move(options)) {}

  bool Installed() const;
  // Blocks for up to `timeoutSeconds` (finite, above zero); nothing when the helper is not
  // installed, silent, not run by the expected user, or answers something that is not one JSON
  // object.
  std::optional<Json> SendSync(const Json& request, double timeoutSeconds) const;

private:
  void Log(const std::string& line) const;
  Options options_;
};

// The helper's status record as the rest of the app reads it.
struct KioskHelperStatus {
  bool enrolled = false;
  bool provisioned = false;
  bool kioskSession = false;
  bool maintenance = false;
  std::optional<std::string> error;
  Json signIn;
  std::string terminalName;
};
// Nothing unless the reply's "ok" reads as true (JSON true or the number 1).
std::optional<KioskHelperStatus> ParseHelperStatus(const std::optional<Json>& reply);
// The status of a caller the helper refused outright: nothing on, the refusal as its error.
// Nothing for any other reply.
std::optional<KioskHelperStatus> RefusedCallerStatus(const std::optional<Json>& reply);
// {"cmd": "session.report", "live": live, "signedIn": signedIn}
Json SessionReport(bool live, bool signedIn);

// Asynchronous requests to the helper; the reply arrives on the main thread.
class HelperChannel {
public:
  using Done = std::function<void(std::optional<Json>)>;
  virtual ~HelperChannel() = default;
  virtual void Send(Json request, double timeoutSeconds, Done done) = 0;
};

// Runs each request on a thread of its own so the main thread never waits for the helper. A
// reply that comes back after the channel went is dropped: its request thread posts nothing, and
// an answer already posted is not delivered (whoever asked may be gone with the channel).
class AsyncHelperChannel final : public HelperChannel {
public:
  AsyncHelperChannel(std::shared_ptr<const KioskHelperClient> client, Platform::MainExecutor& main);
  ~AsyncHelperChannel() override;
  void Send(Json request, double timeoutSeconds, Done done) override;

private:
  // Shared with the request threads: the executor while the channel lives, none after.
  struct Link {
    Platform::Mutex mutex;
    Platform::MainExecutor* main QV_GUARDED_BY(mutex) = nullptr;
  };
  std::shared_ptr<const KioskHelperClient> client_;
  std::shared_ptr<Link> link_ = std::make_shared<Link>();
};

// "status" with the short time-out; nothing when the helper gave no usable status. A helper
// that refuses this caller outright ("not_permitted": not the kiosk account, not an
// administrator, not at the seat) has answered: the caller is no kiosk session, which ends one
// held until then. Silence or a passing failure ("starting") gives nothing, and whoever asked
// keeps the last status.
void FetchKioskHelperStatus(HelperChannel& helper,
                            std::function<void(std::optional<KioskHelperStatus>)> done);
// Tells the helper whether the terminal is in use; the reply is not awaited by anyone.
void ReportKioskSession(HelperChannel& helper, bool live, bool signedIn);

} // namespace Quorvane::Kiosk
