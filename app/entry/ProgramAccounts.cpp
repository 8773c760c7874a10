/*
 * Builds and owns the account services for one run and hands them to the shell. The constructor
 * makes the I/O queue, then the session store and list cache that use it, then the account parts
 * that point at both. The stored session is read in the background, and callers waiting for it are
 * held in a list until the main thread hears the answer.
 */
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
  // The answer may reach the main thread after this object is gone; the expired pointer then stops
  // it before a member is touched.
  std::weak_ptr<int> alive = alive_;
  sessions_->Preload(e.main, [this, alive] {
    if (alive.expired())
      return;
    // Set before the callbacks run, with the list swapped out: one that calls WhenSessionKnown
    // again is posted and cannot disturb the loop.
    sessionKnown_ = true;
    for (auto& then : std::exchange(whenKnown_, {}))
      then();
  });
  cache_ = std::make_unique<Account::MachineListCache>(e.credentials, io_.get());

  auto kioskSession = [user = e.isKioskUser, shell = e.isKioskShell] { return user() && shell(); };
  parts_ = Account::MakeShellAccountParts({
      .main = &e.main,
      .session = &e.session,
      .clock = &e.clock,
      .http = &e.http,
      .credentials = &e.credentials,
      .sessions = sessions_.get(),
      .cache = cache_.get(),
      .origins = e.origins,
      .presenter = &e.presenter,
      .signInEndpoints = e.signInEndpoints,
      .health = &e.health,
      // The machine list, the page's machine records and the connect flow judge every machine
      // by what its record says of its power.
      .liveness = &Account::LivenessFromRecord,
      .settings = &e.settings,
      .appSupportRoot = e.appSupportRoot,
      .kioskBrandingFolder = e.kioskBrandingFolder,
      .isKioskSession = kioskSession,
      .applyMenuTab =
          [tab = &e.tenantTab](const std::optional<nlohmann::json>& value) {
            tab->Apply(value ? &*value : nullptr);
          },
      .helper = e.helper,
      .helperInstalled = e.helperInstalled,
      .isKioskUser = e.isKioskUser,
      .isKioskShell = e.isKioskShell,
      .setLockdown = e.setLockdown,
      .terminalReport = e.terminalReport,
      .log = e.log,
  });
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

// The stored-session switch holds a bare pointer to the store, so it must not be called once this
// object is destroyed.
void ProgramAccounts::Fill(Shell::ShellAccountGroups& env) {
  parts_->Fill(env);
  env.networkHealth = &env_.health;
  env.clearStoredSession = [sessions = sessions_.get()] { sessions->Clear(); };
}

// A session with an empty token counts as signed out.
bool ProgramAccounts::SignedIn() {
  auto session = sessions_->Current();
  return session && !session->accessToken.empty();
}

WipedString ProgramAccounts::AccessToken() {
  // One read serves both the test and the copy, so a sign-out on another thread cannot fall
  // between them.
  auto session = sessions_->Current();
  return session ? WipedString(session->accessToken) : WipedString();
}

} // namespace Quorvane::Entry
