/*
 * Answers the shell's kiosk questions and power requests from the collaborators held in env_,
 * where a missing optional one means "no" or nothing to do. RefreshHelperStatus fills status_ and
 * HelperProvisioned only reads it, so a refresh has to finish before that answer means anything.
 * Requests answered later hold a weak pointer to alive_, which expires together with the object.
 */
#include "app/kiosk/ShellKioskServices.h"

namespace Quorvane::Kiosk {

ShellKioskServices::ShellKioskServices(Environment env) : env_(std::move(env)) {}
ShellKioskServices::~ShellKioskServices() = default;

bool ShellKioskServices::LockdownOn() {
  return env_.lockdown && env_.lockdown->IsEnabled();
}

bool ShellKioskServices::Refuses(const std::string& action) {
  return env_.lockdown && env_.lockdown->Refuses(action);
}

bool ShellKioskServices::IsKioskMode() {
  return env_.isKioskMode && env_.isKioskMode();
}

// Without a helper, done runs before this returns, so callers must cope with an immediate answer.
void ShellKioskServices::RestartNow(std::function<void(bool)> done) {
  if (!HelperInstalled()) {
    done(false);
    return;
  }
  std::weak_ptr<int> alive = alive_;
  env_.helper->Send(nlohmann::json{{"cmd", "restart.now"}}, 5,
                    [alive, done = std::move(done)](std::optional<nlohmann::json> reply) {
                      if (alive.expired())
                        return;
                      // Only a JSON true accepts; no answer or anything else is a refusal.
                      bool accepted = reply && reply->is_object() && reply->contains("ok") &&
                                      (*reply)["ok"].is_boolean() && (*reply)["ok"].get<bool>();
                      done(accepted);
                    });
}

void ShellKioskServices::RefreshHelperStatus(std::function<void()> done) {
  if (!HelperInstalled()) {
    // Forgets an earlier status, so that HelperProvisioned does not go on saying yes once the
    // helper is gone.
    status_.reset();
    done();
    return;
  }
  std::weak_ptr<int> alive = alive_;
  FetchKioskHelperStatus(
      *env_.helper, [this, alive, done = std::move(done)](std::optional<KioskHelperStatus> status) {
        if (alive.expired())
          return;
        // A failed fetch stores nothing here, which also makes HelperProvisioned false.
        status_ = std::move(status);
        done();
      });
}

bool ShellKioskServices::HelperProvisioned() {
  return status_ && status_->provisioned;
}

void ShellKioskServices::SendPowerEvent(bool restart,
                                        std::function<void(std::optional<std::string>)> done) {
  std::weak_ptr<int> alive = alive_;
  // The executor and the request function are copied out of env_, because the task on the worker
  // may outlive this object and must not touch it.
  Platform::MainExecutor* main = env_.main;
  env_.worker->Post([alive, main, restart, request = env_.requestPower, done = std::move(done)] {
    std::optional<std::string> error =
        request ? request(restart) : std::optional<std::string>("logind is not available");
    // The check for the object is made on the main thread, where it is also used, so it cannot
    // vanish between the check and the call.
    main->Post([alive, done, error] {
      if (!alive.expired())
        done(error);
    });
  });
}

bool ShellKioskServices::MinimiseAllStreamWindows() {
  return env_.minimiseAllStreamWindows && env_.minimiseAllStreamWindows();
}

bool ShellKioskServices::StreamWindowInKioskFullscreen() {
  return env_.streamWindowInKioskFullscreen && env_.streamWindowInKioskFullscreen();
}

void ShellKioskServices::ExitStreamKioskFullscreen() {
  if (env_.exitStreamKioskFullscreen)
    env_.exitStreamKioskFullscreen();
}

void ShellKioskServices::ReapDeadWindows() {
  if (env_.reapDeadWindows)
    env_.reapDeadWindows();
}

std::unique_ptr<ShellKioskServices>
MakeProgramKioskServices(Platform::MainExecutor& main, Platform::SerialQueue& worker,
                         KioskLockdown& lockdown, std::shared_ptr<const KioskHelperClient> client,
                         HelperChannel& helper, bool kioskShell, LogFn log) {
  ShellKioskServices::Environment env;
  env.main = &main;
  env.worker = &worker;
  env.lockdown = &lockdown;
  env.helper = &helper;
  // Shares ownership of the client, while the other collaborators are kept as plain pointers and
  // must outlive the result.
  env.helperInstalled = [client] { return client && client->Installed(); };
  env.isKioskMode = [kioskShell] { return kioskShell && IsKioskUserName(CurrentUserName()); };
  env.log = std::move(log);
  return std::make_unique<ShellKioskServices>(std::move(env));
}

} // namespace Quorvane::Kiosk
