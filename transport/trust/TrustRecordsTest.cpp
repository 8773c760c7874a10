/*
 * Exercises record decoding, list verification and key pinning. A hand-written anchor fixes the
 * binary layout, and the rule tables then change a sample and compare the parser's verdict with
 * the expected one, often exactly at a limit and one step past it. Verification tests sign with
 * the lab's keys and check them against the compiled key sets, so tests that need those keys start
 * with QV_REQUIRE_LAB_TRUST. Many cases are built so that the earlier checks pass and the refusal
 * comes from the intended step.
 */
#include "transport/trust/TrustRecords.h"

#include "lab/trust/TrustRecordWriter.h"
#include "transport/base/Encoding.h"
#include "transport/trust/CompiledTrust.h"
#include "transport/trust/TokenTenant.h"
#include "transport/trust/testing/TrustTestSupport.h"

#include <gtest/gtest.h>

#include <functional>

namespace Quorvane::TrustTest {
namespace {

using Lab::EncodeTrustAnchor;
using Lab::EncodeTrustList;

// Bad hex marks the test as failed but does not stop it, so later checks may then run on
// incomplete bytes.
Bytes Hex(std::string_view hex) {
  Bytes out;
  EXPECT_TRUE(Transport::Encoding::HexDecode(hex, out));
  return out;
}
Bytes Ascii(std::string_view s) {
  return Bytes(s.begin(), s.end());
}
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Written out by hand from the record layout, so that the lab's writer and the client's reader
// cannot agree on the same mistake.
Bytes GoldenAnchor() {
  // Texts and byte strings carry a four-byte length: 0x13 is the 19 characters of the type, 0x24
  // the 36 of a UUID. The usage count 00000002 is a bare number, and times are eight bytes without
  // a length. "000000023000" is length 2 followed by the bytes 30 00, and the last item is length
  // 1 followed by 0x78, the letter x.
  return Cat({Hex("00000013"),         Ascii("qsb-trust-anchor-v1"),
              Hex("00000024"),         Ascii("00000000-0000-4000-8000-000000000001"),
              Hex("00000024"),         Ascii(kTenant),
              Hex("00000002"),         Hex("00000005"),
              Ascii("hosts"),          Hex("00000007"),
              Ascii("service"),        Hex("00000004"),
              Ascii("root"),           Hex("000000023000"),
              Hex("00000020"),         Bytes(32, 0x11),
              Hex("0000000000000001"), Hex("0000000000000002"),
              Hex("00000006"),         Ascii("active"),
              Hex("0000000000000003"), Hex("00000000"),
              Hex("0000000178")});
}

TEST(TrustAnchorRecord, GoldenBytesDecodeAndTheLabWritesTheSame) {
  TrustAnchor a;
  ASSERT_TRUE(ParseTrustAnchor(GoldenAnchor(), a));
  EXPECT_EQ(a.anchorId, "00000000-0000-4000-8000-000000000001");
  EXPECT_EQ(a.tenantId, kTenant);
  EXPECT_EQ(a.usages, (std::vector<std::string>{"hosts", "service"}));
  EXPECT_EQ(a.kind, "root");
  EXPECT_EQ(a.certDer, (Bytes{0x30, 0x00}));
  EXPECT_EQ(a.notBefore, 1u);
  EXPECT_EQ(a.notAfter, 2u);
  EXPECT_EQ(a.status, "active");
  EXPECT_EQ(a.issuedAt, 3u);
  EXPECT_EQ(a.aux1, "");
  EXPECT_EQ(a.aux2, "x");
  // Encoding the decoded anchor again also covers spkiSha256, which has no check of its own above.
  EXPECT_EQ(EncodeTrustAnchor(a), GoldenAnchor());
}

TEST(TrustAnchorRecord, RuleTable) {
  struct Case {
    const char* name;
    std::function<void(TrustAnchor&)> edit;
    bool valid;
  };
  // The lowest value with the top bit set, and so the first one that RecordReader::Time refuses as
  // too large.
  const uint64_t top = 1ULL << 63;
  const Case cases[] = {
      {"sample", [](TrustAnchor&) {}, true},
      {"usages out of order",
       [](TrustAnchor& a) {
         // Each usage is valid alone; only the order is wrong, since "hosts" sorts before
         // "service".
         a.usages = {"service", "hosts"};
       },
       false},
      {"duplicate usage",
       [](TrustAnchor& a) {
         // Equal neighbours fail the strict comparison, which is how duplicates are found without
         // a separate check.
         a.usages = {"hosts", "hosts"};
       },
       false},
      {"usage of 32", [](TrustAnchor& a) { a.usages = {std::string(32, 'a')}; }, true},
      {"usage of 33", [](TrustAnchor& a) { a.usages = {std::string(33, 'a')}; }, false},
      {"usage starts with digit", [](TrustAnchor& a) { a.usages = {"1hosts"}; }, false},
      {"usage upper case", [](TrustAnchor& a) { a.usages = {"Hosts"}; }, false},
      {"no usage", [](TrustAnchor& a) { a.usages = {}; }, false},
      {"8 usages", [](TrustAnchor& a) { a.usages = {"a", "b", "c", "d", "e", "f", "g", "h"}; },
       true},
      {"9 usages", [](TrustAnchor& a) { a.usages = {"a", "b", "c", "d", "e", "f", "g", "h", "i"}; },
       false},
      {"kind bridge", [](TrustAnchor& a) { a.kind = "bridge"; }, true},
      {"kind misspelt", [](TrustAnchor& a) { a.kind = "issuing"; }, false},
      {"span 25 years", [](TrustAnchor& a) { a.notAfter = a.notBefore + kMaxAnchorSpan; }, true},
      {"span too long", [](TrustAnchor& a) { a.notAfter = a.notBefore + kMaxAnchorSpan + 1; },
       false},
      {"notAfter not after", [](TrustAnchor& a) { a.notAfter = a.notBefore; }, false},
      {"cert 4096", [](TrustAnchor& a) { a.certDer.assign(4096, 1); }, true},
      {"cert 4097", [](TrustAnchor& a) { a.certDer.assign(4097, 1); }, false},
      {"cert empty", [](TrustAnchor& a) { a.certDer.clear(); }, false},
      {"spki 31", [](TrustAnchor& a) { a.spkiSha256.resize(31); }, false},
      {"spki 33", [](TrustAnchor& a) { a.spkiSha256.resize(33); }, false},
      {"issuedAt 0", [](TrustAnchor& a) { a.issuedAt = 0; }, false},
      {"issuedAt top bit", [=](TrustAnchor& a) { a.issuedAt = top; }, false},
      {"notBefore 0", [](TrustAnchor& a) { a.notBefore = 0; }, false},
      {"notAfter top bit", [=](TrustAnchor& a) { a.notAfter = top + 5; }, false},
      {"status retiring", [](TrustAnchor& a) { a.status = "retiring"; }, true},
      {"status unknown", [](TrustAnchor& a) { a.status = "Active"; }, false},
      {"anchor id upper case",
       [](TrustAnchor& a) { a.anchorId = "00000000-0000-4000-8000-00000000000A"; }, false},
      {"tenant not v4", [](TrustAnchor& a) { a.tenantId[14] = '3'; }, false},
      {"tenant variant c", [](TrustAnchor& a) { a.tenantId[19] = 'c'; }, false},
  };
  // Each case starts from a fresh sample, so edits do not add up, and the case name in the failure
  // message tells which row broke.
  for (const auto& c : cases) {
    TrustAnchor a = SampleAnchor(1);
    c.edit(a);
    TrustAnchor out;
    EXPECT_EQ(ParseTrustAnchor(EncodeTrustAnchor(a), out), c.valid) << c.name;
  }
}

TEST(TrustAnchorRecord, FramingFaults) {
  Bytes good = EncodeTrustAnchor(SampleAnchor(1));
  TrustAnchor out;
  Bytes trailing = good;
  // The record itself is still complete, so only the AtEnd() check can refuse it.
  trailing.push_back(0);
  EXPECT_FALSE(ParseTrustAnchor(trailing, out));
  // The cuts leave nothing at all, part of the first length field, two bytes of the second length
  // field (the type item ends at 4 + 19 = 23), and a record lacking just its final byte.
  for (size_t cut : {size_t{0}, size_t{3}, size_t{25}, good.size() - 1})
    EXPECT_FALSE(ParseTrustAnchor(std::span(good).first(cut), out)) << cut;
  // A length field larger than the item limit.
  Bytes huge = good;
  // Offset 23 holds the length of anchorId. The four bytes make 0x00100001, one more than
  // kMaxRecordItem, and also far more than the bytes that remain.
  huge[4 + 19] = 0x00;
  huge[4 + 19 + 1] = 0x10;
  huge[4 + 19 + 2] = 0x00;
  huge[4 + 19 + 3] = 0x01;
  EXPECT_FALSE(ParseTrustAnchor(huge, out));
  // The list type text does not decode as an anchor, nor an anchor as a list.
  Lab::RecordWriter w;
  w.Text(kTrustListType);
  Bytes asList = w.GetBytes();
  // Skips the anchor's own type item, a four-byte length and 19 characters, so that the type text
  // is the only difference from the good record.
  asList.insert(asList.end(), good.begin() + 4 + 19, good.end());
  EXPECT_FALSE(ParseTrustAnchor(asList, out));
  TrustList list;
  EXPECT_FALSE(ParseTrustList(good, list));
}

// Makes an anchor signed with the anchor key, as a list entry needs. It dereferences LabSet(), so
// tests calling it must have passed QV_REQUIRE_LAB_TRUST.
SignedRecord Entry(int n, const std::string& tenant = kTenant) {
  Bytes rec = EncodeTrustAnchor(SampleAnchor(n, tenant));
  return {rec, LabSet()->Sign(LabSet()->AnchorSigningKey(), rec)};
}

TEST(TrustListRecord, RuleTable) {
  QV_REQUIRE_LAB_TRUST();
  struct Case {
    const char* name;
    std::function<void(Lab::TrustListSpec&)> edit;
    bool valid;
  };
  // ParseTrustList checks no signatures, so these edits need no fresh signing and each refusal
  // comes from a content rule. The extra byte in the last case makes the embedded anchor fail its
  // end check.
  const Case cases[] = {
      {"sample", [](Lab::TrustListSpec&) {}, true},
      {"seq off by one", [](Lab::TrustListSpec& s) { s.seqOverride = s.issuedAt / 1000 + 1; },
       false},
      {"no entries", [](Lab::TrustListSpec& s) { s.entries.clear(); }, false},
      {"duplicate anchor", [](Lab::TrustListSpec& s) { s.entries.push_back(s.entries[0]); }, false},
      {"entry of another tenant",
       [](Lab::TrustListSpec& s) { s.entries.push_back(Entry(9, kOtherTenant)); }, false},
      {"expires at issue", [](Lab::TrustListSpec& s) { s.expiresAt = s.issuedAt; }, false},
      {"expires after 7 days", [](Lab::TrustListSpec& s) { s.expiresAt = s.issuedAt + 7 * kDay; },
       true},
      {"expires after 7 days and 1",
       [](Lab::TrustListSpec& s) { s.expiresAt = s.issuedAt + 7 * kDay + 1; }, false},
      {"complete as of issue", [](Lab::TrustListSpec& s) { s.completeAsOf = s.issuedAt; }, true},
      {"complete after issue", [](Lab::TrustListSpec& s) { s.completeAsOf = s.issuedAt + 1; },
       false},
      {"complete a day before", [](Lab::TrustListSpec& s) { s.completeAsOf = s.issuedAt - kDay; },
       true},
      {"complete over a day before",
       [](Lab::TrustListSpec& s) { s.completeAsOf = s.issuedAt - kDay - 1; }, false},
      {"entry not an anchor", [](Lab::TrustListSpec& s) { s.entries[0].rec.push_back(0); }, false},
  };
  for (const auto& c : cases) {
    Lab::TrustListSpec spec = ListSpec({Entry(1), Entry(2)});
    c.edit(spec);
    TrustList out;
    EXPECT_EQ(ParseTrustList(EncodeTrustList(spec), out), c.valid) << c.name;
  }

  // Sixty-five anchors are one more than kMaxListEntries. A one-byte signature is enough here
  // because the parser only stores it.
  std::vector<SignedRecord> many;
  for (int i = 1; i <= 65; ++i)
    many.push_back({EncodeTrustAnchor(SampleAnchor(i)), {1}});
  TrustList out;
  Bytes rec64 = EncodeTrustList(ListSpec({many.begin(), many.begin() + 64}));
  // Were the list over kMaxTrustList, the next check would fail for its size and say nothing about
  // the count. The limit leaves at most 512 bytes per entry, list header included.
  ASSERT_LE(rec64.size(), kMaxTrustList);
  EXPECT_TRUE(ParseTrustList(rec64, out));
  EXPECT_EQ(out.entries.size(), 64u);
  EXPECT_FALSE(ParseTrustList(EncodeTrustList(ListSpec(many)), out));
}

TEST(TrustListVerify, SignaturesSizeAndTime) {
  QV_REQUIRE_LAB_TRUST();
  const auto& lab = *LabSet();
  const SigningKeySet& listKeys = TrustListSigningKeys();
  const SigningKeySet& anchorKeys = AnchorSigningKeys();
  TrustList out;
  bool behind = false;

  SignedRecord good = lab.SignTrustList(ListSpec({Entry(1)}));
  EXPECT_EQ(VerifyTrustList(listKeys, anchorKeys, good, {kNow, false}, out, behind), "");
  EXPECT_EQ(out.entries.size(), 1u);
  EXPECT_FALSE(behind);

  // The two key sets are not interchangeable.
  EXPECT_EQ(VerifyTrustList(anchorKeys, anchorKeys, good, {kNow, false}, out, behind),
            "bad_signature");
  // The outer list is signed correctly, so the refusal can only come from the check of the entry's
  // own signature.
  SignedRecord entryByListKey = Entry(1);
  entryByListKey.sig = lab.Sign(lab.TrustListSigningKey(), entryByListKey.rec);
  EXPECT_EQ(VerifyTrustList(listKeys, anchorKeys, lab.SignTrustList(ListSpec({entryByListKey})),
                            {kNow, false}, out, behind),
            "bad_signature");

  // One byte over the limit and without a signature: "too_large" shows that size is tested first,
  // as the empty signature would otherwise give "bad_signature".
  SignedRecord tooLarge{Bytes(kMaxTrustList + 1, 0), {}};
  EXPECT_EQ(VerifyTrustList(listKeys, anchorKeys, tooLarge, {kNow, false}, out, behind),
            "too_large");
  Lab::TrustListSpec malformedSpec = ListSpec({Entry(1)});
  // The wrong seq is set before signing, so the signature holds and decoding is the step that
  // refuses the list.
  malformedSpec.seqOverride = 1;
  SignedRecord malformed = lab.SignTrustList(malformedSpec);
  EXPECT_EQ(VerifyTrustList(listKeys, anchorKeys, malformed, {kNow, false}, out, behind),
            "malformed");
  // Now both the signature and the content are wrong, and the expected reason proves that the
  // signature is judged first.
  malformed.sig.back() ^= 1;
  EXPECT_EQ(VerifyTrustList(listKeys, anchorKeys, malformed, {kNow, false}, out, behind),
            "bad_signature");

  struct TimeCase {
    uint64_t ahead;
    bool allowBehind;
    std::string reason;
    bool behindSet;
  };
  // Rows sit on each inclusive limit and one microsecond past it. Five minutes passes without a
  // flag, one more needs allowBehind and sets it, and past two hours the list is refused with the
  // flag untouched.
  const TimeCase times[] = {
      {5 * kMinute, false, "", false},
      {5 * kMinute + 1, false, "issued_in_future", false},
      {5 * kMinute + 1, true, "", true},
      {2 * kHour, true, "", true},
      {2 * kHour + 1, true, "issued_in_future", false},
      {2 * kHour + 1, false, "issued_in_future", false},
  };
  for (const auto& t : times) {
    SignedRecord list = lab.SignTrustList(ListSpec({Entry(1)}, kNow + t.ahead));
    // Needs a new variable per row, because VerifyTrustList never sets the flag back to false.
    bool b = false;
    EXPECT_EQ(VerifyTrustList(listKeys, anchorKeys, list, {kNow, t.allowBehind}, out, b), t.reason)
        << t.ahead;
    EXPECT_EQ(b, t.behindSet) << t.ahead;
  }
  // An entry issued in the future is caught as well.
  TrustAnchor future = SampleAnchor(3, kTenant, kNow + 3 * kHour);
  // Three hours ahead exceeds even the two-hour allowance, so the entry is refused although
  // allowClockBehind is true.
  SignedRecord futureEntry = lab.SignAnchor(future);
  EXPECT_EQ(VerifyTrustList(listKeys, anchorKeys, lab.SignTrustList(ListSpec({futureEntry})),
                            {kNow, true}, out, behind),
            "issued_in_future");
}

TEST(SigningKeys, PinsAndSignatureChecks) {
  QV_REQUIRE_LAB_TRUST();
  const auto& lab = *LabSet();
  EXPECT_TRUE(SigningKeysAvailable());
  // Bits in the argument are added to the base value: 0x446F with 0x10 gives 0x447F, and with
  // 0x100 gives 0x456F.
  EXPECT_EQ(ClientCaps(0), 0x446Fu);
  EXPECT_EQ(ClientCaps(0x10), 0x447Fu);
  EXPECT_EQ(ClientCaps(0x100), 0x456Fu);

  Bytes key = lab.AnchorSigningKey().SpkiDer();
  // An uncompressed P-256 point takes 65 bytes and the DER wrapping before it 26, which makes 91.
  ASSERT_EQ(key.size(), 91u);
  EXPECT_EQ(LoadPinnedKey(key, CompiledAnchorSigningPin()).size(), 1u);
  std::string wrongPin(CompiledAnchorSigningPin());
  // Swapping one digit for another keeps the pin well-formed hex of the right length, so only the
  // comparison can reject it.
  wrongPin[0] = wrongPin[0] == '0' ? '1' : '0';
  SigningKeySet unpinned = LoadPinnedKey(key, wrongPin);
  EXPECT_TRUE(unpinned.empty());
  EXPECT_TRUE(LoadPinnedKey(key, "").empty());

  Bytes msg = Ascii("record");
  Bytes sig = lab.Sign(lab.AnchorSigningKey(), msg);
  EXPECT_TRUE(VerifyWithKeys(AnchorSigningKeys(), msg, sig));
  EXPECT_FALSE(VerifyWithKeys(unpinned, msg, sig));
  EXPECT_FALSE(VerifyWithKeys(TrustListSigningKeys(), msg, sig));
  EXPECT_FALSE(VerifyWithKeys(AnchorSigningKeys(), msg, {}));
  // Dropping the final byte leaves a DER sequence shorter than its stated length, so ECDSA_verify
  // cannot accept it.
  EXPECT_FALSE(VerifyWithKeys(AnchorSigningKeys(), msg, std::span(sig).first(sig.size() - 1)));
  // A key of the set that is not a P-256 SubjectPublicKeyInfo is skipped, not fatal.
  SigningKeySet mixed = {Bytes{0x30, 0x00}, key};
  EXPECT_TRUE(VerifyWithKeys(mixed, msg, sig));
  // With an unpinned list key every list is refused for its signature.
  TrustList out;
  bool behind = false;
  EXPECT_EQ(VerifyTrustList(unpinned, AnchorSigningKeys(), lab.SignTrustList(ListSpec({Entry(1)})),
                            {kNow, false}, out, behind),
            "bad_signature");
}

} // namespace
} // namespace Quorvane::TrustTest
