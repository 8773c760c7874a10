/*
 * Checks the manifest reader's renaming, refusals, limits and framing. Decode cases get their
 * bytes from Encode, which checks nothing and so can also build lists that must be refused. The
 * tests for long names call UniquifyNames directly and look at the resulting names.
 */
#include "wire/ClipManifest.h"

#include "wire/Utf8.h"

#include <gtest/gtest.h>

#include <set>

namespace Quorvane::Stream {
namespace {

using Entry = ClipManifest::Entry;

std::vector<std::string> Names(const std::vector<Entry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries)
    out.push_back(e.name);
  return out;
}

// Renamed entries keep their own spelling, since only the comparison folds case. In the colliding
// case the second "a.txt" takes "a (2).txt"; the offered "A (2).txt" then folds to a taken name,
// its stem is "A (2)", and it becomes "A (2) (2).txt".
TEST(ClipManifestTest, DecodesAndUniquifiesIgnoringCase) {
  struct Case {
    std::vector<std::string> offered;
    std::vector<std::string> result;
  } cases[] = {
      {{"report.txt", "Report.TXT", "report.txt"},
       {"report.txt", "Report (2).TXT", "report (3).txt"}},
      {{".bashrc", ".bashrc"}, {".bashrc", ".bashrc (2)"}},
      {{"a/b/c.txt", "dir\\file.doc"}, {"c.txt", "file.doc"}},
      {{"x.tar.gz", "X.tar.gz"}, {"x.tar.gz", "X.tar (2).gz"}},
      // A generated name that collides with a later offered one pushes that one along too.
      {{"a.txt", "a.txt", "A (2).txt"}, {"a.txt", "a (2).txt", "A (2) (2).txt"}},
      {{"COM0", "COM10", "console", "notes"}, {"COM0", "COM10", "console", "notes"}},
      {{"caf\xC3\xA9", "caf\xC3\x89"}, {"caf\xC3\xA9", "caf\xC3\x89"}}, // only a to z fold
  };
  for (const auto& c : cases) {
    std::vector<Entry> entries;
    for (const auto& n : c.offered)
      entries.push_back({n, 1});
    auto decoded = ClipManifest::Decode(ClipManifest::Encode(entries));
    ASSERT_TRUE(decoded) << c.offered[0];
    EXPECT_EQ(Names(*decoded), c.result);
  }
}

TEST(ClipManifestTest, RefusesTheWholeManifestForOneBadName) {
  // One byte more than kMaxNameBytes.
  const std::string tooLong(256, 'n');
  const char* bad[] = {
      "a/b/",  "",         ".",         "..",        "x/..",         "con.txt",
      "Com3",  "LPT9.log", "nul ",      "AUX  .txt", "conout$",      "ends.",
      "ends ", "c:drive",  "tab\there", "del\x7F",   "bad\xC3(utf8", "\xED\xA0\x80surrogate"};
  for (const char* name : bad) {
    // The acceptable entry in front shows that one bad name costs the whole list, not just its own
    // entry.
    auto bytes = ClipManifest::Encode({{"fine.txt", 1}, {name, 2}});
    EXPECT_FALSE(ClipManifest::Decode(bytes)) << name;
  }
  EXPECT_FALSE(ClipManifest::Decode(ClipManifest::Encode({{tooLong, 1}})));
  EXPECT_TRUE(ClipManifest::Decode(ClipManifest::Encode({{std::string(255, 'n'), 1}})));
  // A directory prefix does not count against the length of the name itself.
  EXPECT_TRUE(ClipManifest::Decode(ClipManifest::Encode({{"d/" + std::string(255, 'n'), 1}})));
}

TEST(ClipManifestTest, LimitsAndFraming) {
  // Half of kMaxTotalBytes: two of them reach the limit exactly, which is allowed, and one byte
  // more is refused.
  const uint64_t half = 536870912;
  EXPECT_TRUE(ClipManifest::Decode(ClipManifest::Encode({{"a", half}, {"b", half}})));
  EXPECT_FALSE(ClipManifest::Decode(ClipManifest::Encode({{"a", half}, {"b", half + 1}})));
  // After the first two entries half - 1 bytes remain, so the third is refused although no single
  // size is over the limit.
  EXPECT_FALSE(ClipManifest::Decode(ClipManifest::Encode({{"a", 1}, {"b", half}, {"c", half}})));
  EXPECT_FALSE(ClipManifest::Decode(ClipManifest::Encode({{"a", UINT64_MAX}})));

  std::vector<Entry> many;
  // Exactly kMaxEntries entries pass; the one added below is refused on the count alone.
  for (int i = 0; i < 4096; ++i)
    many.push_back({"f" + std::to_string(i), 0});
  EXPECT_EQ(ClipManifest::Decode(ClipManifest::Encode(many))->size(), 4096u);
  many.push_back({"one-more", 0});
  EXPECT_FALSE(ClipManifest::Decode(ClipManifest::Encode(many)));

  auto good = ClipManifest::Encode({{"a.txt", 5}, {"b.txt", 6}});
  auto trailing = good;
  trailing.push_back(0);
  auto countHigh = good;
  // The low byte of the count now announces three entries while two follow, so the reader runs out
  // of bytes at the third name length.
  countHigh[0] = 3;
  const std::vector<uint8_t> empty = {0, 0, 0, 0};
  EXPECT_TRUE(ClipManifest::Decode(good));
  EXPECT_FALSE(ClipManifest::Decode(trailing));
  EXPECT_FALSE(ClipManifest::Decode(countHigh));
  // No proper prefix may decode: the count still asks for two entries, or is itself cut short.
  for (size_t cut = 0; cut < good.size(); ++cut)
    EXPECT_FALSE(ClipManifest::Decode(std::span(good).first(cut))) << cut;
  EXPECT_EQ(ClipManifest::Decode(empty)->size(), 0u);
  EXPECT_FALSE(ClipManifest::Decode(std::span(empty).first(3)));
}

TEST(ClipManifestTest, UniquifiedNamesStayWithinTheNameLimit) {
  // The tail " (2).txt" takes 8 bytes and leaves 247 for the stem, so the two-byte character goes
  // and the new name has exactly 255 bytes.
  std::string longName = std::string(248, 'a') + "\xC3\xA9" + ".txt"; // 254 bytes
  std::vector<Entry> entries = {{longName, 1}, {longName, 1}, {longName, 1}};
  ClipManifest::UniquifyNames(entries);
  EXPECT_EQ(entries[0].name, longName);
  for (size_t i = 1; i < entries.size(); ++i) {
    EXPECT_LE(entries[i].name.size(), ClipManifest::kMaxNameBytes);
    EXPECT_TRUE(IsValidUtf8(AsBytes(entries[i].name)));
    // The first copy keeps its name, so the copy at index 1 carries the number 2.
    EXPECT_TRUE(entries[i].name.ends_with(" (" + std::to_string(i + 1) + ").txt"));
  }
  EXPECT_NE(entries[1].name, entries[2].name);
}

// Every renamed duplicate stays within 255 bytes, keeps some of its stem, cut only between
// whole characters, and keeps its extension whenever the stem can still show.
TEST(ClipManifestTest, RenamedLongNamesKeepTheirStemWithinTheLimit) {
  const std::string e = "\xC3\xA9"; // two bytes
  const struct {
    const char* what;
    std::string name;
    std::string secondEndsWith;
  } cases[] = {
      {"255 bytes, short extension", std::string(251, 'a') + ".txt", " (2).txt"},
      {"255 bytes, no extension", std::string(255, 'b'), " (2)"},
      {"255 bytes, 251-byte extension", "stem." + std::string(250, 'x'), "x (2)"},
      {"255 bytes, all extension but one", "s." + std::string(253, 'x'), " (2)"},
      {"extension that just fits", "s." + std::string(248, 'x'), " (2)." + std::string(248, 'x')},
      {"two-byte characters at the cut",
       "c" +
           [&] {
             // The leading c puts every two-byte character at an odd offset. The tail " (2).jpeg"
             // leaves 246 bytes for the stem, which would split a character, so the cut must fall
             // at 245.
             std::string t;
             for (int i = 0; i < 124; ++i)
               t += e;
             return t;
           }() +
           ".jpeg",
       " (2).jpeg"},
      {"leading dot", "." + std::string(254, 'h'), " (2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_LE(c.name.size(), ClipManifest::kMaxNameBytes);
    // Twelve copies take the counter to two digits. For the extension that just fits, " (12)" uses
    // the last free byte: 5 + 249 + 1 = 255.
    std::vector<Entry> entries(12, Entry{c.name, 1});
    ClipManifest::UniquifyNames(entries);
    EXPECT_EQ(entries[0].name, c.name);
    std::set<std::string> seen;
    for (size_t i = 1; i < entries.size(); ++i) {
      const std::string& n = entries[i].name;
      EXPECT_LE(n.size(), ClipManifest::kMaxNameBytes) << n;
      EXPECT_TRUE(IsValidUtf8(AsBytes(n))) << n;
      EXPECT_EQ(n[0], c.name[0]) << n; // the stem is still there
      EXPECT_TRUE(seen.insert(n).second) << n;
    }
    EXPECT_TRUE(entries[1].name.ends_with(c.secondEndsWith)) << entries[1].name;
    // Searched for anywhere, because a kept extension follows the counter.
    EXPECT_TRUE(entries[11].name.find(" (12)") != std::string::npos) << entries[11].name;
  }
}

TEST(ClipManifestTest, ByteHelpers) {
  const uint8_t b[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};
  EXPECT_EQ(ClipManifest::ReadLittleEndian(b, 1, 1), 0x02u);
  // Starting at offset 1 shows that the read honours its position; the eight bytes end at the
  // array's last one.
  EXPECT_EQ(ClipManifest::ReadLittleEndian(b, 1, 8), 0x0908070605040302u);
  // The two bytes of the accented letter lie outside a to z and must come through unchanged.
  const uint8_t mixed[] = {'a', 'Z', '$', 0xC3, 0xA9, 'z'};
  auto up = ClipManifest::AsciiUppercased(mixed);
  EXPECT_EQ(std::string(up.begin(), up.end()), "AZ$\xC3\xA9Z");
}

} // namespace
} // namespace Quorvane::Stream
