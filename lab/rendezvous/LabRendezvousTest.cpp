/*
 * Tests the lab rendezvous without a client: the session token's round trip, what Start accepts,
 * and the exit code of the command for bad arguments.
 */
#include "lab/rendezvous/LabRendezvous.h"

#include <gtest/gtest.h>

#include "lab/pki/LabPki.h"

namespace Quorvane::Lab {
namespace {

TEST(LabRendezvousTest, SessionTokenCarriesTheTenant) {
  EXPECT_EQ(LabTokenTenant(MakeLabSessionToken("acme:v2-0f0e")), "acme:v2-0f0e");
  // These fail at successive steps: no dot at all, a middle part outside the Base64 alphabet, then
  // valid JSON that has no "sl" object.
  for (const char* bad : {"", "onlyone", "a.!!!.c", "a.e30.c" /* {} */}) {
    EXPECT_EQ(LabTokenTenant(bad), "") << bad;
  }
}

TEST(LabRendezvousTest, StartRefusesWhatItCannotServeSafely) {
  const LoopbackPki pki = MakeLoopbackPki();
  const struct {
    std::string bind;
    std::string cert;
    Transport::ErrorCode code;
  } cases[] = {
      {"192.0.2.1", pki.server.Pem(), Transport::ErrorCode::invalid_arg},
      {"localhost", pki.server.Pem(), Transport::ErrorCode::invalid_arg},
      {"127.0.0.1", "not a certificate", Transport::ErrorCode::identity_invalid},
  };
  // Each case has one thing wrong: the first two pair a good certificate with a bind address that
  // is not numeric loopback, the third does the reverse. The constructor takes them all; the error
  // comes from Start.
  for (const auto& c : cases) {
    LabRendezvous lab({c.bind, 0, c.cert, pki.serverKey.PrivatePem(), ""});
    EXPECT_EQ(lab.Start().code, c.code) << c.bind;
  }
  LabRendezvous lab({"127.0.0.1", 0, pki.server.Pem(), pki.serverKey.PrivatePem(), ""});
  ASSERT_TRUE(lab.Start().IsOk());
  // Port 0 lets the system pick a free port, so the number is read back after Start.
  EXPECT_NE(lab.Port(), 0);
  EXPECT_EQ(lab.Url(), "wss://127.0.0.1:" + std::to_string(lab.Port()) + "/");
  lab.Stop();
  lab.Stop(); // twice is harmless
}

TEST(LabRendezvousTest, CommandRefusesBadArguments) {
  const std::vector<std::vector<std::string>> cases = {
      {"rendezvous", "--bogus"},         {"rendezvous", "--port", "x"},
      {"rendezvous", "--port", "70000"}, {"rendezvous", "--machine", "not-a-uuid"},
      {"rendezvous", "--bind"},
  };
  for (const auto& args : cases) {
    std::vector<std::string> owned = args;
    owned.insert(owned.begin(), "quorvane-lab");
    // argv points into the strings of owned, which must not grow or go away before the call
    // returns.
    std::vector<char*> argv;
    for (auto& a : owned)
      argv.push_back(a.data());
    EXPECT_EQ(RunRendezvousCommand(static_cast<int>(argv.size()), argv.data()), 2) << args[1];
  }
}

} // namespace
} // namespace Quorvane::Lab
