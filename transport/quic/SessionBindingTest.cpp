/*
 * Checks the binding proof at two levels. The first cases call ComputeProof, VerifyPeerProof and
 * DeriveKey directly on chosen keys and exporter values; the later ones step two BindingProof
 * states over a loopback QUIC pair, the host before the client in each pass, until both settle or
 * the client fails. Refusals are observed through a log sink that fills a global list, so a test
 * that reads the list has to install the sink, clear the list and take the sink out again.
 */
#include "transport/quic/SessionBinding.h"

#include <gtest/gtest.h>

#include <cstring>
#include <new>

#include "transport/base/Clock.h"
#include "transport/base/Log.h"
#include "transport/quic/QuicConnection.h"
#include "transport/quic/testing/QuicTestPeer.h"

namespace Quorvane::Transport::Bind {
namespace {

std::vector<std::string> gLines;
void Capture(const char* tag, const char* message) {
  gLines.push_back(std::string(tag) + ": " + message);
}

// The session id is 0 to 15 whatever the argument, so two bindings made with different key bytes
// differ in the key alone and a refusal between them can only come from the key.
std::shared_ptr<SessionBinding> MakeBinding(uint8_t keyByte) {
  uint8_t sid[16], key[32];
  for (int i = 0; i < 16; ++i)
    sid[i] = static_cast<uint8_t>(i);
  std::memset(key, keyByte, sizeof(key));
  return std::make_shared<SessionBinding>(sid, key);
}

TEST(SessionBindingProof, RolesDifferAndEachSideChecksTheOther) {
  auto binding = MakeBinding(0x42);
  uint8_t exporter[32];
  std::memset(exporter, 0x11, sizeof(exporter));
  Proof host = ComputeProof(*binding, Role::host, exporter);
  Proof client = ComputeProof(*binding, Role::client, exporter);
  EXPECT_NE(host, client);
  EXPECT_TRUE(VerifyPeerProof(*binding, Role::client, exporter, host.data(), 16));
  EXPECT_TRUE(VerifyPeerProof(*binding, Role::host, exporter, client.data(), 16));
  // A side's own proof is not the peer's.
  EXPECT_FALSE(VerifyPeerProof(*binding, Role::host, exporter, host.data(), 16));
  // Another exporter value (another connection) gives another proof.
  exporter[31] ^= 1;
  // host still holds the proof over the earlier exporter value. A single flipped bit in the last
  // of the 32 bytes must be enough for a refusal.
  EXPECT_FALSE(VerifyPeerProof(*binding, Role::client, exporter, host.data(), 16));
}

TEST(SessionBindingProof, MalformedAndTamperedProofsAreLoggedOnce) {
  auto binding = MakeBinding(0x42);
  uint8_t exporter[32] = {};
  Proof host = ComputeProof(*binding, Role::host, exporter);
  Log::SetSink(Capture);
  gLines.clear();
  EXPECT_FALSE(VerifyPeerProof(*binding, Role::client, exporter, host.data(), 15));
  // A null proof is logged with len=0 whatever length came with it: 16 is passed here, and the
  // second expected message says 0.
  EXPECT_FALSE(VerifyPeerProof(*binding, Role::client, exporter, nullptr, 16));
  // One flipped bit with the length left right gets past the malformed check, so the refusal must
  // come from the comparison. The log names the peer's role, host, since the checking side is the
  // client.
  host[7] ^= 0x10;
  EXPECT_FALSE(VerifyPeerProof(*binding, Role::client, exporter, host.data(), 16));
  // Taken out before the assertions: a failing ASSERT_EQ returns from the test at once and would
  // leave Capture installed for the tests after it.
  Log::SetSink(nullptr);
  ASSERT_EQ(gLines.size(), 3u);
  EXPECT_EQ(gLines[0], "Transport: binding proof rejected reason=malformed len=15");
  EXPECT_EQ(gLines[1], "Transport: binding proof rejected reason=malformed len=0");
  EXPECT_EQ(gLines[2], "Transport: binding proof rejected reason=binding_failed peer=host");
}

TEST(SessionBindingProof, KeyIsWipedOnDestructionAndDerivedKeysDependOnLabel) {
  // The object is built inside a local byte array that outlives it, so the key's bytes can still
  // be looked at once the destructor has run.
  alignas(SessionBinding) uint8_t storage[sizeof(SessionBinding)];
  uint8_t sid[16] = {1}, key[32];
  std::memset(key, 0x77, sizeof(key));
  auto* b = new (storage) SessionBinding(sid, key);
  auto k1 = DeriveKey(*b, "punch-a");
  auto k2 = DeriveKey(*b, "punch-b");
  EXPECT_NE(k1, k2);
  const uint8_t* keyAt = b->Key();
  // Worked out while the object is alive, because Key() may not be called after the destructor.
  size_t offset = static_cast<size_t>(keyAt - storage);
  b->~SessionBinding();
  for (size_t i = 0; i < 32; ++i)
    EXPECT_EQ(storage[offset + i], 0) << i;
}

// client and host hold the latest Step results. They have no initial value; the pump evaluates its
// condition before anything else, and that first call sets both.
struct ExchangeResult {
  uint8_t client, host;
  BindingProof clientState, hostState;
};

// Runs the exchange over a real loopback QUIC pair; the host writes `extra` after its proof.
ExchangeResult RunExchange(std::shared_ptr<SessionBinding> clientBinding,
                           std::shared_ptr<SessionBinding> hostBinding, const std::string& extra) {
  // The hook goes into the pair empty and is filled afterwards, because the certificate it must
  // accept is made in the pair's constructor. It is filled before Start, so it is in place when
  // the handshake runs.
  auto holder = std::make_shared<QuicVerifyHook>();
  Testing::PairOptions options;
  options.verifier = holder;
  Testing::LoopbackPair pair(std::move(options));
  *holder = *Testing::AcceptLeaf(pair.hostCertDer);
  EXPECT_TRUE(pair.host->Start().IsOk());
  EXPECT_TRUE(pair.client->Start().IsOk());
  ExchangeResult r;
  r.clientState.role = Role::client;
  r.clientState.binding = clientBinding;
  r.hostState.role = Role::host;
  r.hostState.binding = hostBinding;
  bool extraWritten = false;
  std::vector<uint8_t> seenByHost;
  pair.PumpUntil(
      [&] {
        uint64_t now = SteadyNowMs();
        r.host = BindingProof::Step(r.hostState, *pair.host, now);
        // The condition runs once per pump pass, so the flag keeps extra from being written again.
        // Waiting for sent puts extra behind the proof on the stream.
        if (r.hostState.sent && !extraWritten) {
          pair.host->SendStream(0).Write(reinterpret_cast<const uint8_t*>(extra.data()),
                                         extra.size(), false);
          extraWritten = true;
        }
        r.client = BindingProof::Step(r.clientState, *pair.client, now);
        if (r.client == BindingProof::failed)
          return true; // the host then waits in vain
        return r.host != BindingProof::pending && r.client != BindingProof::pending &&
               r.clientState.buffer.size() >= extra.size();
      },
      5000);
  // What the stream still holds is appended behind what Step had already read, which keeps the
  // bytes in stream order for the caller's comparison.
  if (r.client == BindingProof::verified) {
    // The remainder after the proof stays with the owner.
    std::vector<uint8_t> more;
    pair.client->RecvStream(0).Read(more);
    r.clientState.buffer.insert(r.clientState.buffer.end(), more.begin(), more.end());
  }
  return r;
}

TEST(SessionBindingProof, BothRolesVerifyOverQuicAndKeepTheRemainder) {
  auto binding = MakeBinding(0x42);
  std::string extra(100, 'x');
  ExchangeResult r = RunExchange(binding, binding, extra);
  EXPECT_EQ(r.client, BindingProof::verified);
  EXPECT_EQ(r.host, BindingProof::verified);
  EXPECT_EQ(std::string(r.clientState.buffer.begin(), r.clientState.buffer.end()), extra);
  EXPECT_TRUE(r.hostState.buffer.empty());
  // Settled, neither side keeps the key for the connection's remaining life (a standby's).
  EXPECT_EQ(r.clientState.binding, nullptr);
  EXPECT_EQ(r.hostState.binding, nullptr);
  // Both states have dropped their references and the parameters of RunExchange are gone, so the
  // local variable is the last owner.
  EXPECT_EQ(binding.use_count(), 1);
}

TEST(SessionBindingProof, AHostWithAnotherKeyIsRefusedAndTheClientNeverAnswers) {
  ExchangeResult r = RunExchange(MakeBinding(0x42), MakeBinding(0x43), "");
  EXPECT_EQ(r.client, BindingProof::failed);
  EXPECT_EQ(r.clientState.code, ErrorCode::binding_failed);
  EXPECT_STREQ(r.clientState.why, "peer proof mismatch");
  EXPECT_FALSE(r.clientState.sent);
  // The pump stops as soon as the client fails, when the host may still be pending. The test
  // therefore rules out verified and does not ask for failed.
  EXPECT_NE(r.host, BindingProof::verified);
  EXPECT_EQ(r.clientState.binding, nullptr) << "a failed proof keeps the key";
}

TEST(SessionBindingProof, StepFailuresBeforeTheProof) {
  Testing::PairOptions options;
  // This hook refuses whatever chain it is shown, so the exchange must fail with the hook's own
  // code, cert_expired, and not with a proof error.
  options.verifier = std::make_shared<QuicVerifyHook>(
      [](const PeerCertChain&) { return ErrorCode::cert_expired; });
  Testing::LoopbackPair pair(std::move(options));
  BindingProof noBinding;
  // Stepped before either end is started: a missing binding settles the exchange on the first
  // step, without a handshake.
  EXPECT_EQ(BindingProof::Step(noBinding, *pair.client, 0), BindingProof::failed);
  EXPECT_EQ(noBinding.code, ErrorCode::invalid_arg);
  EXPECT_STREQ(noBinding.why, "no binding");

  ASSERT_TRUE(pair.host->Start().IsOk());
  ASSERT_TRUE(pair.client->Start().IsOk());
  BindingProof state;
  state.binding = MakeBinding(1);
  pair.PumpUntil([&] {
    return BindingProof::Step(state, *pair.client, SteadyNowMs()) != BindingProof::pending;
  });
  EXPECT_EQ(state.status, BindingProof::failed);
  EXPECT_EQ(state.code, ErrorCode::cert_expired);
  EXPECT_EQ(state.binding, nullptr) << "a failed proof keeps the key";
}

} // namespace
} // namespace Quorvane::Transport::Bind
