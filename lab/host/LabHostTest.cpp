/*
 * Drives a LabHost over loopback UDP: the echo, the binding proof in front of it, the answers to
 * punch probes, the wake given to a service, and refused settings. The host works on its own I/O
 * thread, while a client here has none and moves only inside PumpUntil, so a test waits by pumping
 * or by reading a bare socket. What a service notes on the host's thread reaches the test through
 * atomics.
 */
#include "lab/host/LabHost.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "transport/base/Clock.h"

namespace Quorvane::Lab {
namespace {

using namespace Quorvane::Transport;

// A client connection to the lab host, pumped from the test's thread.
struct Client {
  // Members are destroyed in reverse order, so conn goes before the socket and context it was
  // given raw pointers to. Keep conn last.
  QuicContext context;
  Net::UdpSocket socket;
  std::unique_ptr<QuicConnection> conn;

  // GoogleTest's ASSERT macros return from the function and cannot be used in a constructor, so a
  // failed step is recorded by EXPECT and construction carries on.
  Client(const LabHost& host, std::vector<uint8_t> leafDer) {
    EXPECT_TRUE(context.Init(QuicSettings{}).IsOk());
    Net::Address any;
    any.Parse("127.0.0.1", 0);
    EXPECT_TRUE(socket.Open(false).IsOk());
    EXPECT_TRUE(socket.BindTo(any).IsOk());
    QuicConnectionParams p;
    p.context = &context;
    p.socket = &socket;
    p.peer = host.Address();
    p.serverName = "localhost";
    // Accepts exactly the leaf the host presents, compared byte for byte, instead of building
    // trust up to a CA. The hook holds its own copy of the DER.
    p.verifier = std::make_shared<QuicVerifyHook>([leafDer](const PeerCertChain& chain) {
      return chain.front() == leafDer ? ErrorCode::ok : ErrorCode::cert_untrusted;
    });
    conn = std::make_unique<QuicConnection>(std::move(p));
  }

