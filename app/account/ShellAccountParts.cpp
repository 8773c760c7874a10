/*
 * Builds the account side's objects in dependency order, lends them to the shell as raw pointers
 * and ends their queues first on destruction. The constructor makes two serial queues and then the
 * parts, handing later ones pointers to those made earlier. Fill copies the pointers into the
 * shell's groups and adds the factory for connect flows. Ownership stays here, so the groups must
 * not be used after this object is gone, and the collaborators in the options must outlive it.
 */
#include "app/account/ShellAccountParts.h"

#include "app/account/AccountLog.h"

namespace Quorvane::Account {

ShellAccountParts::ShellAccountParts(ShellAccountOptions options) : options_(std::move(options)) {
  // Refers to the member, not to the parameter, which has already been moved from.
  const auto& o = options_;
  worker_ = std::make_unique<Platform::ThreadSerialQueue>("com.quorvane.stream.accounts");
  // The session-token request has a queue of its own because on the one serial worker it would
  // wait behind whatever was queued before it.
  tokenWorker_ =
      std::make_unique<Platform::ThreadSerialQueue>("com.quorvane.stream.accounts.token");
  auth_ = std::make_unique<AuthSystemClient>(o.origins.auth, *o.http, *o.clock, o.log);

  MicrosoftSignIn::Environment signInEnv{.main = o.main,
                                         .worker = worker_.get(),
                                         .http = o.http,
                                         .presenter = o.presenter,
                                         .log = o.log};
  // Without an override the environment keeps the endpoints it starts with.
  if (o.signInEndpoints)
    signInEnv.endpoints = *o.signInEndpoints;
  signIn_ = std::make_unique<MicrosoftSignIn>(std::move(signInEnv));

  // Handed to the connect services, the branding store and the client view store below, so all
  // three work with the same origins, clock, log and health reports.
  const ApiClient::Environment api{.http = o.http,
                                   .clock = o.clock,
                                   .log = o.log,
                                   .healthIfEnabled =
                                       ApiClient::HealthReports{.health = o.health, .main = o.main},
                                   .origins = o.origins};
  connectServices_ = std::make_unique<AccountConnectServices>(
      AccountConnectServices::Environment{.main = o.main,
                                          .worker = worker_.get(),
                                          .tokenWorker = tokenWorker_.get(),
                                          .clock = o.clock,
                                          .sessions = o.sessions,
                                          .cache = o.cache,
                                          .api = api,
                                          .liveness = o.liveness,
                                          .log = o.log});

  accounts_ = std::make_unique<ShellAccountServices>(
      ShellAccountServices::Environment{.main = o.main,
                                        .worker = worker_.get(),
                                        .clock = o.clock,
                                        .sessions = o.sessions,
                                        .auth = auth_.get(),
                                        .optionalSignIn = signIn_.get(),
                                        .cache = o.cache});
  // Dereferences connectServices_, so it can only be made after that part.
  machines_ = std::make_unique<ShellMachineDirectory>(*connectServices_, *o.clock);

  auto brandingStore = BrandingStore::Create({.main = o.main,
                                              .worker = worker_.get(),
                                              .settings = o.settings,
                                              .api = api,
                                              .appSupportRoot = o.appSupportRoot,
                                              .kioskFolder = o.kioskBrandingFolder,
                                              .isKioskSession = o.isKioskSession,
                                              .log = o.log});
  // brandingStore is passed without a move because the client view store below still needs its
  // pointer.
  branding_ = std::make_unique<ShellBranding>(brandingStore, o.applyMenuTab);

  // The callback below captures this plain pointer. signIn_ is declared before clientView_ and so
  // is destroyed after it, which keeps the pointer valid while the client view exists.
  MicrosoftSignIn* signIn = signIn_.get();
  auto viewStore = ClientViewStore::Create({
      .main = o.main,
      .worker = worker_.get(),
      .settings = o.settings,
      .credentials = o.credentials,
      .api = api,
      .currentSession = [sessions = o.sessions] { return sessions->Current(); },
      .streamLive =
          [session = o.session] {
            // Any state other than disconnected counts as live, not just a fully established link.
            return session->LinkState() != ConnectSession::State::disconnected;
          },
      .helper = o.helper,
      .helperInstalled = o.helperInstalled,
      .isKioskUser = o.isKioskUser,
      .isKioskShell = o.isKioskShell,
      .setLockdown = o.setLockdown,
      .setSignInExtraHosts =
          [signIn](std::optional<std::vector<std::string>> hosts) {
            signIn->SetKioskExtraHosts(std::move(hosts));
          },
      .applyMenuTab = o.applyMenuTab,
      .branding = brandingStore.get(),
      .log = o.log,
  });
  clientView_ = std::make_unique<ShellClientView>(std::move(viewStore), o.terminalReport);
  // These values are positional, so they must stay in the order of the environment's fields,
  // unlike the named initialisers above.
  api_ = std::make_unique<Shell::HttpApiRequester>(Shell::HttpApiRequester::Environment{
      o.http, worker_.get(), o.main, o.origins.portal, o.origins.machineManagement, o.health});
}

ShellAccountParts::~ShellAccountParts() {
  // Work still queued or running refers to the parts: both queues end first (a connect's early
  // session-token request may still be running on its own queue when the parts go).
  tokenWorker_.reset();
  // Only after both queues are gone do the members end, in reverse order of declaration, from api_
  // back to auth_. Left to that order alone, the queues would go last, after the parts that their
  // work uses.
  worker_.reset();
}

void ShellAccountParts::Fill(Shell::ShellAccountGroups& env) {
  env.accounts = accounts_.get();
  env.machines = machines_.get();
  env.branding = branding_.get();
  env.clientView = clientView_.get();
  env.api = api_.get();
  // Built from the stored options, so Fill can be called after construction without the caller
  // passing the collaborators again. The flows borrow connectServices_ and must not outlive this
  // object.
  ConnectFlowEnvironment flowEnv{.main = options_.main,
                                 .clock = options_.clock,
                                 .services = connectServices_.get(),
                                 .session = options_.session,
                                 .health = options_.health,
                                 .log = options_.log};
  env.makeConnectFlow = MakeShellConnectFlows(std::move(flowEnv));
}

std::unique_ptr<ShellAccountParts> MakeShellAccountParts(ShellAccountOptions options) {
  return std::make_unique<ShellAccountParts>(std::move(options));
}

} // namespace Quorvane::Account
