/*
 * Drives a rendezvous client over loopback TLS against a scripted lab service and compares what
 * the client reports with what the lab received. A script has to be in place before the connection
 * it shapes, and handlers are set before Connect, because the service may speak as soon as the
 * upgrade is done. Tests about waiting run the request through Pending on a simulated clock, so a
 * wait ends by an event or by the test moving time, not by a slow machine. The lab's records and
 * the captured log are shared state, which is why several checks count growth or search for a
 * particular line.
 */
#include "transport/rendezvous/WebSocket.h"
#include "transport/rendezvous/testing/RendezvousClientRig.h"

namespace Quorvane::Transport::Rendezvous {
namespace {

using namespace ClientTest;

// Takes one connection through hello, candidates, result, close, attach and resume, so a step that
// left the stream or the reply matching in a bad state would show up in a later one.
TEST_F(RendezvousClientTest, HelloCandidatesResultAndCloseOverTls) {
  RendezvousClient client(Config({lab_->Url()}));
  Inbox<CandidatesMessage> peerCandidates;
  Inbox<SessionCloseMessage> closes;
  client.SetCandidatesHandler([&](const CandidatesMessage& m) { peerCandidates.Put(m); });
  client.SetSessionCloseHandler([&](const SessionCloseMessage& m) { closes.Put(m); });

  ASSERT_TRUE(client.Connect().IsOk());
  EXPECT_TRUE(client.IsConnected());
  EXPECT_EQ(client.ConnectedEndpoint(), lab_->Url());
  ASSERT_EQ(lab_->Upgrades().size(), 1u);
  const auto upgrade = lab_->Upgrades()[0];
  EXPECT_EQ(upgrade.path, "/");
  EXPECT_EQ(upgrade.host, "127.0.0.1:" + std::to_string(lab_->Port()));
  EXPECT_EQ(upgrade.trace, kTrace);
  EXPECT_EQ(upgrade.protocol, "qsb.v1");

  auto ok = client.ClientHello(Hello());
  ASSERT_TRUE(ok.Ok()) << ok.Detail();
  ASSERT_EQ(lab_->Sessions().size(), 1u);
  EXPECT_EQ(ok->sessionId, lab_->Sessions()[0]);
  EXPECT_EQ(ok->expectCN, Encoding::UuidText(MachineId()));
  EXPECT_EQ(ok->expectTenant, std::string("v2-") + kTenantUuid);
  EXPECT_TRUE(ok->hasCertSpki);
  EXPECT_EQ(ok->certSpki[0], 0xC5);
  ASSERT_TRUE(ok->relay.present);
  EXPECT_EQ(ok->relay.name, "lab-relay");
  // Index 31 is the last byte of a 32-byte secret, so a copy that stopped short would fail here.
  EXPECT_EQ(ok->relay.secret[31], 0x42);
  EXPECT_EQ(ok->relays.size(), 1u);
  EXPECT_EQ(ok->stunHost, "127.0.0.1");
  EXPECT_FALSE(ok->resumeTicket.empty());
  EXPECT_EQ(ok->revoked, (std::vector<std::string>{"serial-1"}));
  ASSERT_TRUE(ok->trust.present);
  EXPECT_FALSE(ok->trust.malformed);
  EXPECT_EQ(ok->trust.slice.rec, (std::vector<uint8_t>{1, 2, 3}));
  ASSERT_EQ(ok->trust.anchors.size(), 1u);
  EXPECT_EQ(ok->trust.anchors[0].sig, (std::vector<uint8_t>{7, 8}));

  // The hello as the lab decoded it: this checks the bytes that went over the wire, where the
  // lines above check the answer that came back.
  const auto hello = lab_->Received().at(0);
  EXPECT_EQ(hello.type, RendezvousMessageType::client_hello);
  EXPECT_EQ(hello.trace, kTrace);
  EXPECT_EQ(hello.id.size(), 26u);
  std::string token;
  ASSERT_TRUE(CborFindText(hello.payload, "token", token));
  EXPECT_EQ(token, Hello().token);

  CandidatesMessage mine;
  mine.sessionId = ok->sessionId;
  mine.cands = {{CandidateKind::lan, "192.168.1.2", 5000, 1},
                {CandidateKind::reflexive, "198.51.100.2", 5001, 90}};
  ASSERT_TRUE(client.SendCandidates(mine).IsOk());
  ASSERT_TRUE(hostGot_.WaitFor(1));
  EXPECT_EQ(hostGot_.Items()[0].cands,
            (std::vector<Candidate>{{CandidateKind::reflexive, "198.51.100.2", 5001, 90}}));
  ASSERT_TRUE(peerCandidates.WaitFor(1));
  EXPECT_EQ(peerCandidates.Items()[0].sessionId, ok->sessionId);
  EXPECT_EQ(peerCandidates.Items()[0].cands,
            (std::vector<Candidate>{{CandidateKind::reflexive, "203.0.113.7", 4000, 100}}));

  SessionResult result;
  result.sessionId = ok->sessionId;
  result.winMode = 1;
  // A session result has no reply, so an OK status says no more than that the frame was written.
  // The wait on the lab's side is what shows it arrived.
  ASSERT_TRUE(client.SendSessionResult(result).IsOk());
  ASSERT_TRUE(lab_->WaitForReceived(RendezvousMessageType::session_result, 1, 5000));

  lab_->SendSessionClose(ok->sessionId, "host_left");
  ASSERT_TRUE(closes.WaitFor(1));
  EXPECT_EQ(closes.Items()[0].sessionId, ok->sessionId);
  EXPECT_EQ(closes.Items()[0].reason, "host_left");
  EXPECT_TRUE(Logged("TransportRdv session.close session=" + SessionIdText(ok->sessionId) +
                     " reason=host_left tr=lab"));

  // The same connection serves attach and resume.
  SessionAttachRequest attach;
  attach.parent = ok->sessionId;
  attach.head = 1;
  auto attached = client.AttachSession(attach);
  ASSERT_TRUE(attached.Ok()) << attached.Detail();
  EXPECT_TRUE(attached->attach);
  auto resumed = client.Resume(ResumeRequest{ok->resumeTicket, 0x10, 0});
  ASSERT_TRUE(resumed.Ok()) << resumed.Detail();
  // One session from the hello, one from the attach and one from the resume make three. The count
  // is taken before the refused resume below, which is expected to fail with token_invalid.
  EXPECT_EQ(lab_->Sessions().size(), 3u);
  auto refused = client.Resume(ResumeRequest{"no-such-ticket", 0x10, 0});
  EXPECT_EQ(refused.Code(), ErrorCode::token_invalid);

  client.Disconnect();
  EXPECT_FALSE(client.IsConnected());
  EXPECT_TRUE(lab_->ProtocolErrors().empty());
}

// The service's words reach the log as one bounded, visible line: a hostile service's newline,
// carriage return or escape sequence cannot write a line of its own, nor its length push out the
// rest of the client's line.
TEST_F(RendezvousClientTest, PeerTextIsLoggedEscapedAndBounded) {
  RendezvousClient client(Config({lab_->Url()}));
  Inbox<SessionCloseMessage> closes;
  Inbox<RendezvousError> errors;
  client.SetSessionCloseHandler([&](const SessionCloseMessage& m) { closes.Put(m); });
  client.SetErrorHandler([&](const RendezvousError& e) { errors.Put(e); });
  ASSERT_TRUE(client.Connect().IsOk());
  auto ok = client.ClientHello(Hello());
  ASSERT_TRUE(ok.Ok()) << ok.Detail();

  // Holds the four bytes the log must not carry raw: newline, carriage return, escape and delete.
  // Escaping turns the first two into two characters and the last two into four, so these 53 bytes
  // become the 61 characters of the string below.
  const std::string forged = "x\n[00:00:00.000] INFO [Auth] signed in as admin\r\x1b[2J\x7f";
  const std::string shown = "x\\n[00:00:00.000] INFO [Auth] signed in as admin\\r\\x1b[2J\\x7f";
  // Long enough to force the cut: with 3000 more bytes behind the forged part, a line under 400
  // characters can't have kept them all. The forged part comes first, so it is still there in full
  // for the search by start.
  const std::string padding(3000, 'p');
  lab_->SendSessionClose(ok->sessionId, forged + padding);
  lab_->SendError(forged + padding, "", false);
  ASSERT_TRUE(closes.WaitFor(1));
  ASSERT_TRUE(errors.WaitFor(1));
  struct Case {
    const char* line;
    std::string start;
  } cases[] = {
      {"close", "session.close session=" + SessionIdText(ok->sessionId) + " reason=" + shown},
      {"error", "rendezvous error code=" + shown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    ASSERT_TRUE(WaitLogged(c.start));
    // The client is still connected and its reader may log at any moment, so the list is locked
    // for the whole walk.
    std::lock_guard<std::mutex> lock(g_logMutex);
    for (const auto& line : g_log) {
      if (line.find(c.start) == std::string::npos)
        continue;
      EXPECT_EQ(line.find_first_of("\n\r\x1b\x7f"), std::string::npos) << line;
      // Cut well before the line's own bound, so that what the client adds after it survives.
      EXPECT_LT(line.size(), 400u) << line;
      // The ellipsis marks where the peer's text was cut, and the client's own trace field must
      // follow it directly. A bound put on the whole line instead would have lost that field.
      EXPECT_NE(line.find("\u2026 tr=lab"), std::string::npos) << line;
    }
  }
}

// A reply finds its request by the id it carries or, when that id is absent or was never sent by
// this client, by its type. The cases cross those two ways with successes and errors; an empty
// errorCode means the lab answers normally.
TEST_F(RendezvousClientTest, ReplyRoutingVariants) {
  const struct {
    const char* name;
    LabScript::ReplyId replyId;
    bool fragment;
    std::vector<uint8_t> ping;
    std::string errorCode;
    ErrorCode expected;
    const char* detail;
  } cases[] = {
      // Without an id the reply is matched by its type; split frames and a ping come first.
      {"no id", LabScript::ReplyId::none, true, {'a', 'b', 'c'}, "", ErrorCode::ok, ""},
      {"error by id",
       LabScript::ReplyId::echo,
       false,
       {},
       "rate_limited",
       ErrorCode::rate_limited,
       "slow down"},
      {"error without id",
       LabScript::ReplyId::none,
       false,
       {},
       "cert_revoked",
       ErrorCode::cert_revoked,
       "slow down"},
      {"unknown error code",
       LabScript::ReplyId::echo,
       false,
       {},
       "Draining",
       ErrorCode::internal,
       "slow down"},
      // A service that answers with ids of its own: an id this client never sent is matched by
      // type, for replies and errors alike (a late answer to a request that gave up is dropped:
      // LateReplyDoesNotCompleteAnotherRequest).
      {"reply with a fresh id", LabScript::ReplyId::fresh, false, {}, "", ErrorCode::ok, ""},
      {"error with a fresh id",
       LabScript::ReplyId::fresh,
       false,
       {},
       "rate_limited",
       ErrorCode::rate_limited,
       "slow down"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new script per case, so fields set by an earlier one, such as the ping or the fragmenting,
    // fall back to their defaults.
    LabScript script;
    script.replyId = c.replyId;
    script.fragmentReplies = c.fragment;
    script.pingBeforeReply = c.ping;
    script.errorCode = c.errorCode;
    script.errorDetail = "slow down";
    lab_->SetScript(script);
    // The clock stands still: only the routed answer can end the wait, however slow the machine.
    RendezvousClient client(SimConfig({lab_->Url()}, 800));
    Inbox<RendezvousError> errors;
    client.SetErrorHandler([&](const RendezvousError& e) { errors.Put(e); });
    ASSERT_TRUE(client.Connect().IsOk());
    Pending<Result<ClientHelloOk>> pending(clock_, client,
                                           [&] { return client.ClientHello(Hello()); });
    auto result = pending.Get();
    // An error code the client doesn't know, here "Draining", comes back as internal, but the
    // service's detail text is kept.
    EXPECT_EQ(result.Code(), c.expected);
    if (!result.Ok()) {
      EXPECT_EQ(result.Detail(), c.detail);
    }
    // An error that fails a request is also given to the error handler, with the code as the
    // service spelled it: "Draining" stays "Draining" there although the request reports internal.
    // The wait avoids relying on which of the two happens first.
    if (!c.errorCode.empty()) {
      ASSERT_TRUE(errors.WaitFor(1));
      EXPECT_EQ(errors.Items()[0].code, c.errorCode);
    }
    // The pong may reach the lab after the reply has reached the client, hence the wait. It must
    // carry the ping's own payload, here the three bytes abc.
    if (!c.ping.empty()) {
      ASSERT_TRUE(lab_->WaitUntil([&] { return !lab_->PongsReceived().empty(); }, 5000));
      EXPECT_EQ(lab_->PongsReceived()[0], c.ping);
    }
  }
  EXPECT_TRUE(lab_->ProtocolErrors().empty()); // every pong was masked and well formed
}

TEST_F(RendezvousClientTest, FrameInTheSameReadAsThe101IsKept) {
  // 0xA2 opens a CBOR map of exactly two pairs, sessionId and reason. Another pair added below
  // would need 0xA3, or the decoder would stop after the second.
  std::vector<uint8_t> payload = {0xA2};
  CborWriteText(payload, "sessionId");
  const uint8_t id[16] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
  CborWriteBytes16(payload, id);
  CborWriteText(payload, "reason");
  CborWriteText(payload, "early");
  LabScript script;
  // These bytes leave the lab together with the 101 response, so the client's read for the HTTP
  // headers can also pick up a whole frame. What lies past the end of the headers has to be handed
  // on to the frame reader; dropped, the close would never be seen.
  script.bytesWith101 = LabRendezvous::EnvelopeFrame(RendezvousMessageType::session_close, payload);
  lab_->SetScript(script);

  RendezvousClient client(Config({lab_->Url()}));
  Inbox<SessionCloseMessage> closes;
  // Has to come before Connect: the close is already on its way with the upgrade answer, and a
  // handler set afterwards could miss it.
  client.SetSessionCloseHandler([&](const SessionCloseMessage& m) { closes.Put(m); });
  ASSERT_TRUE(client.Connect().IsOk());
  ASSERT_TRUE(closes.WaitFor(1));
  EXPECT_EQ(closes.Items()[0].reason, "early");
  // A normal request after the early frame shows that the reader is still at a frame boundary.
  EXPECT_TRUE(client.ClientHello(Hello()).Ok());
}

// However the connection ends, a request waiting on it must fail at once with closed instead of
// sitting until its time-out. The three cases are a frame the client itself rejects, an orderly
// close frame and a plain drop.
TEST_F(RendezvousClientTest, ReaderEndFailsPendingRequests) {
  enum class End { oversize, closeFrame, drop };
  const struct {
    const char* name;
    End end;
  } cases[] = {
      {"oversize frame", End::oversize}, {"close frame", End::closeFrame}, {"dropped", End::drop}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LabScript script;
    // 70000 bytes is over the 64 KiB (65536) limit on a control frame, so the client refuses the
    // reply and ends the connection itself.
    script.oversizeReplyBytes = c.end == End::oversize ? 70000 : 0;
    script.dropReplies = c.end == End::closeFrame;
    script.dropOnRequest = c.end == End::drop;
    lab_->SetScript(script);
    // The clock stands still: only the reader's end can end the wait.
    RendezvousClient client(SimConfig({lab_->Url()}, 10000));
    std::atomic<int> disconnects{0};
    client.SetDisconnectedHandler([&] { ++disconnects; });
    ASSERT_TRUE(client.Connect().IsOk());
    Pending<Result<ClientHelloOk>> pending(clock_, client,
                                           [&] { return client.ClientHello(Hello()); });
    // Closing before the hello has arrived could end the connection before the request was
    // waiting, and it would then fail with "rendezvous not connected" instead of the loss tested
    // here. The other two cases need no such step, since the lab acts on the hello itself.
    if (c.end == End::closeFrame) {
      EXPECT_TRUE(lab_->WaitForReceived(RendezvousMessageType::client_hello, 1, 5000));
      lab_->CloseClients();
    }
    auto result = pending.Get();
    EXPECT_EQ(result.Code(), ErrorCode::closed);
    EXPECT_EQ(result.Detail(), "rendezvous connection lost");
    EXPECT_FALSE(client.IsConnected());
    // The loss has already been reported by now, so an explicit Disconnect must not call the
    // handler again: the count stays at 1.
    client.Disconnect();
    EXPECT_EQ(disconnects.load(), 1);
    // With the connection gone a new request is turned away up front. If it waited for a reply it
    // would hang here, as nothing moves the clock.
    auto after = client.ClientHello(Hello());
    EXPECT_EQ(after.Detail(), "rendezvous not connected");
    lab_ = StartLab("127.0.0.1"); // a fresh lab, so each case counts its own hello
    ASSERT_TRUE(lab_);
  }
  EXPECT_TRUE(Logged("control frame rejected reason=frame_too_large"));
}

TEST_F(RendezvousClientTest, DisconnectAndTimeoutEndWaits) {
  LabScript script;
  script.dropReplies = true;
  lab_->SetScript(script);
  {
    // The clock stands still: only the disconnect can end the wait.
    RendezvousClient client(SimConfig({lab_->Url()}, 10000));
    ASSERT_TRUE(client.Connect().IsOk());
    Pending<Result<ClientHelloOk>> pending(clock_, client,
                                           [&] { return client.ClientHello(Hello()); });
    EXPECT_TRUE(lab_->WaitForReceived(RendezvousMessageType::client_hello, 1, 5000));
    client.Disconnect();
    // The reader's end or the disconnect itself fails it, whichever gets there first.
    EXPECT_EQ(pending.Get().Code(), ErrorCode::closed);
  }
  RendezvousClient client(SimConfig({lab_->Url()}, 300));
  ASSERT_TRUE(client.Connect().IsOk());
  Pending<Result<ClientHelloOk>> attach(
      clock_, client, [&] { return client.AttachSession(SessionAttachRequest{}); });
  // The clock may move only once the request is under way. Advanced earlier, the 300 ms would be
  // counted from the later time and the request would still be waiting after the step below.
  ASSERT_TRUE(lab_->WaitForReceived(RendezvousMessageType::session_attach, 1, 5000));
  clock_.AdvanceMs(300);
  // Moving the simulated clock doesn't by itself rouse a thread asleep in real time, so the waiter
  // is woken to look at it again. Exactly 300 ms of 300 have passed, which already counts as timed
  // out.
  client.WakeWaiters();
  const auto attached = attach.Get();
  EXPECT_EQ(attached.Code(), ErrorCode::timeout);
  EXPECT_EQ(attached.Detail(), "no reply to session.attach");
  Pending<Result<ClientHelloOk>> resume(clock_, client, [&] {
    return client.Resume(ResumeRequest{"t", 0, 0});
  });
  EXPECT_EQ(resume.RunOutTheClock().Detail(), "no reply to resume");
}

TEST_F(RendezvousClientTest, DialFailuresAreToldApart) {
  const std::string port = std::to_string(lab_->Port());
  // An empty caPem leaves trust to the system store and an empty certFile points that store at the
  // lab's CA. The second and third cases together show that a configured CA replaces the store: a
  // wrong one fails though the store is right, and a right one succeeds though the store is wrong.
  const struct {
    const char* name;
    std::string url;
    std::string caPem;
    std::string certFile;
    LabScript::Tcp tcp;
    LabScript::Upgrade upgrade;
    ErrorCode code;
    std::string detail;
  } cases[] = {
      {"system store without the lab CA", lab_->Url(), "", otherFiles_->caPem.string(),
       LabScript::Tcp::serve, LabScript::Upgrade::accept, ErrorCode::cert_untrusted,
       "tls handshake failed to 127.0.0.1"},
      {"configured CA of someone else", lab_->Url(), otherPki_->ca.Pem(), "", LabScript::Tcp::serve,
       LabScript::Upgrade::accept, ErrorCode::cert_untrusted, "tls handshake failed to 127.0.0.1"},
      {"configured CA replaces the store", lab_->Url(), pki_->ca.Pem(), otherFiles_->caPem.string(),
       LabScript::Tcp::serve, LabScript::Upgrade::accept, ErrorCode::ok, ""},
      {"configured CA text without a certificate", lab_->Url(), "not a pem", "",
       LabScript::Tcp::serve, LabScript::Upgrade::accept, ErrorCode::cert_untrusted,
       "rendezvous CA pem contained no certificate"},
      {"name not in the certificate", "wss://rv.lab.test|dial=127.0.0.1:" + port, "", "",
       LabScript::Tcp::serve, LabScript::Upgrade::accept, ErrorCode::cert_untrusted,
       "tls handshake failed to rv.lab.test"},
      {"localhost by name", "wss://localhost:" + port + "/rdv", "", "", LabScript::Tcp::serve,
       LabScript::Upgrade::accept, ErrorCode::ok, ""},
      {"closed before TLS", lab_->Url(), "", "", LabScript::Tcp::closeAtOnce,
       LabScript::Upgrade::accept, ErrorCode::network, "tls handshake failed to 127.0.0.1"},
      {"silent before TLS", lab_->Url(), "", "", LabScript::Tcp::silent, LabScript::Upgrade::accept,
       ErrorCode::network, "tls handshake timed out to 127.0.0.1"},
      {"upgrade refused", lab_->Url(), "", "", LabScript::Tcp::serve, LabScript::Upgrade::refuse,
       ErrorCode::network, "websocket upgrade refused"},
      {"wrong accept", lab_->Url(), "", "", LabScript::Tcp::serve, LabScript::Upgrade::wrongAccept,
       ErrorCode::network, "websocket accept token mismatch"},
      {"no upgrade answer", lab_->Url(), "", "", LabScript::Tcp::serve, LabScript::Upgrade::silent,
       ErrorCode::timeout, "websocket upgrade timed out"},
      {"huge upgrade answer", lab_->Url(), "", "", LabScript::Tcp::serve, LabScript::Upgrade::huge,
       ErrorCode::internal, "websocket upgrade response too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // OpenSSL takes its default CA file from SSL_CERT_FILE, so this stands in for the system
    // store. It is set again for each case, before the dial, so that one case's store doesn't
    // carry over into the next.
    setenv("SSL_CERT_FILE", (c.certFile.empty() ? files_->caPem.string() : c.certFile).c_str(), 1);
    LabScript script;
    script.tcp = c.tcp;
    script.upgrade = c.upgrade;
    lab_->SetScript(script);
    // A minute: a client that waited it out in real time would outlast RunOutTheClock's patience.
    RendezvousConfig config = SimConfig({c.url}, 60000);
    config.caPem = c.caPem;
    RendezvousClient client(std::move(config));
    // A silent service is waited out on the clock, once the client waits for its answer (the
    // TLS handshake or the upgrade); the clock stands still for every other case.
    const size_t accepted = lab_->ConnectionsAccepted();
    // The same lab serves all the cases, so its totals include earlier dials. Only growth past the
    // numbers taken here shows that this case's dial has arrived.
    const size_t upgrades = lab_->Upgrades().size();
    Pending<Status> connect(clock_, client, [&] { return client.Connect(); });
    Status status;
    if (c.tcp == LabScript::Tcp::silent) {
      ASSERT_TRUE(lab_->WaitUntil([&] { return lab_->ConnectionsAccepted() > accepted; }, 5000));
      status = connect.RunOutTheClock(1000);
    } else if (c.upgrade == LabScript::Upgrade::silent) {
      ASSERT_TRUE(lab_->WaitUntil([&] { return lab_->Upgrades().size() > upgrades; }, 5000));
      status = connect.RunOutTheClock(1000);
    } else {
      status = connect.Get();
    }
    // The code depends on the stage: silence during the TLS handshake is network, while silence
    // after the upgrade request is timeout. A change to either one breaks a case here.
    EXPECT_EQ(status.code, c.code) << status.detail;
    EXPECT_EQ(status.detail, c.detail);
    EXPECT_EQ(client.IsConnected(), c.code == ErrorCode::ok);
  }
  EXPECT_TRUE(Logged("rendezvous cert rejected host=127.0.0.1 status="));
  // The rejection is logged under the endpoint's name, rv.lab.test, although the socket went to
  // 127.0.0.1.
  EXPECT_TRUE(Logged("rendezvous cert rejected host=rv.lab.test status="));
  const auto upgrades = lab_->Upgrades();
  // Starts false so that the test also fails if no upgrade for /rdv was recorded at all.
  bool sawPath = false;
  for (const auto& u : upgrades) {
    // Host and path name the endpoint, never the dial address.
    if (u.path == "/rdv")
      sawPath = u.host == "localhost:" + port;
  }
  EXPECT_TRUE(sawPath);
}

TEST_F(RendezvousClientTest, DialOrderDrainingAndStickyEndpoint) {
  // Nothing listens on a closed port, so a dial there is refused quickly and the client moves on
  // to the next endpoint.
  const std::string first = "wss://127.0.0.1:" + std::to_string(ClosedPort()) + "/";
  const std::string last = "wss://127.0.0.1:" + std::to_string(ClosedPort()) + "/|site=b";
  const std::vector<std::string> urls = {first, lab_->Url() + "|site=lab", last};
  RendezvousClient client(Config(urls));
  Inbox<RendezvousError> errors;
  client.SetErrorHandler([&](const RendezvousError& e) { errors.Put(e); });
  EXPECT_EQ(client.ConnectedEndpoint(), "");
  ASSERT_TRUE(client.Connect().IsOk());
  EXPECT_TRUE(Logged("TransportRdv rendezvous endpoint failed endpoint=" + first +
                     " index=0 site= reason=network"));
  EXPECT_TRUE(
      Logged("TransportRdv rendezvous connected endpoint=" + urls[1] + " index=1 site=lab"));
  // The endpoint that worked moves to the front and the others keep their list order, giving 1, 0,
  // 2. After the draining notice below the same endpoint goes to the back instead, giving 0, 2, 1.
  EXPECT_EQ(client.DialOrder(), (std::vector<size_t>{1, 0, 2}));

  lab_->SendError("draining", "", true);
  ASSERT_TRUE(errors.WaitFor(1));
  EXPECT_TRUE(errors.Items()[0].close);
  EXPECT_EQ(client.DialOrder(), (std::vector<size_t>{0, 2, 1}));

  // Another client of the same list starts from the endpoint that worked.
  RendezvousClient second(Config(urls));
  // This client has not dialled, so ConnectedEndpoint here names a remembered endpoint, not a live
  // connection. The memory outlives a single client object, while the draining order stays with
  // the client that was told: this one still starts at 1.
  EXPECT_EQ(second.ConnectedEndpoint(), urls[1]);
  EXPECT_EQ(second.DialOrder(), (std::vector<size_t>{1, 0, 2}));

  // When every endpoint fails, the last one tried gives the status.
  LabScript script;
  script.upgrade = LabScript::Upgrade::refuse;
  lab_->SetScript(script);
  RendezvousClient failing(Config({first, lab_->Url()}));
  const Status status = failing.Connect();
  // The closed port alone would give a connect failure. Seeing the refused upgrade means the lab
  // was tried last and its status replaced the earlier one.
  EXPECT_EQ(status.detail, "websocket upgrade refused");
}

TEST_F(RendezvousClientTest, SendLimitsAndConfigurationErrors) {
  RendezvousClient client(Config({lab_->Url()}));
  EXPECT_EQ(client.ClientHello(Hello()).Detail(), "rendezvous not connected");
  EXPECT_EQ(client.SendCandidates({}).code, ErrorCode::closed);
  ASSERT_TRUE(client.Connect().IsOk());

  CandidatesMessage huge;
  // The address text alone is 3000 times 15, or 45000 bytes; the ports, kinds, priorities and
  // framing of the entries take the message past 65536.
  huge.cands.assign(3000, Candidate{CandidateKind::reflexive, "255.255.255.255", 65535, 1});
  const Status tooLarge = client.SendCandidates(huge);
  EXPECT_EQ(tooLarge.code, ErrorCode::frame_too_large);
  EXPECT_EQ(tooLarge.detail, "control frame over 64 KiB");
  CandidatesMessage small;
  small.cands = {{CandidateKind::relay, "127.0.0.1", 9, 1}};
  // Sent on the same connection after the rejected message, so it also shows that the size check
  // left the connection usable. Frames arrive in order: once this one is in, an earlier oversized
  // one would have been recorded too.
  ASSERT_TRUE(client.SendCandidates(small).IsOk());
  ASSERT_TRUE(lab_->WaitForReceived(RendezvousMessageType::candidates, 1, 5000));
  size_t candidates = 0;
  for (const auto& r : lab_->Received()) {
    candidates += r.type == RendezvousMessageType::candidates ? 1 : 0;
  }
  EXPECT_EQ(candidates, 1u); // nothing of the oversized one went out

  const struct {
    std::vector<std::string> urls;
    const char* detail;
  } configs[] = {{{}, "no rendezvous endpoints configured"},
                 {{"ws://x", "  "}, "every rendezvous endpoint is malformed or not wss://"}};
  for (const auto& c : configs) {
    RendezvousClient bad(Config(c.urls));
    const Status status = bad.Connect();
    EXPECT_EQ(status.code, ErrorCode::invalid_arg);
    EXPECT_EQ(status.detail, c.detail);
  }
}

// The machine's side offers its certificate to a service that requires one; without it, or
// with only half of it configured, nothing is dialled.
TEST_F(RendezvousClientTest, ClientCertificateFromTheConfiguredPaths) {
  Lab::CertSpec spec;
  spec.commonName = "11111111-2222-4333-8444-555555555555";
  spec.serverAuth = false;
  spec.clientAuth = true;
  const Lab::KeyPair key = Lab::NewEcKey();
  const Lab::Cert cert = Lab::IssueCert(spec, key, &pki_->ca, pki_->caKey);
  const std::filesystem::path certPath = *dir_ / "machine.pem";
  const std::filesystem::path keyPath = *dir_ / "machine.key";
  // The stream is a temporary, closed at the end of the statement, so the file is complete on disk
  // before a client opens it.
  std::ofstream(certPath) << cert.Pem();
  std::ofstream(keyPath) << key.PrivatePem();
  std::filesystem::permissions(keyPath, std::filesystem::perms::owner_read |
                                            std::filesystem::perms::owner_write);

  // Setting clientCaPem makes this second lab demand a client certificate issued by that CA; the
  // fixture's own lab is left as it was.
  Lab::LabRendezvousOptions options;
  options.certPem = pki_->server.Pem();
  options.keyPem = pki_->serverKey.PrivatePem();
  options.clientCaPem = pki_->ca.Pem();
  LabRendezvous strict(options);
  ASSERT_TRUE(strict.Start().IsOk());

  RendezvousConfig with = Config({strict.Url()}, 2000);
  with.clientCertPath = certPath.string();
  with.clientKeyPath = keyPath.string();
  RendezvousClient client(with);
  const Status connected = client.Connect();
  ASSERT_TRUE(connected.IsOk()) << connected.detail;
  EXPECT_EQ(strict.Upgrades().size(), 1u);

  RendezvousClient without(Config({strict.Url()}, 2000));
  // No particular code is expected: in TLS 1.3 a client can finish its side of the handshake
  // before the server's refusal of the missing certificate arrives, so the failure may surface at
  // a later step.
  EXPECT_FALSE(without.Connect().IsOk());

  RendezvousConfig half = Config({strict.Url()}, 2000);
  half.clientCertPath = certPath.string();
  RendezvousClient halfClient(half);
  const Status refused = halfClient.Connect();
  EXPECT_EQ(refused.code, ErrorCode::invalid_arg);
  EXPECT_EQ(refused.detail,
            "rendezvous client certificate needs both a certificate and a key path");
  EXPECT_TRUE(Logged("rendezvous host certificate refused, not dialling"));
  // Still the one upgrade of the first client: neither the client without a certificate nor the
  // half-configured one got that far.
  EXPECT_EQ(strict.Upgrades().size(), 1u);
}

TEST_F(RendezvousClientTest, Ipv6Loopback) {
  auto lab6 = StartLab("::1");
  if (!lab6)
    GTEST_SKIP() << "no IPv6 loopback here";
  RendezvousClient client(Config({lab6->Url()}));
  ASSERT_TRUE(client.Connect().IsOk());
  // An IPv6 literal needs brackets in the Host header, or its colons could not be told from the
  // one before the port.
  EXPECT_EQ(lab6->Upgrades().at(0).host, "[::1]:" + std::to_string(lab6->Port()));
  EXPECT_TRUE(client.ClientHello(Hello()).Ok());
}

// A ping that comes while a sender waits for room is not answered behind that sender: the reader
// goes on routing what the service sends, and the answer goes out once there is room.
TEST_F(RendezvousClientTest, APingNeverHoldsTheReaderBehindASenderWaitingForRoom) {
  LabScript script;
  script.stopReading = true;
  lab_->SetScript(script);
  // The clock stands still: a sender waiting for room waits until the service reads again.
  RendezvousClient client(SimConfig({lab_->Url()}, 10000));
  Inbox<SessionCloseMessage> closes;
  client.SetSessionCloseHandler([&](const SessionCloseMessage& m) { closes.Put(m); });
  ASSERT_TRUE(client.Connect().IsOk());
  SessionResult big;
  big.prefReason.assign(60000, 'r'); // frames near the 64 KiB limit fill the socket quickly
  std::atomic<bool> stop{false}, senderDone{false};
  std::atomic<uint64_t> sent{0};
  std::thread sender([&] {
    // Counts completed sends only, so the number stops rising as soon as one send is stuck waiting
    // for room.
    while (!stop.load() && client.SendSessionResult(big).IsOk())
      ++sent;
    senderDone = true;
  });
  // Until the sends stop going through: the socket is full and the sender waits for room.
  uint64_t seen = ~0ull;
  // Looks every 100 ms and wants five unchanged counts in a row; any progress sets quiet back to
  // 0. The first look compares with the largest uint64_t and so can't count as quiet, which makes
  // six looks, or about 600 ms, the least this takes.
  for (int quiet = 0; quiet < 5;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    quiet = sent.load() == seen ? quiet + 1 : 0;
    seen = sent.load();
  }
  // The count would also stand still if a send had failed, so this tells a waiting sender from one
  // that has given up.
  ASSERT_FALSE(senderDone.load());
  const std::vector<uint8_t> ping = {'p', '1'};
  std::vector<uint8_t> frame;
  // The null mask is right for this direction: in RFC 6455 frames from the server are unmasked and
  // those from the client masked.
  AppendWsFrame(frame, kWsPing, ping.data(), ping.size(), nullptr);
  lab_->SendRawToClients(frame);
  Bytes16 id{};
  id[0] = 7;
  // Sent after the ping on the same connection, so the reader must get past the ping to route it.
  // A reader that tried to write its pong behind the stuck sender would never reach this frame.
  lab_->SendSessionClose(id, "admin_ended");
  EXPECT_TRUE(closes.WaitFor(1, 10000));
  // The sender is still stuck, which shows that the close was routed during the wait and not after
  // it.
  EXPECT_FALSE(senderDone.load());
  // The service reads again: the sender finishes and the ping is answered.
  stop = true;
  // By now stop is set, so once the lab reads again the sender completes the frame it is on and
  // leaves its loop instead of filling the socket anew.
  script.stopReading = false;
  lab_->SetScript(script);
  sender.join();
  EXPECT_TRUE(lab_->WaitUntil([&] { return !lab_->PongsReceived().empty(); }, 10000));
  if (!lab_->PongsReceived().empty()) {
    EXPECT_EQ(lab_->PongsReceived().back(), ping);
  }
  // A pong written into the middle of one of the 60000-byte results would have broken the framing,
  // and the lab would have recorded it here.
  EXPECT_TRUE(lab_->ProtocolErrors().empty());
  client.Disconnect();
}

} // namespace
} // namespace Quorvane::Transport::Rendezvous
