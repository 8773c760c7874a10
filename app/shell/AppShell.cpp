#include "app/shell/AppShell.h"

#include <cassert>

namespace Quorvane::Shell {

std::shared_ptr<AppShell> AppShell::Create(Environment env) {
  return std::make_shared<AppShell>(std::move(env));
}

AppShell::AppShell(Environment env) : env_(std::move(env)) {
  RegisterOwnMethods();
  RegisterAuthMethods();
  RegisterMachineMethods();
  RegisterSessionMethods();
  RegisterStreamMethods();
  RegisterPrefsAndViewMethods();
  RegisterAppMethods();
}

void AppShell::Log(std::string_view line, std::optional<CSLevel> level) {
  env_.log(line, level);
}

void AppShell::Start() {
  Platform::CheckMainThread(*env_.main);
  if (started_)
    return;
  started_ = true;
  Log(std::string("[Shell] starting product UI — ") +
      (env_.clientUIBundled ? "client-ui bundled" : "client-ui MISSING from app bundle"));
  // The stream surface stays hidden until a stream shows. No Edit menu is installed: the web
  // view binds the editing shortcuts in editable content itself.
  if (env_.surface->Exists())
    env_.surface->OrderOut();
  if (productUI_)
    productUI_->Show();
  std::weak_ptr<int> alive = alive_;
  kioskView_ = env_.clientView->CurrentIsKiosk();
  // The page hears of the new view first, then the window changes its presentation. A kiosk
  // session that ended takes its streams with it before the page leaves the kiosk view.
  env_.clientView->SetOnChange([this, alive] {
    if (alive.expired())
      return;
    const bool kiosk = env_.clientView->CurrentIsKiosk();
    if (kioskView_ && !kiosk)
      EndSessionsOfPersonGone("kiosk_ended", "the kiosk session ended");
    kioskView_ = kiosk;
    Emit("clientView", ClientViewState());
    if (productUI_)
      productUI_->SetKiosk(env_.clientView->CurrentIsKiosk());
  });
  env_.clientView->Start();
  if (productUI_)
    productUI_->SetKiosk(env_.clientView->CurrentIsKiosk());
  Subscribe();
  env_.accounts->WatchSessionKeeping([this, alive] {
    if (!alive.expired())
      OnSessionNotKept();
  });
  // Whoever signs in next must not find the last person's machine on the screen or under their
  // hands: the sign-in's end ends its sessions and their windows, before the sign-in page shows.
  env_.accounts->WatchSignInEnds([this, alive] {
    if (!alive.expired())
      EndSessionsOfPersonGone("signed_out", "the sign-in ended");
  });
  env_.networkHealth->SetOnChange([this, alive](Health::NetworkHealthState state) {
    if (!alive.expired())
      OnNetworkHealth(state);
  });
  env_.networkHealth->Start();
}

void AppShell::Subscribe() {
  auto& s = *env_.stream;
  cancellables_.push_back(
      s.Connection().Subscribe([this](const ConnectionState& state) { OnConnectionState(state); }));
  cancellables_.push_back(
      Platform::CombineLatest(s.Hdr10Enabled().Values(), s.Colour444Enabled().Values(),
                              s.UseAllScreens().Values())
          .DropFirst()
          .Subscribe([this](const auto&) { Emit("streamState", StreamStateSnapshot()); }));
  cancellables_.push_back(s.VideoVisible().Subscribe([this](bool visible) {
    if (visible)
      ShowStreamSurface();
  }));
  cancellables_.push_back(
      Platform::CombineLatest(s.JoinChoicePresent().Values(), s.JoinWaitPresent().Values())
          .Map([](const std::tuple<bool, bool>& t) { return std::get<0>(t) || std::get<1>(t); })
          .RemoveDuplicates()
          .Subscribe([this](bool up) {
            if (up && env_.stream->Connection().Get().kind == ConnectionKind::connected) {
              Log("[Shell] join card up — stream surface raised before the first frame");
              ShowStreamSurface();
            }
          }));
}

void AppShell::OnConnectionState(const ConnectionState& state) {
  Platform::CheckMainThread(*env_.main);
  switch (state.kind) {
  case ConnectionKind::reconnecting:
    // The page shows the machine's session still open while it is being brought back.
    if (wasConnected_)
      Emit("sessionLive", Json{{"machineUuid", activeMachineUuid_}, {"reconnecting", true}});
    return;
  case ConnectionKind::connecting:
    return;
  case ConnectionKind::connected:
    wasConnected_ = true;
    personGoneCode_.reset();
    Log("[Session] streaming " + activeMachineUuid_, CSLevel::notice);
    // The page's list offers this machine's stream rather than a second connect to it, and
    // what its banners said of the last attempt or session is over.
    Emit("sessionLive", Json{{"machineUuid", activeMachineUuid_}, {"reconnecting", false}});
    return;
  case ConnectionKind::disconnected:
    break;
  }
  ReportSessionEnd();
}

// The end of a session that came up, told once: the product UI back and the page told why.
void AppShell::ReportSessionEnd() {
  if (!wasConnected_)
    return;
  wasConnected_ = false;
  RestoreProductUI();
  auto code = env_.stream->TakeSessionEndCode();
  if (connectFlow_) {
    // The connect that made this session has not finished (it was waiting for the desktop): its
    // own answer tells the page what happened, once, and no ended session is told beside it.
    env_.clearRemoteSession();
    userInitiatedDisconnect_ = false;
    return;
  }
  std::string endCode = code                       ? *code
                        : personGoneCode_          ? *personGoneCode_
                        : userInitiatedDisconnect_ ? "user_disconnected"
                                                   : "transport_closed";
  personGoneCode_.reset();
  // Ended by the person (a disconnect, or a Cancel of the reconnecting) is no fault.
  const bool chosen = endCode == "user_disconnected" || endCode == "reconnect_cancelled";
  Log("[Session] ended " + activeMachineUuid_ + " — " + endCode,
      chosen ? CSLevel::notice : CSLevel::warning);
  env_.clearRemoteSession();
  Emit("sessionEnded", Json{{"code", endCode}});
  if (userInitiatedDisconnect_)
    activeMachineUuid_.clear();
  userInitiatedDisconnect_ = false;
}

void AppShell::EndSessionsOfPersonGone(const std::string& code, const std::string& why) {
  Platform::CheckMainThread(*env_.main);
  if (!connectFlow_ && env_.stream->Connection().Get().kind == ConnectionKind::disconnected)
    return;
  Log("[Session] " + why + " \u2014 ending the session and closing its windows", CSLevel::notice);
  personGoneCode_ = code; // told with the end; a session that comes up later has none
  Disconnect();
  // Told now, not when the state's change is delivered: the page turns to the sign-in next.
  ReportSessionEnd();
}

void AppShell::ResetPresentation() {
  env_.presentation->SetLocked(env_.kiosk->LockdownOn());
}

void AppShell::RestoreProductUI() {
  Platform::CheckMainThread(*env_.main);
  if (env_.kiosk->StreamWindowInKioskFullscreen())
    env_.kiosk->ExitStreamKioskFullscreen();
  ResetPresentation();
  // The panel sits over the stream and holds the user's input while focused: left open over the
  // product window, it would keep that hold with no stream to hand it back to.
  env_.panel->Close();
  if (env_.surface->Exists())
    env_.surface->OrderOut();
  if (productUI_)
    productUI_->Show();
  Log("[Shell] product UI restored — stream window hidden, product window shown");
}

void AppShell::ShowStreamSurface() {
  Platform::CheckMainThread(*env_.main);
  if (productUI_)
    productUI_->OrderOut();
  Log("[Shell] product UI hidden");
  if (env_.stream->Settings().useAllScreens && env_.stream->PerMonitorWindowCount() > 0)
    env_.stream->BringStreamWindowsToFront();
  else if (env_.surface->Exists())
    env_.surface->MakeKeyAndOrderFront();
  env_.surface->ActivateApp();
}

void AppShell::RestoreFromDock() {
  Platform::CheckMainThread(*env_.main);
  env_.kiosk->ReapDeadWindows();
  bool streaming = env_.stream->Connection().Get().kind == ConnectionKind::connected;
  Log(std::string("[Shell] reopened by a second launch — streaming=") +
      (streaming ? "true" : "false") +
      " presentation=" + std::to_string(env_.presentation->Options()));
  if (streaming && env_.stream->Settings().useAllScreens &&
      env_.stream->PerMonitorWindowCount() > 0) {
    env_.stream->BringStreamWindowsToFront();
    env_.surface->ActivateApp();
    return;
  }
  if (streaming && env_.surface->Exists()) {
    if (env_.surface->Miniaturised())
      env_.surface->Deminiaturise();
    env_.surface->MakeKeyAndOrderFront();
    env_.surface->ActivateApp();
    return;
  }
  // Not streaming: the kiosk full-screen exit happens only here, not while a stream runs.
  RestoreProductUI();
}

void AppShell::OnNetworkHealth(Health::NetworkHealthState state) {
  Platform::CheckMainThread(*env_.main);
  Emit("networkHealth", Health::NetworkHealthBanner(state, env_.networkHealth->ServiceDown()));
  env_.stream->AnnounceChange();
}

void AppShell::Emit(const std::string& event, const Json& payload) {
  Platform::CheckMainThread(*env_.main);
  auto script = EventScript(event, payload);
  if (productUI_ && productUI_->HasPage() && script) {
    std::weak_ptr<int> alive = alive_;
    productUI_->Evaluate(*script, [this, alive, event](std::optional<std::string> error) {
      if (error && !alive.expired())
        Log("[Shell] emit " + event + " failed: " + *error);
    });
  }
  env_.panel->Emit(event, payload);
}

void AppShell::Handle(const std::string& method, const Json& args, BridgeCompletion done) {
  Platform::CheckMainThread(*env_.main);
  registry_.Dispatch(method, args, std::move(done));
}

void AppShell::RegisterOwnMethods() {
  registry_.Add("stream.getState",
                [this](const Json&, MethodRegistry::Reply reply) { reply(StreamStateSnapshot()); });
  registry_.Add("window.resize", [this](const Json& args, MethodRegistry::Reply reply) {
    auto positive = [&](size_t i) -> std::optional<double> {
      auto n = NumberArgument(args, i);
      return n && *n > 0 ? n : std::nullopt;
    };
    if (productUI_)
      productUI_->Resize(positive(1), positive(2));
    reply(Json{{"ok", true}});
  });
  registry_.Add("window.minimize", [this](const Json&, MethodRegistry::Reply reply) {
    if (productUI_)
      productUI_->Miniaturise();
    reply(Json{{"ok", true}});
  });
  registry_.Add("log.path",
                [this](const Json&, MethodRegistry::Reply reply) { reply(env_.logFilePath()); });
  registry_.Add("log.reveal", [this](const Json&, MethodRegistry::Reply reply) {
    if (env_.kiosk->Refuses("reveal logs in the file manager")) {
      reply(Json{{"ok", false}, {"error", "kiosk"}});
      return;
    }
    const std::string path = env_.logFilePath();
    if (path.empty()) { // the log file could not be opened
      reply(Json{{"ok", false}, {"error", "The log folder cannot be shown on this computer."}});
      return;
    }
    env_.revealer->Reveal(
        path, [alive = std::weak_ptr<int>(alive_), reply](std::optional<std::string> error) {
          if (alive.expired())
            return;
          reply(error ? Json{{"ok", false}, {"error", *error}} : Json{{"ok", true}});
        });
  });
  registry_.SetRemaining(
      [this](const std::string& name, const Json&, MethodRegistry::OptionalReply reply) {
        if (name == "stream.minimise") {
          if (!env_.kiosk->MinimiseAllStreamWindows() && env_.surface->Exists())
            env_.surface->Miniaturise();
          reply(Json{{"ok", true}});
        } else if (name == "power.shutdown" || name == "power.restart") {
          PowerEvent(name == "power.restart", std::move(reply));
        } else {
          reply(std::nullopt);
        }
      });
}

void AppShell::PowerEvent(bool restart, MethodRegistry::OptionalReply reply) {
  std::weak_ptr<int> alive = alive_;
  auto refreshThenSend = [this, alive, restart, reply] {
    env_.kiosk->RefreshHelperStatus([this, alive, restart, reply] {
      if (alive.expired())
        return;
      SendPowerEvent(restart, reply);
    });
  };
  if (!restart) {
    refreshThenSend();
    return;
  }
  env_.kiosk->RestartNow([this, alive, reply, refreshThenSend](bool accepted) {
    if (alive.expired())
      return;
    if (accepted) {
      Log("[Kiosk] restart into kiosk mode brought forward");
      reply(Json{{"ok", true}});
      return;
    }
    refreshThenSend();
  });
}

void AppShell::SendPowerEvent(bool restart, MethodRegistry::OptionalReply reply) {
  bool allowed = env_.kiosk->IsKioskMode() || (restart && env_.kiosk->HelperProvisioned());
  const char* word = restart ? "restart" : "shutdown";
  if (!allowed) {
    Log(std::string("[Kiosk] power.") + word + " refused: not a kiosk terminal", CSLevel::warning);
    reply(Json{{"ok", false}, {"error", "not_kiosk"}});
    return;
  }
  Log(std::string("[Kiosk] asking logind to ") + (restart ? "restart" : "shut down"));
  std::weak_ptr<int> alive = alive_;
  env_.kiosk->SendPowerEvent(restart, [this, alive, reply](std::optional<std::string> error) {
    if (alive.expired())
      return;
    if (error) {
      Log("[Kiosk] power event refused: " + *error, CSLevel::error);
      reply(Json{{"ok", false}, {"error", *error}});
      return;
    }
    reply(Json{{"ok", true}});
  });
}

} // namespace Quorvane::Shell