  // Runs the connection until done holds or the time is up. done is asked before the deadline is
  // looked at, so a condition that is already true succeeds at once, and it may do work of its
  // own, such as reading streams, because it runs once per turn.
  bool PumpUntil(const std::function<bool()>& done, int timeoutMs = 5000) {
    uint64_t deadline = SteadyNowMs() + timeoutMs;
    uint8_t buf[2048];
    while (!done()) {
      if (SteadyNowMs() > deadline)
        return false;
      if (conn->TimeoutMs() == 0)
        conn->OnTimeout();
      (void)conn->Flush(SteadyNowMs());
      Net::Address from;
      ptrdiff_t n = socket.RecvFrom(buf, sizeof(buf), from, 2);
      // Empties the socket before going round again, so a burst reaches the connection as a whole
      // before done is asked.
      while (n > 0) {
        conn->Receive(buf, static_cast<size_t>(n), from, SteadyNowMs());
        n = socket.RecvFrom(buf, sizeof(buf), from, 0);
      }
    }
    return true;
  }
};

// The session id is the same on every call, so two bindings made with different key bytes disagree
// in the key alone.
std::shared_ptr<Bind::SessionBinding> Binding(uint8_t keyByte) {
  uint8_t sid[16] = {3, 1, 4}, key[32];
  std::memset(key, keyByte, sizeof(key));
  return std::make_shared<Bind::SessionBinding>(sid, key);
}

TEST(LabHost, EchoesEveryChannelAndDatagrams) {
  LabHost host;
  ASSERT_TRUE(host.Start().IsOk());
  EXPECT_NE(host.Port(), 0);
  Client client(host, host.LeafDer());
  ASSERT_TRUE(client.conn->Start().IsOk());
  ASSERT_TRUE(client.PumpUntil([&] { return client.conn->IsEstablished(); }));
  std::vector<uint8_t> sent[8], got[8];
  // Each channel carries its own text, so bytes echoed on the wrong channel show up in the
  // comparison below.
  for (uint8_t c = 0; c < 8; ++c) {
    std::string text = "frame on channel " + std::to_string(c);
    sent[c].assign(text.begin(), text.end());
    client.conn->SendStream(c).Write(sent[c].data(), sent[c].size(), false);
  }
  std::vector<uint8_t> datagram(1100, 0x5A);
  client.conn->SendDatagram(datagram.data(), datagram.size());
  std::vector<uint8_t> echoed;
  ASSERT_TRUE(client.PumpUntil([&] {
    for (uint8_t c : client.conn->ReadableChannels())
      client.conn->RecvStream(c).Read(got[c]);
    client.conn->ReceiveDatagrams([&](const uint8_t* p, size_t n) { echoed.assign(p, p + n); });
    // Waits only for enough bytes. A channel that returned too many also ends the wait and is
    // caught by the exact comparison afterwards.
    for (int c = 0; c < 8; ++c) {
      if (got[c].size() < sent[c].size())
        return false;
    }
    return !echoed.empty();
  }));
  for (int c = 0; c < 8; ++c)
    EXPECT_EQ(got[c], sent[c]) << c;
  EXPECT_EQ(echoed, datagram);
  EXPECT_EQ(host.Accepted(), 1u);
  host.Stop();
  // Stopping a host that has already stopped must be harmless.
  host.Stop();
}

TEST(LabHost, BindingProofGuardsTheEcho) {
  for (bool sameKey : {true, false}) {
    SCOPED_TRACE(sameKey ? "same key" : "other key");
    LabHostConfig config;
    config.binding = Binding(0x21);
    LabHost host(config);
    ASSERT_TRUE(host.Start().IsOk());
    Client client(host, host.LeafDer());
    ASSERT_TRUE(client.conn->Start().IsOk());
    Bind::BindingProof proof;
    proof.role = Role::client;
    proof.binding = sameKey ? Binding(0x21) : Binding(0x22);
    // Each pass of the pump moves the proof one step, until it leaves pending either way.
    ASSERT_TRUE(client.PumpUntil([&] {
      return Bind::BindingProof::Step(proof, *client.conn, SteadyNowMs()) !=
             Bind::BindingProof::pending;
    }));
    if (!sameKey) {
      EXPECT_EQ(proof.status, Bind::BindingProof::failed);
      EXPECT_EQ(proof.code, ErrorCode::binding_failed);
      continue;
    }
    ASSERT_EQ(proof.status, Bind::BindingProof::verified);
    const uint8_t hello[] = "after the proof";
    client.conn->SendStream(0).Write(hello, sizeof(hello), false);
    // Bytes the proof read beyond its own end are in proof.buffer and no longer in the stream, so
    // counting starts from them. The 16 expected bytes are the 15 characters and the closing zero.
    std::vector<uint8_t> got = proof.buffer;
    ASSERT_TRUE(client.PumpUntil([&] {
      client.conn->RecvStream(0).Read(got);
      return got.size() >= sizeof(hello);
    }));
    EXPECT_EQ(std::vector<uint8_t>(hello, hello + sizeof(hello)), got);
  }
}

// More probes than one wake-up reads, queued before the host looks, every other one forged:
// each genuine probe gets exactly one answer, so no datagram of a batch is skipped, read twice
// or judged by another's bytes, and what one wake-up leaves is read on the next.
TEST(LabHost, AnswersEveryGenuineProbeOfABurstLongerThanOneWake) {
  LabHostConfig config;
  config.binding = Binding(0x21);
  LabHost host(config);
  ASSERT_TRUE(host.Start().IsOk());
  Ice::PunchKeys keys;
  // Derived for the client role, so OwnToken makes what a client sends and CheckPeerToken accepts
  // what the host sends.
  keys.Derive(config.binding->SessionId(), config.binding->Key(),
              static_cast<uint8_t>(Role::client));
  Net::UdpSocket socket;
  Net::Address local;
  local.Parse("127.0.0.1", 0);
  ASSERT_TRUE(socket.Open(false).IsOk());
  ASSERT_TRUE(socket.BindTo(local).IsOk());

  constexpr size_t kProbes = 300;
  std::vector<uint8_t> burst(kProbes * Ice::kPunchTokenPacketSize);
  std::vector<uint16_t> sizes(kProbes, Ice::kPunchTokenPacketSize);
  for (size_t i = 0; i < kProbes; ++i) {
    uint8_t* packet = burst.data() + i * Ice::kPunchTokenPacketSize;
    Ice::BuildPunchToken(Ice::kPunchProbe, keys.OwnToken(Ice::kPunchProbe), packet);
    // Spoils one bit of the last byte and leaves length and kind as they were, so only the token
    // check can tell. With 300 probes, i = 1, 3 ... 299 are spoilt and 150 genuine ones remain.
    if (i % 2 == 1)
      packet[Ice::kPunchTokenPacketSize - 1] ^= 0x01;
  }
  ASSERT_EQ(socket.SendBatch(burst.data(), sizes.data(), kProbes, host.Address()), kProbes);

  // forged counts replies, not the spoilt probes: packets that parse as punch tokens but are no
  // answer, or carry a token the keys reject.
  size_t answers = 0, forged = 0;
  const uint64_t deadline = SteadyNowMs() + 5000;
  uint8_t buf[64];
  // After the last answer expected, listen a little longer for any answer too many.
  uint64_t quietUntil = 0;
  while (SteadyNowMs() < deadline && (quietUntil == 0 || SteadyNowMs() < quietUntil)) {
    Net::Address from;
    const ptrdiff_t n = socket.RecvFrom(buf, sizeof buf, from, 20);
    uint8_t kind = 0;
    const uint8_t* token = nullptr;
    if (n > 0 && Ice::ParsePunchToken(buf, static_cast<size_t>(n), kind, token)) {
      if (kind == Ice::kPunchAnswer && keys.CheckPeerToken(kind, token))
        ++answers;
      else
        ++forged;
    }
    // Set once, at the 150th answer. A run that falls short leaves it at 0, uses the whole five
    // seconds and then fails on the count.
    if (answers == kProbes / 2 && quietUntil == 0)
      quietUntil = SteadyNowMs() + 200;
  }
  EXPECT_EQ(answers, kProbes / 2);
  EXPECT_EQ(forged, 0u);
  host.Stop();
}

// A service whose own thread produces messages asks for the host's turn through the wake it was
// given; it must hold one before its first turn, and one asked for from another thread must run.
TEST(LabHost, GivesEachServiceAWakeBeforeItsFirstTurn) {
  // Service runs on the host's thread while the test reads the fields. wake itself is not atomic:
  // it is stored before wakeGiven is set, and the test calls it only after seeing wakeGiven.
  struct Probe final : LabPeerService {
    std::atomic<bool> wakeGiven{false}, servedWithoutWake{false};
    std::atomic<int> turns{0};
    std::function<void()> wake;
    void Feed(const uint8_t*, size_t) override {}
    void Rebind() override {}
    void Service(QuicConnection&, uint64_t) override {
      // Stays true once set, so one early turn is still seen after later good ones.
      servedWithoutWake = servedWithoutWake || !wakeGiven;
      ++turns;
    }
    uint64_t NextWakeMs(uint64_t nowMs) const override { return nowMs + 60000; }
    void SetWake(std::function<void()> w) override {
      wake = std::move(w);
      wakeGiven = true;
    }
  };
  // A borrowed pointer: the service belongs to the host, so it is used only before host.Stop().
  std::atomic<Probe*> probe{nullptr}; // the host's, made on its I/O thread
  LabHostConfig config;
  config.makeService = [&]() -> std::unique_ptr<LabPeerService> {
    auto made = std::make_unique<Probe>();
    probe = made.get();
    return made;
  };
  LabHost host(config);
  ASSERT_TRUE(host.Start().IsOk());
  Client client(host, host.LeafDer());
  ASSERT_TRUE(client.conn->Start().IsOk());
  ASSERT_TRUE(client.PumpUntil([&] { return probe && probe.load()->turns > 0; }));
  Probe& service = *probe.load();
  ASSERT_TRUE(service.wakeGiven);
  EXPECT_FALSE(service.servedWithoutWake);
  const int before = service.turns;
  // The call comes from a thread that is neither the host's nor the test's. The count was taken
  // beforehand, so a turn run during the join still counts.
  std::thread([&] { service.wake(); }).join();
  EXPECT_TRUE(client.PumpUntil([&] { return service.turns > before; }));
  host.Stop();
}

TEST(LabHost, RefusesNonLoopbackAndBadArguments) {
  LabHostConfig config;
  config.bindAddress = "0.0.0.0";
  LabHost host(config);
  EXPECT_EQ(host.Start().code, ErrorCode::invalid_arg);
  // A relay the host would sit behind must be loopback of the host's own family.
  for (const char* relayIp : {"10.0.0.1", "::1"}) {
    // The first address is not loopback. The second is, but it is IPv6 while the default bind
    // address is IPv4.
    auto relay = std::make_shared<LabHostRelay>();
    relay->address.Parse(relayIp, 3479);
    LabHostConfig behind;
    behind.relay = relay;
    LabHost relayed(behind);
    EXPECT_EQ(relayed.Start().code, ErrorCode::invalid_arg) << relayIp;
  }
  // 70000 is above 65535, the highest port. Each bad command line must return 2 before a host
  // starts, since a running host would keep the call from returning.
  const char* badPort[] = {"host", "--port", "70000"};
  EXPECT_EQ(RunHostCommand(3, const_cast<char**>(badPort)), 2);
  const char* unknown[] = {"host", "--verbose"};
  EXPECT_EQ(RunHostCommand(2, const_cast<char**>(unknown)), 2);
  const char* missing[] = {"host", "--bind"};
  EXPECT_EQ(RunHostCommand(2, const_cast<char**>(missing)), 2);
}

} // namespace
} // namespace Quorvane::Lab
