#include "app/entry/ProgramAccounts.h"

#include "app/account/AccountLog.h"
#include "platform/credentials/CredentialStore.h"
#include "platform/settings/Settings.h"

namespace Quorvane::Entry {

ProgramAccounts::ProgramAccounts(Environment env) : env_(std::move(env)) {
  auto& e = env_;
  e.log = Account::OrAppLog(e.log);
  if (!e.clock)
    e.clock = &Platform::SystemClock::Shared();
  if (!e.settings)
    e.settings = &Platform::JsonFileSettings::Shared();
  if (!e.http)
    e.http = &Platform::SoupHttpClient::Shared();
  if (!e.credentials) {
    ownCredentials_ = std::make_unique<Platform::SecretCredentialStore>(e.log);
    e.credentials = ownCredentials_.get();
  }
  sessions_ = std::make_unique<Account::SessionStore>(*e.credentials, *e.clock, e.log);
  cache_ = std::make_unique<Account::MachineListCache>(*e.credentials);

  Account::ShellAccountOptions o;
  o.main = e.main;
  o.manager = e.manager;
  o.clock = e.clock;
  o.http = e.http;
  o.credentials = e.credentials;
  o.sessions = sessions_.get();
  o.cache = cache_.get();
  o.origins = e.origins;
  o.presenter = e.presenter;
  o.health = e.health;
  o.setNetworkUrgent = e.setNetworkUrgent;
  o.settings = e.settings;
  o.appSupportRoot = e.appSupportRoot;
  o.kioskBrandingFolder = e.kioskBrandingFolder;
  auto kioskSession = [user = e.isKioskUser, shell = e.isKioskShell] {
    return user && shell && user() && shell();
  };
  o.isKioskSession = kioskSession;
  o.helper = e.helper;
  o.helperInstalled = e.helperInstalled;
  o.isKioskUser = e.isKioskUser;
  o.isKioskShell = e.isKioskShell;
  o.setLockdown = e.setLockdown;
  o.terminalReport = e.terminalReport;
  o.log = e.log;
  parts_ = Account::MakeShellAccountParts(std::move(o));
}

ProgramAccounts::~ProgramAccounts() = default;

void ProgramAccounts::Fill(Shell::AppShell::Environment& env) {
  parts_->Fill(env);
  env.clearStoredSession = [sessions = sessions_.get()] { sessions->Clear(); };
}

std::string ProgramAccounts::AccessToken() {
  auto session = sessions_->Current();
  return session ? session->accessToken : std::string();
}

} // namespace Quorvane::Entry
