/*
 * Pins down the wire format and the tolerance of the rendezvous messages. Writers are compared
 * with hex assembled by hand, and readers are fed CBOR built from small helpers and parsed first.
 * Many cases sit in tables whose rows differ in one detail, so a failing row points at one rule.
 * Reply tests start from a complete set of required fields and put their own pairs in front. The
 * last test looks at raw memory after a destructor has run to see that the binding key is gone.
 */
#include "transport/rendezvous/Messages.h"

#include <gtest/gtest.h>

#include <new>

#include "transport/base/Encoding.h"
#include "transport/rendezvous/CborTestUtil.h"

namespace Quorvane::Transport::Rendezvous {
namespace MessagesTestLocal {
namespace {

using namespace TestCbor;

// Lets expected strings read as a head byte followed by its text: "65" + HexOf("token") is a
// five-character CBOR text.
std::string HexOf(const std::string& text) {
  return Encoding::HexEncode(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// Repeats a piece of hex, so Rep("01", 16) stands for sixteen bytes of 0x01; a count of zero gives
// an empty string.
std::string Rep(const std::string& hex, int n) {
  std::string out;
  for (int i = 0; i < n; ++i)
    out += hex;
  return out;
}

// A reply that passes every check; tests take pairs away or put others in front.
std::initializer_list<std::pair<std::string, Bytes>> kValidReply = {
    {"sessionId", Yn(16, 0xAA)}, {"bind", Yn(32, 0xBB)},     {"expectCN", T("cn")},
    {"expectTenant", T("v2-t")}, {"certSpki", Yn(32, 0xCC)},
};

// Front pairs come before the valid ones and a lookup takes the first match, so a test can
// override a required key as well as add a new one.
Bytes ValidReplyWith(std::initializer_list<std::pair<std::string, Bytes>> front) {
  std::vector<std::pair<std::string, Bytes>> pairs(front);
  pairs.insert(pairs.end(), kValidReply.begin(), kValidReply.end());
  // The head counts every pair, repeated keys included: one pair in front of the five valid ones
  // gives a map of 6.
  Bytes out = Head(5, pairs.size());
  for (const auto& [k, v] : pairs) {
    Bytes key = T(k);
    out.insert(out.end(), key.begin(), key.end());
    out.insert(out.end(), v.begin(), v.end());
  }
  return out;
}

// A relay that passes every check. Its name derives from the host, so "r0" gives "r-r0" and a
// mixed-up relay shows in the comparison.
Bytes Relay(const std::string& host) {
  return Map({{"host", T(host)},
              {"port", U(4000)},
              {"secret", Yn(32, 0x5E)},
              {"name", T("r-" + host)},
              {"site", T("eu")}});
}

// Compares whole messages, so a changed key order, head byte or integer width fails here even if a
// reader would still accept the bytes.
TEST(MessagesTest, RequestWritersAreByteExact) {
  ClientHello hello;
  hello.token = "abc";
  hello.caps = 1151;
  hello.ver = "2026.7.27";
  // Text heads are 0x60 plus the length and byte-string heads 0x40 plus the length, hence 65 for
  // "token" and 50 for the 16 target bytes, which are zero by default. 0x19 announces a two-byte
  // number: 0x047f is 4 * 256 + 127 = 1151.
  const std::string expected = "a5"
                               "65" +
                               HexOf("token") + "63" + HexOf("abc") + "66" + HexOf("target") +
                               "50" + std::string(32, '0') + "64" + HexOf("caps") +
                               "19047f"
                               "63" +
                               HexOf("ver") + "69" + HexOf("2026.7.27") + "64" + HexOf("pref") +
                               "00";
  EXPECT_EQ(Encoding::HexEncode(EncodeClientHello(hello)), expected);

  SessionAttachRequest attach;
  attach.parent.fill(0x01);
  attach.head = 2;
  // 256 does not fit in one byte, so it is written as 19 0100, while head 2 and pref 3 fit in the
  // head byte itself.
  attach.caps = 0x100;
  attach.ver = "v";
  attach.pref = 3;
  EXPECT_EQ(Encoding::HexEncode(EncodeSessionAttach(attach)),
            "a5"
            "66" +
                HexOf("parent") + "50" + Rep("01", 16) + "64" + HexOf("head") +
                "02"
                "64" +
                HexOf("caps") +
                "190100"
                "63" +
                HexOf("ver") + "61" + HexOf("v") + "64" + HexOf("pref") + "03");

  // 0x10 is 16, and numbers below 24 take a single byte, so caps appears as plain 10.
  ResumeRequest resume{"tk", 0x10, 1};
  EXPECT_EQ(Encoding::HexEncode(EncodeResume(resume)), "a3"
                                                       "66" +
                                                           HexOf("ticket") + "62" + HexOf("tk") +
                                                           "64" + HexOf("caps") +
                                                           "10"
                                                           "64" +
                                                           HexOf("pref") + "01");
}

// Later rows supply what earlier ones lacked, which fixes the order of the checks as well as their
// texts. The first row is not a map at all and fails like a missing sessionId. Lengths just off
// the mark, such as 15, 17, 31 and 33 bytes, show that nothing is padded or cut.
TEST(MessagesTest, ClientHelloOkValidationInOrder) {
  const struct {
    Bytes payload;
    ErrorCode code;
    const char* detail;
  } cases[] = {
      {T("x"), ErrorCode::internal, "client.hello.ok has no sessionId"},
      {Map({{"sessionId", Yn(15)}}), ErrorCode::internal, "client.hello.ok has no sessionId"},
      {Map({{"sessionId", Yn(17)}}), ErrorCode::internal, "client.hello.ok has no sessionId"},
      {Map({{"sessionId", T("0123456789abcdef")}}), ErrorCode::internal,
       "client.hello.ok has no sessionId"},
      {Map({{"sessionId", Yn(16)}}), ErrorCode::cap_required, "client.hello.ok has no binding key"},
      // The first "bind" decides even when a good one follows.
      {Map({{"sessionId", Yn(16)}, {"bind", Yn(31)}, {"bind", Yn(32)}}), ErrorCode::cap_required,
       "client.hello.ok has no binding key"},
      {Map({{"sessionId", Yn(16)}, {"bind", Yn(32)}}), ErrorCode::internal,
       "client.hello.ok has no expectCN"},
      {Map({{"sessionId", Yn(16)}, {"bind", Yn(32)}, {"expectCN", T("")}}), ErrorCode::internal,
       "client.hello.ok has no expectCN"},
      {Map({{"sessionId", Yn(16)}, {"bind", Yn(32)}, {"expectCN", T("cn")}}),
       ErrorCode::cap_required, "client.hello.ok has no expectTenant"},
      {Map({{"sessionId", Yn(16)},
            {"bind", Yn(32)},
            {"expectCN", T("cn")},
            {"expectTenant", T("t")},
            {"certSpki", Yn(33)}}),
       ErrorCode::cap_required, "client.hello.ok has no certSpki"},
  };
  for (const auto& c : cases) {
    auto result = DecodeClientHelloOk(Parse(c.payload));
    // Ends the test here on an unexpected success, since the lines below read the error of a
    // failed result.
    ASSERT_FALSE(result.Ok()) << c.detail;
    EXPECT_EQ(result.Code(), c.code) << c.detail;
    EXPECT_EQ(result.Detail(), c.detail);
  }
}

TEST(MessagesTest, ClientHelloOkFieldsAndDefaults) {
  // With nothing in front, the reply holds just the required fields, so whatever else is read
  // below is a default.
  auto plain = DecodeClientHelloOk(Parse(ValidReplyWith({})));
  ASSERT_TRUE(plain.Ok()) << plain.Detail();
  EXPECT_EQ(plain->sessionId[0], 0xAA);
  // Looking at the last byte shows that the key was copied to its full 32 bytes.
  EXPECT_EQ(plain->bind[31], 0xBB);
  EXPECT_EQ(plain->certSpki[0], 0xCC);
  EXPECT_TRUE(plain->hasCertSpki);
  EXPECT_EQ(plain->expectTenant, "v2-t");
  EXPECT_EQ(plain->stunPort, 3478);
  EXPECT_EQ(plain->raceBudgetMs, 3000);
  EXPECT_FALSE(plain->hasPref);
  EXPECT_FALSE(plain->relay.present);
  EXPECT_FALSE(plain->trust.present);

  // Covers the highest accepted value, the first one above it, and a wrong type. The second row is
  // the subtle one: 4 is replaced by 0, yet the reply still counts as having stated a preference.
  const struct {
    Bytes pref;
    uint8_t value;
    bool has;
  } prefs[] = {{U(3), 3, true}, {U(4), 0, true}, {T("relay"), 0, false}};
  for (const auto& c : prefs) {
    auto r = DecodeClientHelloOk(Parse(ValidReplyWith({{"pref", c.pref}})));
    ASSERT_TRUE(r.Ok());
    EXPECT_EQ(r->pref, c.value);
    EXPECT_EQ(r->hasPref, c.has);
  }

  // One reply exercises the optional fields together. The numbers are too wide on purpose:
  // stunPort 70000 ends as 70000 - 65536 = 4464. The key the reader does not know must not disturb
  // the rest.
  auto r = DecodeClientHelloOk(Parse(ValidReplyWith({
      {"stunPort", U(70000)},
      {"stunHost", T("stun.lab")},
      {"hostCaps", U(0x1'0000'0005ull)},
      {"attach", True()},
      {"resumeTicket", T("tk")},
      {"revoked", Arr({T("a"), U(5), T("b")})},
      {"relay", Relay("r0")},
      {"relays", Arr({Relay("r1"), Map({{"port", U(1)}, {"secret", Yn(32)}}), Relay("r3")})},
      {"unknownKey", Arr({})},
  })));
  ASSERT_TRUE(r.Ok());
  EXPECT_EQ(r->stunPort, 4464); // low 16 bits
  EXPECT_EQ(r->stunHost, "stun.lab");
  // The sent value has bit 32 set as well; narrowing to 32 bits drops it and leaves 5.
  EXPECT_EQ(r->hostCaps, 5u);
  EXPECT_TRUE(r->attach);
  EXPECT_EQ(r->resumeTicket, "tk");
  // The number between the two texts is skipped, and reading goes on after it.
  EXPECT_EQ(r->revoked, (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(r->relay.present);
  EXPECT_EQ(r->relay.host, "r0");
  EXPECT_EQ(r->relay.port, 4000);
  EXPECT_EQ(r->relay.name, "r-r0");
  EXPECT_EQ(r->relay.site, "eu");
  EXPECT_EQ(r->relay.secret[0], 0x5E);
  // The middle entry has no host and is dropped without ending the list, so r3 moves up to index
  // 1.
  ASSERT_EQ(r->relays.size(), 2u);
  EXPECT_EQ(r->relays[0].host, "r1");
  EXPECT_EQ(r->relays[1].host, "r3");

  // A lone text in place of an array is ignored, not treated as a list of one.
  auto single = DecodeClientHelloOk(Parse(ValidReplyWith({{"revoked", T("a")}})));
  EXPECT_TRUE(single->revoked.empty());
}

// Each row breaks one required part of a relay, and the last is not a map. The reply must still
// succeed, with the relay simply marked as not present.
TEST(MessagesTest, IncompleteRelaysAreLeftOut) {
  const Bytes relays[] = {
      Map({{"host", T("h")}, {"port", U(1)}}),                       // no secret
      Map({{"host", T("h")}, {"port", U(1)}, {"secret", Yn(16)}}),   // short secret
      Map({{"host", T("h")}, {"port", T("1")}, {"secret", Yn(32)}}), // port as text
      Map({{"host", U(1)}, {"port", U(1)}, {"secret", Yn(32)}}),     // host not text
      Arr({}),
  };
  for (const auto& relay : relays) {
    auto r = DecodeClientHelloOk(Parse(ValidReplyWith({{"relay", relay}})));
    ASSERT_TRUE(r.Ok());
    EXPECT_FALSE(r->relay.present);
  }
  // Port 0 counts as a port here: the relay reader asks for an unsigned integer and does not test
  // its value. The candidate reader, by contrast, drops port 0.
  RelayInfo zeroPort;
  DecodeRelay(Parse(Map({{"relay", Map({{"host", T("h")}, {"port", U(0)}, {"secret", Yn(32)}})}})),
              zeroPort);
  EXPECT_TRUE(zeroPort.present);
  EXPECT_EQ(zeroPort.port, 0);
}

TEST(MessagesTest, TrustBlock) {
  // The two parts use different forms, raw bytes for rec and Base64 text for sig, because the
  // record reader takes both.
  const Bytes record = Map({{"rec", Y({1, 2})}, {"sig", T("QUJD")}});
  // Null counts as not sent, while an empty map is sent but lacks its slice. An empty rec is as
  // bad as a missing one. In the row with a broken second anchor, the first is kept and the good
  // third is not reached, hence the count of 1.
  const struct {
    Bytes trust;
    bool present;
    bool malformed;
    size_t anchors;
  } cases[] = {
      {Null(), false, false, 0},
      {Map({}), true, true, 0},
      {T("x"), true, true, 0},
      {Map({{"slice", record}}), true, false, 0},
      {Map({{"slice", Map({{"rec", Y({})}, {"sig", Y({1})}})}}), true, true, 0},
      {Map({{"slice", record}, {"anchors", T("x")}}), true, true, 0},
      {Map({{"slice", record}, {"anchors", Arr({record, Map({{"rec", Y({1})}}), record})}}), true,
       true, 1},
      {Map({{"slice", record}, {"anchors", Arr({record, record})}}), true, false, 2},
  };
  for (const auto& c : cases) {
    auto r = DecodeClientHelloOk(Parse(ValidReplyWith({{"trust", c.trust}})));
    // Even a malformed trust block leaves the reply itself successful; the caller learns of it
    // through the flag.
    ASSERT_TRUE(r.Ok()) << r.Detail();
    EXPECT_EQ(r->trust.present, c.present) << Encoding::HexEncode(c.trust);
    EXPECT_EQ(r->trust.malformed, c.malformed) << Encoding::HexEncode(c.trust);
    EXPECT_EQ(r->trust.anchors.size(), c.anchors) << Encoding::HexEncode(c.trust);
  }
  auto r = DecodeClientHelloOk(Parse(ValidReplyWith({{"trust", Map({{"slice", record}})}})));
  EXPECT_EQ(r->trust.slice.rec, (Bytes{1, 2}));
  // The text form arrives decoded, as three bytes and not as the four characters that were sent.
  EXPECT_EQ(r->trust.slice.sig, (Bytes{0x41, 0x42, 0x43}));
}

TEST(MessagesTest, SessionIncoming) {
  // The binding key is present here, so the error can come just from the missing sessionId.
  auto missing = DecodeSessionIncoming(Parse(Map({{"bind", Yn(32)}})));
  EXPECT_EQ(missing.Detail(), "session.incoming has no sessionId");
  auto noBind = DecodeSessionIncoming(Parse(Map({{"sessionId", Yn(16)}})));
  EXPECT_EQ(noBind.Code(), ErrorCode::cap_required);
  EXPECT_EQ(noBind.Detail(), "session.incoming has no binding key");

  // The smallest notice that is accepted; the checks below therefore read defaults.
  auto defaults = DecodeSessionIncoming(Parse(Map({{"sessionId", Yn(16)}, {"bind", Yn(32)}})));
  ASSERT_TRUE(defaults.Ok());
  EXPECT_EQ(defaults->head, 255);
  EXPECT_FALSE(defaults->hasParent);
  EXPECT_EQ(defaults->policy.signoutAfterMin, 15u);
  EXPECT_TRUE(defaults->policy.usb);

  // Wraps a policy in an otherwise complete notice, so that each case states just the policy keys
  // it is about.
  auto pol = [](Bytes policy) {
    return DecodeSessionIncoming(Parse(Map({{"sessionId", Yn(16)},
                                            {"bind", Yn(32)},
                                            {"parent", Yn(16, 7)},
                                            {"head", U(2)},
                                            {"clientCaps", U(0x10)},
                                            {"tr", T("trace")},
                                            {"constraints", Map({{"pol", policy}})}})))
        .Value();
  };
  // Leaves clipOut out on purpose, to show that switching clipIn off does not touch it. 1440 is
  // the largest accepted number of minutes.
  const auto full = pol(Map({{"usb", False()},
                             {"clipIn", False()},
                             {"onDisconnect", T("signout")},
                             {"signoutAfterMin", U(1440)},
                             {"idleLockMin", U(30)}}));
  EXPECT_TRUE(full.hasParent);
  EXPECT_EQ(full.parent[0], 7);
  EXPECT_EQ(full.head, 2);
  EXPECT_EQ(full.clientCaps, 0x10u);
  EXPECT_EQ(full.trace, "trace");
  EXPECT_FALSE(full.policy.usb);
  EXPECT_FALSE(full.policy.clipIn);
  EXPECT_TRUE(full.policy.clipOut);
  EXPECT_EQ(full.policy.onDisconnect, 2);
  EXPECT_EQ(full.policy.signoutAfterMin, 1440u);
  EXPECT_EQ(full.policy.idleLockMin, 30u);

  // 1441 is one past the limit, so both fields keep their defaults of 15 and 0. The capital letter
  // in "Lock" makes it an unknown word.
  const auto outOfRange = pol(
      Map({{"signoutAfterMin", U(1441)}, {"idleLockMin", U(1441)}, {"onDisconnect", T("Lock")}}));
  EXPECT_EQ(outOfRange.policy.signoutAfterMin, 15u);
  EXPECT_EQ(outOfRange.policy.idleLockMin, 0u);
  EXPECT_EQ(outOfRange.policy.onDisconnect, 0);
  // The lower end of the range: 0 is refused for this field and the default stays.
  EXPECT_EQ(pol(Map({{"signoutAfterMin", U(0)}})).policy.signoutAfterMin, 15u);
  EXPECT_EQ(pol(Map({{"onDisconnect", T("lock")}})).policy.onDisconnect, 1);
}

TEST(MessagesTest, CandidatesWriterSkipsLan) {
  CandidatesMessage message;
  message.sessionId.fill(0x01);
  // One candidate of each kind. The local one comes first, so a count taken before filtering would
  // give 83 instead of 82 as the array head. The ports and priorities are chosen to need different
  // integer widths.
  message.cands = {{CandidateKind::lan, "10.0.0.1", 1, 1},
                   {CandidateKind::reflexive, "1.2.3.4", 5000, 100},
                   {CandidateKind::relay, "::1", 7, 0x10000}};
  const std::string sessionHex = "50" + Rep("01", 16);
  // Each number takes its shortest form: port 7 is one byte, priority 100 is 18 64, port 5000 is
  // 19 1388 and priority 65536 is 1a 00010000.
  const std::string expected = "a2"
                               "69" +
                               HexOf("sessionId") + sessionHex + "65" + HexOf("cands") + "82" +
                               "a4"
                               "64" +
                               HexOf("kind") + "69" + HexOf("reflexive") + "62" + HexOf("ip") +
                               "67" + HexOf("1.2.3.4") + "64" + HexOf("port") +
                               "191388"
                               "64" +
                               HexOf("prio") + "1864" +
                               "a4"
                               "64" +
                               HexOf("kind") + "65" + HexOf("relay") + "62" + HexOf("ip") + "63" +
                               HexOf("::1") + "64" + HexOf("port") +
                               "07"
                               "64" +
                               HexOf("prio") + "1a00010000";
  EXPECT_EQ(Encoding::HexEncode(EncodeCandidates(message)), expected);

  message.cands = {{CandidateKind::lan, "10.0.0.1", 1, 1}};
  const std::string onlyLan = Encoding::HexEncode(EncodeCandidates(message));
  // cands is the last key, so the message ends with its array head; 80 is an array of no elements.
  EXPECT_EQ(onlyLan.substr(onlyLan.size() - 2), "80");

  // 7 is none of the kinds named in these tests. The entry must survive the round trip, and the
  // reader takes a name other than "lan" or "relay" as reflexive.
  message.cands = {{static_cast<CandidateKind>(7), "1.1.1.1", 1, 1}};
  auto back = DecodeCandidates(Parse(EncodeCandidates(message)));
  ASSERT_TRUE(back.Ok());
  ASSERT_EQ(back->cands.size(), 1u);
  EXPECT_EQ(back->cands[0].kind, CandidateKind::reflexive);
  EXPECT_EQ(back->sessionId, message.sessionId);
}

TEST(MessagesTest, CandidatesReader) {
  auto read = [](Bytes cands) {
    return DecodeCandidates(Parse(Map({{"sessionId", Yn(16)}, {"cands", cands}})));
  };
  // Three of these nine survive. "b" is an ordinary relay, "c" has an unknown kind and "d" has
  // none, so both become reflexive. Port 65537 narrows to 1 and is kept, while 65536 narrows to 0
  // and is dropped along with the zero, missing and empty values. The last element is not a map.
  auto r = read(Arr({
      Map({{"kind", T("lan")}, {"ip", T("a")}, {"port", U(1)}}),
      Map({{"kind", T("relay")}, {"ip", T("b")}, {"port", U(2)}, {"prio", U(9)}}),
      Map({{"kind", T("host")}, {"ip", T("c")}, {"port", U(3)}}),
      Map({{"ip", T("d")}, {"port", U(65537)}}),
      Map({{"ip", T("e")}, {"port", U(0)}}),
      Map({{"ip", T("f")}, {"port", U(65536)}}),
      Map({{"ip", T("")}, {"port", U(5)}}),
      Map({{"ip", T("g")}}),
      U(5),
  }));
  ASSERT_TRUE(r.Ok());
  const std::vector<Candidate> expected = {{CandidateKind::relay, "b", 2, 9},
                                           {CandidateKind::reflexive, "c", 3, 0},
                                           {CandidateKind::reflexive, "d", 1, 0}};
  // Compares whole candidates in order, so the priority of 0 for entries that sent none is checked
  // too.
  EXPECT_EQ(r->cands, expected);
  // A list of the wrong type and a missing list both give an empty result rather than an error.
  EXPECT_TRUE(read(Map({})).Value().cands.empty());
  EXPECT_TRUE(DecodeCandidates(Parse(Map({{"sessionId", Yn(16)}}))).Ok());
  auto bad = DecodeCandidates(Parse(Map({{"sessionId", Yn(15)}})));
  EXPECT_EQ(bad.Code(), ErrorCode::internal);
  EXPECT_EQ(bad.Detail(), "candidates has no sessionId");
}

TEST(MessagesTest, SessionResultWriter) {
  SessionResult result;
  result.sessionId.fill(0);
  result.prefReason = "r";
  result.ttfbMs = 5;
  // The largest 64-bit value plus 2 is 1 modulo 2^64, which is why bytesTransferred is expected as
  // 01 below.
  result.bytesSent = ~0ull;
  result.bytesReceived = 2; // the sum wraps
  const std::string hex = Encoding::HexEncode(EncodeSessionResult(result));
  // a7 is a map of seven pairs, the form without an errorCode.
  EXPECT_EQ(hex.substr(0, 2), "a7");
  // Key and value are searched for together, each with its own head, so a match cannot come from
  // the key alone. Both zero path kinds are covered: winMode reads "unknown" and prefActual reads
  // "none".
  EXPECT_NE(hex.find("67" + HexOf("winMode") + "67" + HexOf("unknown")), std::string::npos);
  EXPECT_NE(hex.find("6d" + HexOf("prefRequested") + "64" + HexOf("auto")), std::string::npos);
  EXPECT_NE(hex.find("6a" + HexOf("prefActual") + "64" + HexOf("none")), std::string::npos);
  EXPECT_NE(hex.find("70" + HexOf("bytesTransferred") + "01"), std::string::npos);
  EXPECT_EQ(hex.find(HexOf("errorCode")), std::string::npos);

  result.winMode = 2;
  result.prefRequested = 1;
  result.prefActual = 1;
  // A non-empty code is what adds the eighth pair and turns the head into a8.
  result.errorCode = "rate_limited";
  const std::string withError = Encoding::HexEncode(EncodeSessionResult(result));
  EXPECT_EQ(withError.substr(0, 2), "a8");
  EXPECT_NE(withError.find("67" + HexOf("winMode") + "69" + HexOf("relay-udp")), std::string::npos);
  // The optional pair has to close the message: 69 heads the nine letters of the key and 6c the
  // twelve of the value.
  const std::string tail = "69" + HexOf("errorCode") + "6c" + HexOf("rate_limited");
  EXPECT_EQ(withError.substr(withError.size() - tail.size()), tail);
  // Parsing the message back also shows that the head's count covers the added pair, as it is
  // found as the last one.
  EXPECT_EQ(Parse(EncodeSessionResult(result)).map.back().first, "errorCode");
}

TEST(MessagesTest, SessionCloseAndError) {
  // The reason is optional, so a close with just a sessionId is accepted.
  auto close = DecodeSessionClose(Parse(Map({{"sessionId", Yn(16, 3)}})));
  ASSERT_TRUE(close.Ok());
  EXPECT_TRUE(close->reason.empty());
  auto bad = DecodeSessionClose(Parse(Map({{"sessionId", Yn(15)}, {"reason", T("x")}})));
  EXPECT_EQ(bad.Code(), ErrorCode::invalid_arg);
  EXPECT_EQ(bad.Detail(), "session.close without a 16-byte sessionId");

  auto error = DecodeErrorMessage(Parse(Map({{"code", T("draining")}, {"close", True()}})));
  EXPECT_EQ(error.code, "draining");
  EXPECT_TRUE(error.detail.empty());
  EXPECT_TRUE(error.close);
  // A payload that is not a map still gives a usable record with empty fields.
  auto notMap = DecodeErrorMessage(Parse(T("x")));
  EXPECT_TRUE(notMap.code.empty());
  EXPECT_FALSE(notMap.close);

  // Names must match exactly, as "Draining" shows. The rows after client_update_required expect
  // internal for names outside the accepted set, "ok" and the empty text included, so none of them
  // can pass as a code from the service.
  const struct {
    const char* text;
    ErrorCode code;
  } codes[] = {
      {"draining", ErrorCode::draining},
      {"Draining", ErrorCode::internal},
      {"cert_revoked", ErrorCode::cert_revoked},
      {"bad_version", ErrorCode::bad_version},
      {"trust_unverifiable", ErrorCode::trust_unverifiable},
      {"client_update_required", ErrorCode::client_update_required},
      {"ok", ErrorCode::internal},
      {"", ErrorCode::internal},
      {"network", ErrorCode::internal},
      {"closed", ErrorCode::internal},
      {"assigned_host_mismatch", ErrorCode::internal},
  };
  for (const auto& c : codes)
    EXPECT_EQ(ErrorCodeFromText(c.text), c.code) << c.text;
}

} // namespace
} // namespace MessagesTestLocal
} // namespace Quorvane::Transport::Rendezvous

namespace Quorvane::Transport::Rendezvous {
namespace MessagesTestLocal {
namespace {

// The binding key, relay secrets and resume ticket of a reply are wiped by Wipe and by every
// copy's end, so no freed memory keeps them.
TEST(MessagesTest, ClientHelloOkSecretsAreWiped) {
  // Gives each secret its own byte pattern. The second relay of the list is the one filled, so
  // wiping just the first would be noticed, and expectCN shows that Wipe leaves other fields
  // alone.
  auto fill = [](ClientHelloOk& r) {
    r.bind.fill(0xB1);
    r.relay.secret.fill(0xB2);
    r.relays.resize(2);
    r.relays[1].secret.fill(0xB3);
    r.resumeTicket = std::string(40, 'T');
    r.expectCN = "kept";
  };
  ClientHelloOk reply;
  fill(reply);
  reply.Wipe();
  const Bytes32 zero{};
  EXPECT_EQ(reply.bind, zero);
  EXPECT_EQ(reply.relay.secret, zero);
  EXPECT_EQ(reply.relays[1].secret, zero);
  EXPECT_TRUE(reply.resumeTicket.empty());
  EXPECT_EQ(reply.expectCN, "kept");

  // The object is built in a buffer owned by the test, so its bytes can still be looked at once
  // the object itself is gone.
  alignas(ClientHelloOk) unsigned char storage[sizeof(ClientHelloOk)];
  auto* copy = new (storage) ClientHelloOk();
  fill(*copy);
  // The position of the key is worked out while the object is alive, because copy must not be used
  // after the destructor call.
  const size_t at =
      static_cast<size_t>(reinterpret_cast<unsigned char*>(copy->bind.data()) - storage);
  // Placement new has no matching delete, so the destructor is called by hand, exactly once.
  copy->~ClientHelloOk();
  // Reads the buffer and not the object. Just the binding key is checked this way; the relay list
  // lies in heap memory that the destructor has already released.
  for (size_t i = 0; i < zero.size(); ++i)
    EXPECT_EQ(storage[at + i], 0) << i;
}

} // namespace
} // namespace MessagesTestLocal
} // namespace Quorvane::Transport::Rendezvous
