/*
 * Pins the CBOR reader and writer to exact bytes. Heads and text are written and compared as hex,
 * hex vectors are decoded and the value tree inspected, and a table of inputs must be refused.
 * These tests go through the local Decode helper, which reads one item from offset 0 at depth 0.
 * The lookup, wipe and byte-reading tests build their input with the TestCbor builders instead, so
 * their results do not depend on the codec's writer.
 */
#include "transport/rendezvous/Cbor.h"

#include <gtest/gtest.h>

#include "transport/base/Encoding.h"
#include "transport/rendezvous/CborTestUtil.h"

namespace Quorvane::Transport::Rendezvous {
namespace {

using Bytes = std::vector<uint8_t>;

// A bad literal is recorded as a failure but does not stop the test: ASSERT_TRUE needs a function
// that returns void, so EXPECT_TRUE is used here.
Bytes Hex(const char* hex) {
  Bytes out;
  EXPECT_TRUE(Encoding::HexDecode(hex, out)) << hex;
  return out;
}

// True means that one item was read, not that the input was used up; a caller that cares compares
// consumed with the size. The position is handed out after a refusal too.
bool Decode(const Bytes& in, CborValue& out, size_t* consumed = nullptr) {
  size_t position = 0;
  const bool ok = CborDecodeItem(in.data(), in.size(), position, out, 0);
  if (consumed != nullptr)
    *consumed = position;
  return ok;
}

// RFC 8949 Appendix A, unsigned integers; plus every width switch.
TEST(CborTest, HeadsAreShortestAndMatchRfcVectors) {
  const struct {
    uint64_t value;
    const char* hex;
  } cases[] = {
      {0, "00"},
      {1, "01"},
      {10, "0a"},
      {23, "17"},
      {24, "1818"},
      {25, "1819"},
      {100, "1864"},
      {255, "18ff"},
      {256, "190100"},
      {1000, "1903e8"},
      {65535, "19ffff"},
      {65536, "1a00010000"},
      {1000000, "1a000f4240"},
      {4294967295ull, "1affffffff"},
      {4294967296ull, "1b0000000100000000"},
      {1000000000000ull, "1b000000e8d4a51000"},
      {18446744073709551615ull, "1bffffffffffffffff"},
  };
  // Each value goes out and back, so writer and reader are both held to the table. 23 still fits
  // in the initial byte (17), 24 needs one more (18 18), and the argument widens again at 256,
  // 65536 and 4294967296.
  for (const auto& c : cases) {
    Bytes out;
    CborWriteHead(out, 0, c.value);
    EXPECT_EQ(Encoding::HexEncode(out), c.hex) << c.value;
    CborValue value;
    size_t consumed = 0;
    ASSERT_TRUE(Decode(out, value, &consumed)) << c.hex;
    EXPECT_EQ(value.kind, CborKind::Uint);
    EXPECT_EQ(value.number, c.value);
    EXPECT_EQ(consumed, out.size());
  }
  Bytes text;
  CborWriteText(text, "IETF");
  // 64 is major type 3 in the top three bits (3 << 5 = 0x60) plus the length 4.
  EXPECT_EQ(Encoding::HexEncode(text), "6449455446");
  Bytes map;
  CborWriteHead(map, 5, 2);
  // A map head counts pairs, not items: 5 << 5 = 0xa0, plus 2.
  EXPECT_EQ(Encoding::HexEncode(map), "a2");
}

TEST(CborTest, DecodesRfcVectorsOfTheSubset) {
  CborValue v;
  ASSERT_TRUE(Decode(Hex("4401020304"), v));
  EXPECT_EQ(v.kind, CborKind::Bytes);
  EXPECT_EQ(v.bytes, (Bytes{1, 2, 3, 4}));
  ASSERT_TRUE(Decode(Hex("60"), v));
  EXPECT_EQ(v.kind, CborKind::Text);
  EXPECT_EQ(v.text, "");
  ASSERT_TRUE(Decode(Hex("62c3bc"), v));
  EXPECT_EQ(v.text, "\xc3\xbc");
  // The bytes spell [1, [2, 3], [4, 5]].
  ASSERT_TRUE(Decode(Hex("8301820203820405"), v));
  ASSERT_EQ(v.kind, CborKind::Array);
  ASSERT_EQ(v.array.size(), 3u);
  EXPECT_EQ(v.array[1].array[1].number, 3u);
  EXPECT_EQ(v.array[2].array[0].number, 4u);
  // 25 entries are too many for the initial byte, so the count 0x19 follows 98 in a byte of its
  // own.
  ASSERT_TRUE(Decode(Hex("98190102030405060708090a0b0c0d0e0f101112131415161718181819"), v));
  ASSERT_EQ(v.array.size(), 25u);
  EXPECT_EQ(v.array[24].number, 25u);
  ASSERT_TRUE(Decode(Hex("a26161016162820203"), v));
  ASSERT_EQ(v.kind, CborKind::Map);
  ASSERT_EQ(v.map.size(), 2u);
  EXPECT_EQ(v.map[0].first, "a");
  EXPECT_EQ(v.Find("b")->array[1].number, 3u);
  ASSERT_TRUE(Decode(Hex("826161a161626163"), v));
  EXPECT_EQ(v.array[1].Find("b")->text, "c");
  // The same v held a two-pair map earlier, so the empty check also shows that a decode leaves no
  // old pairs behind.
  ASSERT_TRUE(Decode(Hex("a0"), v));
  EXPECT_EQ(v.kind, CborKind::Map);
  EXPECT_TRUE(v.map.empty());

  const struct {
    const char* hex;
    CborKind kind;
    uint8_t boolean;
    uint64_t number;
  } simple[] = {
      {"f4", CborKind::Bool, 0, 0},   {"f5", CborKind::Bool, 1, 0},
      {"f6", CborKind::Null, 0, 0},   {"f7", CborKind::Null, 0, 0},
      {"f815", CborKind::Bool, 1, 0}, {"f90016", CborKind::Null, 0, 0},
      {"1805", CborKind::Uint, 0, 5}, // not the shortest form, still read
  };
  for (const auto& c : simple) {
    // A new value for each row, so the zeros expected in unused fields are defaults and not
    // leftovers. In the table f8 15 carries 21, the number f5 holds in its low five bits, and so
    // reads as true as well.
    CborValue s;
    ASSERT_TRUE(Decode(Hex(c.hex), s)) << c.hex;
    EXPECT_EQ(s.kind, c.kind) << c.hex;
    EXPECT_EQ(s.boolean, c.boolean) << c.hex;
    EXPECT_EQ(s.number, c.number) << c.hex;
  }
}

TEST(CborTest, RefusesWhatIsOutsideTheSubset) {
  const char* refused[] = {
      "20",                 // -1
      "3903e7",             // -1000
      "c074323031",         // tag 0
      "f93c00",             // half float 1.0
      "fb3ff199999999999a", // double 1.1
      "f0",                 // simple value 16
      "1c",
      "1f",
      "5f",
      "9f",
      "bf",         // reserved and indefinite lengths
      "a10102",     // integer key
      "",           // no input
      "1a0001",     // argument runs past the end
      "4301",       // byte string one byte short
      "6261",       // text one byte short
      "9a00001001", // 4097 entries
      "b9100100",   // 4097 pairs
  };
  // The rows cover types the reader does not take, lengths it does not take, inputs that end too
  // soon and counts above the limit. All must come back as a plain false.
  for (const char* hex : refused) {
    CborValue v;
    EXPECT_FALSE(Decode(Hex(hex), v)) << hex;
  }
  CborValue v;
  EXPECT_TRUE(Decode(Hex("43010203"), v)); // ends exactly at the input's end
  // 4096 entries are allowed; this input then ends early.
  EXPECT_FALSE(Decode(Hex("99100001"), v));
  // 99 1000 announces 0x1000 = 4096 entries, and each zero byte after it is the integer 0, so this
  // array is both complete and exactly at the limit.
  Bytes full = Hex("991000");
  full.insert(full.end(), 4096, 0x00);
  EXPECT_TRUE(Decode(full, v));
  EXPECT_EQ(v.array.size(), 4096u);
}

TEST(CborTest, NestingStopsAtDepthEight) {
  // Each 0x81 opens an array with one entry, so nested(2, {0x01}) is 81 81 01, or [[1]].
  auto nested = [](int arrays, Bytes inner) {
    Bytes out(static_cast<size_t>(arrays), 0x81);
    out.insert(out.end(), inner.begin(), inner.end());
    return out;
  };
  CborValue v;
  // The outermost item is at depth 0, so what sits inside eight arrays is read at depth 8 and is
  // still allowed. A ninth array puts it at depth 9, where even a plain integer is refused.
  EXPECT_TRUE(Decode(nested(8, {0x01}), v));
  EXPECT_FALSE(Decode(nested(9, {0x01}), v));
  EXPECT_TRUE(Decode(nested(8, {0x80}), v)); // innermost empty array sits at depth 8
  EXPECT_FALSE(Decode(nested(9, {0x80}), v));
}

TEST(CborTest, LookupsSeeOnlyTheFirstPairOfAKey) {
  using namespace TestCbor;
  const CborValue m =
      Parse(Map({{"k", U(5)}, {"k", T("late")}, {"t", T("first")}, {"t", T("second")}}));
  ASSERT_EQ(m.map.size(), 4u); // duplicates are kept in wire order
  std::string text;
  // The first "k" is the integer 5. The lookup fails on its kind and does not go on to the later
  // text "late".
  EXPECT_FALSE(CborFindText(m, "k", text));
  EXPECT_TRUE(CborFindText(m, "t", text));
  EXPECT_EQ(text, "first");
  EXPECT_FALSE(CborFindText(Parse(Arr({T("t")})), "t", text)); // not a map
  EXPECT_FALSE(CborFindText(m, "kk", text));
}

// Replies carry binding keys, relay secrets and tickets: a wiped value keeps no byte of them, at
// any depth.
TEST(CborTest, WipeZeroesEveryStringAtAnyDepth) {
  using namespace TestCbor;
  CborValue m = Parse(Map(
      {{"ticket", T("secret-ticket")}, {"relays", Arr({Map({{"secret", T("relay-secret")}})})}}));
  // The wipe zeroes contents but keeps the pairs and the nesting, which is why the checks below
  // can still walk the tree.
  CborWipe(m);
  ASSERT_EQ(m.map.size(), 2u);
  // This is true for an empty string as well, so the size check at the end is needed to show that
  // the text was overwritten at its full length and not just cleared.
  auto zero = [](const std::string& s) { return s.find_first_not_of('\0') == std::string::npos; };
  EXPECT_TRUE(zero(m.map[0].first) && zero(m.map[0].second.text));
  const CborValue& relay = m.map[1].second.array.at(0);
  EXPECT_TRUE(zero(relay.map.at(0).first) && zero(relay.map.at(0).second.text));
  EXPECT_EQ(relay.map.at(0).second.text.size(), 12u);
}

TEST(CborTest, ReadBytesAcceptsBytesOrCanonicalBase64) {
  using namespace TestCbor;
  const struct {
    Bytes value;
    bool ok;
    Bytes expected;
  } cases[] = {
      {T("QUJD"), true, {0x41, 0x42, 0x43}},
      {T("QUI="), true, {0x41, 0x42}},
      {T("QUJ"), false, {}},  // length not a multiple of 4
      {T("QUJ="), false, {}}, // decodes, but QUI= is the canonical spelling
      {T("QU\nJ"), false, {}},
      {T("QUJD!!!!"), false, {}},
      {T(""), false, {}},
      {Y({}), false, {}},
      {Y({1, 2}), true, {1, 2}},
      {U(7), false, {}},
  };
  for (const auto& c : cases) {
    Bytes out;
    EXPECT_EQ(CborReadBytes(Parse(Map({{"rec", c.value}})), "rec", out), c.ok)
        << Encoding::HexEncode(c.value);
    // What a refused read leaves in out is not checked.
    if (c.ok) {
      EXPECT_EQ(out, c.expected);
    }
  }
  Bytes out;
  EXPECT_FALSE(CborReadBytes(Parse(Map({})), "rec", out));
}

} // namespace
} // namespace Quorvane::Transport::Rendezvous
