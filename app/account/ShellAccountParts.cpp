#include "app/account/ShellAccountParts.h"

#include "app/account/AccountLog.h"
#include "platform/core/Collaborators.h"

namespace Quorvane::Account {

ShellAccountParts::ShellAccountParts(ShellAccountOptions options) : options_(std::move(options)) {
  auto& o = options_;
  Platform::RequireCollaborators("account parts", {{"main", o.main != nullptr},
                                                   {"session", o.session != nullptr},
                                                   {"health", o.health != nullptr},
                                                   {"clock", o.clock != nullptr},
                                                   {"http", o.http != nullptr},
                                                   {"sessions", o.sessions != nullptr},
                                                   {"cache", o.cache != nullptr},
                                                   {"settings", o.settings != nullptr},
                                                   {"credentials", o.credentials != nullptr},
                                                   {"presenter", o.presenter != nullptr},
                                                   {"log", static_cast<bool>(o.log)}});
  Platform::Clock& clock = *o.clock;
  worker_ = std::make_unique<Platform::ThreadSerialQueue>("com.quorvane.stream.accounts");
  tokenWorker_ =
      std::make_unique<Platform::ThreadSerialQueue>("com.quorvane.stream.accounts.token");
  auth_ = std::make_unique<AuthSystemClient>(o.origins.auth, *o.http, clock, o.log);

  MicrosoftSignIn::Environment signInEnv{.main = o.main,
                                         .worker = worker_.get(),
                                         .http = o.http,
                                         .presenter = o.presenter,
                                         .log = o.log};
  if (o.signInEndpoints)
    signInEnv.endpoints = *o.signInEndpoints;
  signIn_ = std::make_unique<MicrosoftSignIn>(std::move(signInEnv));

  AccountConnectServices::Environment servicesEnv;
  servicesEnv.main = o.main;
  servicesEnv.worker = worker_.get();
  servicesEnv.tokenWorker = tokenWorker_.get();
  servicesEnv.clock = &clock;
  servicesEnv.sessions = o.sessions;
  servicesEnv.cache = o.cache;
  servicesEnv.api.http = o.http;
  servicesEnv.api.clock = &clock;
  servicesEnv.api.main = o.main;
  servicesEnv.api.healthIfAny = o.health;
  servicesEnv.api.log = o.log;
  servicesEnv.api.origins = o.origins;
  servicesEnv.liveness = o.liveness;
  servicesEnv.log = o.log;
  connectServices_ = std::make_unique<AccountConnectServices>(servicesEnv);

  accounts_ = std::make_unique<ShellAccountServices>(ShellAccountServices::Environment{
      o.main, worker_.get(), &clock, o.sessions, auth_.get(), signIn_.get(), o.cache});
  machines_ = std::make_unique<ShellMachineDirectory>(*connectServices_, clock);

  BrandingStore::Environment brandingEnv;
  brandingEnv.main = o.main;
  brandingEnv.worker = worker_.get();
  Platform::Settings* settings = o.settings;
  brandingEnv.settings = settings;
  brandingEnv.api = servicesEnv.api;
  brandingEnv.appSupportRoot = o.appSupportRoot;
  brandingEnv.kioskFolder = o.kioskBrandingFolder;
  brandingEnv.isKioskSession = o.isKioskSession;
  brandingEnv.log = o.log;
  auto brandingStore = BrandingStore::Create(std::move(brandingEnv));
  branding_ = std::make_unique<ShellBranding>(brandingStore, o.applyMenuTab);

  ClientViewStore::Environment viewEnv;
  viewEnv.main = o.main;
  viewEnv.worker = worker_.get();
  viewEnv.settings = settings;
  viewEnv.credentials = o.credentials;
  viewEnv.api = servicesEnv.api;
  viewEnv.currentSession = [sessions = o.sessions] { return sessions->Current(); };
  viewEnv.streamLive = [session = o.session] {
    return session->LinkState() != ConnectSession::State::disconnected;
  };
  viewEnv.helper = o.helper;
  viewEnv.helperInstalled = o.helperInstalled;
  viewEnv.isKioskUser = o.isKioskUser;
  viewEnv.isKioskShell = o.isKioskShell;
  viewEnv.setLockdown = o.setLockdown;
  viewEnv.setSignInExtraHosts = [signIn =
                                     signIn_.get()](std::optional<std::vector<std::string>> hosts) {
    signIn->SetKioskExtraHosts(std::move(hosts));
  };
  viewEnv.applyMenuTab = o.applyMenuTab;
  viewEnv.branding = brandingStore.get();
  viewEnv.log = o.log;
  clientView_ = std::make_unique<ShellClientView>(ClientViewStore::Create(std::move(viewEnv)),
                                                  o.terminalReport);
  api_ = std::make_unique<Shell::HttpApiRequester>(Shell::HttpApiRequester::Environment{
      o.http, worker_.get(), o.main, o.origins.portal, o.origins.machineManagement, o.health});
}

ShellAccountParts::~ShellAccountParts() {
  // Work still queued or running refers to the parts: both queues end first (a connect's early
  // session-token request may still be running on its own queue when the parts go).
  tokenWorker_.reset();
  worker_.reset();
}

void ShellAccountParts::Fill(Shell::ShellAccountGroups& env) {
  env.accounts = accounts_.get();
  env.machines = machines_.get();
  env.branding = branding_.get();
  env.clientView = clientView_.get();
  env.api = api_.get();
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
