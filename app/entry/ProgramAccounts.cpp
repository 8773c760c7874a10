#include "app/entry/ProgramAccounts.h"

#include "platform/credentials/CredentialStore.h"
#include "platform/settings/Settings.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace Quorvane::Entry {

ProgramAccounts::ProgramAccounts(Environment env) : env_(std::move(env)) {
  auto& e = env_;
  io_ = std::make_unique<Platform::ThreadSerialQueue>("com.quorvane.stream.session-store");
  sessions_ = std::make_unique<Account::SessionStore>(e.credentials, e.clock, *io_, e.log.Get());
  std::weak_ptr<int> alive = alive_;
  sessions_->Preload(e.main, [this, alive] {
    if (alive.expired())
      return;
    sessionKnown_ = true;
    for (auto& then : std::exchange(whenKnown_, {}))
      then();
  });
  cache_ = std::make_unique<Account::MachineListCache>(e.credentials, io_.get());

  Account::ShellAccountOptions o;
  o.main = &e.main;
  o.session = &e.session;
  o.clock = &e.clock;
  o.http = &e.http;
  o.credentials = &e.credentials;
  o.sessions = sessions_.get();
  o.cache = cache_.get();
  o.origins = e.origins;
  o.presenter = &e.presenter;
  o.signInEndpoints = e.signInEndpoints;
  o.health = &e.health;
  // The machine list, the page's machine records and the connect flow judge every machine by
  // what its record says of its power.
  o.liveness = &Account::LivenessFromRecord;
  o.settings = &e.settings;
  o.appSupportRoot = e.appSupportRoot;
  o.kioskBrandingFolder = e.kioskBrandingFolder;
  auto kioskSession = [user = e.isKioskUser, shell = e.isKioskShell] { return user() && shell(); };
  o.isKioskSession = kioskSession;
  o.helper = e.helper;
  o.helperInstalled = e.helperInstalled.Get();
  o.isKioskUser = e.isKioskUser.Get();
  o.isKioskShell = e.isKioskShell.Get();
  o.setLockdown = e.setLockdown.Get();
  o.terminalReport = e.terminalReport.Get();
  o.applyMenuTab = [tab = &e.tenantTab](const std::optional<nlohmann::json>& value) {
    tab->Apply(value ? &*value : nullptr);
  };
  o.log = e.log.Get();
  parts_ = Account::MakeShellAccountParts(std::move(o));
}

ProgramAccounts::~ProgramAccounts() {
  alive_.reset();
  parts_.reset(); // its worker's requests read the session store
  io_.reset();
}

void ProgramAccounts::WhenSessionKnown(std::function<void()> then) {
  if (sessionKnown_)
    env_.main.Post(std::move(then));
  else
    whenKnown_.push_back(std::move(then));
}

void ProgramAccounts::Fill(Shell::ShellAccountGroups& env) {
  parts_->Fill(env);
  env.networkHealth = &env_.health;
  env.clearStoredSession = [sessions = sessions_.get()] { sessions->Clear(); };
}

bool ProgramAccounts::SignedIn() {
  auto session = sessions_->Current();
  return session && !session->accessToken.empty();
}

WipedString ProgramAccounts::AccessToken() {
  auto session = sessions_->Current();
  return session ? WipedString(session->accessToken) : WipedString();
}

} // namespace Quorvane::Entry
