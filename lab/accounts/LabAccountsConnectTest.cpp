// The whole road from a sign-in to a stream: the user's machine list from the lab's account
// service, a broker session for that machine, and the minted token connecting to the lab
// machine through the flat transport interface.
#include "app/account/MachineList.h"
#include "app/account/SessionTokenClient.h"
#include "app/account/testing/AccountsLab.h"
#include "lab/up/LabWorld.h"
#include "transport/api/quorvane_transport.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace Quorvane;
using namespace Quorvane::Account;

// The test runs one world and one account service side by side and passes each step's result to
// the next: the bearer fetches the machine list, the list's machine id goes into the broker
// request, and the grant's token and rendezvous addresses go into the C transport client. The
// account service mints through a callback into the world, so the token it hands out is one the
// world's own machine should accept. The environment variables are set before the transport client
// is created.
TEST(LabAccountsConnect, TheMintedTokenConnectsToTheLabMachine) {
  std::string pattern = (std::filesystem::temp_directory_path() / "qv-acc-XXXXXX").string();
  // mkdtemp replaces the X characters inside `pattern` itself, so from here on the string names
  // the real folder.
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  ::setenv("XDG_DATA_HOME", pattern.c_str(), 1); // the transport's trust cache stays out of ours

  Lab::LabWorld world;
  ASSERT_TRUE(world.Start().IsOk());
  ::setenv("SSL_CERT_FILE", world.CaFile().c_str(), 1);
  Lab::LabAccounts::Options options;
  options.tenantId = world.TenantId();
  options.rendezvousUrls = {world.RendezvousUrl()};
  // The callback holds a reference to `world`, which is declared before `lab` and therefore
  // destroyed after it.
  options.mintSessionToken = [&world] { return world.SessionToken(); };
  Testing::AccountsLab lab(options);
  lab.Service().AddUser("ann", "ann@lab");
  lab.Service().AddMachine(
      "ann",
      {{"machineUuid", world.MachineId()}, {"name", "Lab machine"}, {"amStatus", "assigned"}});
  const std::string bearer = lab.Service().IssueAccessToken("ann");
  const std::string trace = ApiClient::NewTraceId();

  Platform::MemoryCredentialStore credentials;
  MachineListCache cache(credentials);
  auto list = MachineListClient(lab.Api(), cache, lab.log_.Sink())
                  .Fetch(bearer, "ann", trace, lab.clock_.WallSeconds());
  ASSERT_TRUE(list.ok) << list.errorCode;
  ASSERT_EQ(list.machines.size(), 1u);
  // Taken from the fetched list, not from world.MachineId(), so a wrong id in the list would fail
  // the steps below.
  const std::string machine = list.machines[0].machineUuid;

  auto grant = SessionTokenClient(lab.Api(), lab.log_.Sink()).Authorise(bearer, machine, trace);
  ASSERT_TRUE(grant.ok) << grant.errorCode << ": " << grant.message;
  EXPECT_EQ(lab.Service().SessionsMinted(), 1u);

  // These pointers borrow the strings inside `grant`, so `grant` must stay alive and unchanged
  // while `config` is in use.
  std::vector<const char*> urls;
  for (const auto& u : grant.rendezvousUrls)
    urls.push_back(u.c_str());
  // Named because c_str() of a temporary would dangle once its statement ended.
  const std::string stun = world.StunEndpoint();
  ct_client_config config{};
  config.rendezvous_urls = urls.data();
  config.rendezvous_url_count = urls.size();
  config.stun_endpoint = stun.c_str();
  ct_client* client = nullptr;
  ASSERT_EQ(ct_client_create(&config, &client), 0);
  ct_session* session = nullptr;
  ct_result r = ct_client_connect(client, grant.token.c_str(), machine.c_str(), &session);
  // EXPECT instead of ASSERT, so that a failed connect still reaches the cleanup below; the error
  // texts are read while the client still exists.
  EXPECT_EQ(r, 0) << ct_client_last_error(client) << " " << ct_client_last_error_detail(client);
  if (session) {
    ct_session_close(session);
    ct_session_free(session);
  }
  ct_client_free(client);
  world.Stop();
  // With an error_code, a failed removal does not throw and so cannot fail the test.
  std::error_code ec;
  std::filesystem::remove_all(pattern, ec);
}
