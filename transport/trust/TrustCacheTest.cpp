/*
 * Checks the trust cache together with its files: what it writes, what it accepts back on loading,
 * how versions of an anchor replace each other and how it behaves when the disk gets in the way.
 * Tests run in a temporary HOME, so the default cache folder lies inside it. Records are signed
 * with the lab keys and reach the cache through ApplyTrustList and ApplyAnchor or as files placed
 * by hand before LoadCache. What a cache holds is then read through its query methods, and a
 * second TrustCache on the same folder shows what really came from disk.
 */
#include "transport/trust/TrustCache.h"

#include "transport/crypto/Base64.h"
#include "transport/trust/testing/TrustTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <sys/stat.h>
#include <unistd.h>

namespace Quorvane::TrustTest {
namespace {

namespace fs = std::filesystem;

// Binary mode here and in WriteAll keeps the bytes unchanged, which the exact comparisons of file
// text need.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void WriteAll(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// Runs each test in a temporary HOME with XDG_DATA_HOME unset.
class TempHome : public ::testing::Test {
protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv-trust-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    for (const char* var : {"HOME", "XDG_DATA_HOME"}) {
      const char* v = std::getenv(var);
      // nullopt records that the variable was unset, which TearDown restores differently from an
      // empty value.
      saved_.emplace_back(var, v ? std::optional<std::string>(v) : std::nullopt);
    }
    ::setenv("HOME", home_.c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
  }
  void TearDown() override {
    for (const auto& [var, value] : saved_) {
      if (value)
        ::setenv(var.c_str(), value->c_str(), 1);
      else
        ::unsetenv(var.c_str());
    }
    std::error_code ec;
    // Gives the owner full access to the temporary folder again before removing it; errors are
    // ignored, as they say nothing about the test.
    fs::permissions(home_, fs::perms::owner_all, ec);
    fs::remove_all(home_, ec);
  }

  fs::path home_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(TempHome, DefaultCacheDirFollowsXdg) {
  EXPECT_EQ(DefaultCacheDir(), home_.string() + "/.local/share/Quorvane/trust");
  ::setenv("XDG_DATA_HOME", "/data/x", 1);
  EXPECT_EQ(DefaultCacheDir(), "/data/x/Quorvane/trust");
  ::setenv("XDG_DATA_HOME", "relative", 1); // not absolute: ignored
  EXPECT_EQ(DefaultCacheDir(), home_.string() + "/.local/share/Quorvane/trust");
  ::unsetenv("XDG_DATA_HOME");
  ::setenv("HOME", "", 1);
  EXPECT_EQ(DefaultCacheDir(), "");
  ::unsetenv("HOME");
  EXPECT_EQ(DefaultCacheDir(), "");

  // Without a folder the cache works in memory and writes nothing.
  TrustCache memory(DefaultCacheDir(), true);
  // An empty folder name makes LoadCache return at once, with nothing loaded and nothing dropped.
  EXPECT_TRUE(memory.LoadCache(TrustListSigningKeys(), AnchorSigningKeys(), kNow).empty());
  // The environment checks above need no signing keys, so they run even without a lab set.
  if (LabSet()) {
    SignedRecord a = LabSet()->SignAnchor(SampleAnchor(1));
    EXPECT_EQ(memory.ApplyAnchor(AnchorSigningKeys(), a, kTenant, kNow).decision, "accepted");
    EXPECT_EQ(memory.AnchorsValidAt(kTenant, kNow).size(), 1u);
  }
  EXPECT_TRUE(memory.TakeWriteFailures().empty());
  // The temporary home was empty at the start, so anything found here was written by the cache.
  EXPECT_TRUE(fs::is_empty(home_));
}

// Adds signing and the cache's file layout to the temporary home. The cache folder is not created
// in advance, so tests either let the cache make it or prepare it themselves.
class TrustCacheTest : public TempHome {
protected:
  void SetUp() override {
    // Must come first, because DefaultCacheDir reads the HOME that the base class sets.
    TempHome::SetUp();
    QV_REQUIRE_LAB_TRUST();
    lab_ = LabSet();
    dir_ = DefaultCacheDir();
  }

  SignedRecord Signed(const TrustAnchor& a) const { return lab_->SignAnchor(a); }
  SignedRecord List(std::vector<SignedRecord> entries, uint64_t issuedAt = kNow,
                    const std::string& tenant = kTenant) const {
    return lab_->SignTrustList(ListSpec(std::move(entries), issuedAt, tenant));
  }
  fs::path AnchorsDir(const std::string& tenant = kTenant) const {
    return fs::path(dir_) / tenant / "anchors";
  }
  // Gives the path where the cache should keep this version, taken from the tenant and anchor id
  // inside the record.
  fs::path FileOf(const SignedRecord& r) const {
    TrustAnchor a;
    EXPECT_TRUE(ParseTrustAnchor(r.rec, a));
    return AnchorsDir(a.tenantId) / AnchorFileName(a, r.rec);
  }
  std::vector<std::string> Load(TrustCache& cache, uint64_t now = kNow) const {
    return cache.LoadCache(TrustListSigningKeys(), AnchorSigningKeys(), now);
  }

  const Lab::LabTrustSet* lab_ = nullptr;
  std::string dir_;
};

TEST_F(TrustCacheTest, SavesAndReloads) {
  TrustCache cache(dir_, true);
  SignedRecord a1 = Signed(SampleAnchor(1)), a2 = Signed(SampleAnchor(2));
  SignedRecord slice = List({a1, a2});
  EXPECT_EQ(cache.ApplyTrustList(TrustListSigningKeys(), AnchorSigningKeys(), slice, kTenant, kNow)
                .decision,
            "accepted");
  EXPECT_TRUE(cache.TakeWriteFailures().empty());

  // Exact file form, private folder modes.
  EXPECT_EQ(ReadAll(fs::path(dir_) / kTenant / "slice.json"), TrustFileText(slice));
  EXPECT_EQ(TrustFileText({{1, 2, 3}, {0xff}}), "{\"rec\":\"AQID\",\"sig\":\"/w==\"}\n");
  // 36 characters of anchor id, a hyphen, 16 hex digits and ".json" make 58.
  EXPECT_EQ(fs::path(FileOf(a1)).filename().string().size(), 58u);
  EXPECT_TRUE(fs::exists(FileOf(a1)));
  EXPECT_TRUE(fs::exists(FileOf(a2)));
  struct stat st {};
  ASSERT_EQ(::stat(AnchorsDir().c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const auto& e : fs::directory_iterator(AnchorsDir()))
    EXPECT_EQ(e.path().extension(), ".json") << "temporary file left: " << e.path();

  // A new instance knows nothing of the first, so what it reports below can come from the files
  // alone.
  TrustCache reloaded(dir_, true);
  EXPECT_TRUE(Load(reloaded).empty());
  EXPECT_TRUE(reloaded.HasTenant(kTenant));
  EXPECT_EQ(reloaded.ListSeq(kTenant), kNow / 1000);
  auto snaps = reloaded.AnchorsValidAt(kTenant, kNow);
  ASSERT_EQ(snaps.size(), 2u);
  // Snapshots come in order of anchor id, so the indexes are fixed.
  EXPECT_EQ(snaps[0].record.anchorId, AnchorId(1));
  EXPECT_EQ(snaps[1].version.rec, a2.rec);
  EXPECT_FALSE(reloaded.HasTenant(kOtherTenant));

  // Freshness ends exactly 7 days after the list's expiry.
  const uint64_t expires = kNow + kDay;
  EXPECT_TRUE(reloaded.IsFresh(kTenant, expires + 7 * kDay - 1));
  EXPECT_FALSE(reloaded.IsFresh(kTenant, expires + 7 * kDay));
}

// Places one file for each way an anchor can fail, next to good ones, and compares the complete
// list of dropped entries. A file that should pass but is reported therefore fails the test just
// as a missing report does.
TEST_F(TrustCacheTest, LoadDropsWhatFailsItsChecks) {
  SignedRecord good = Signed(SampleAnchor(1));
  SignedRecord future = Signed(SampleAnchor(2, kTenant, kNow + 3 * kHour));
  SignedRecord expiredRec = [&] {
    TrustAnchor a = SampleAnchor(3, kTenant, kNow - 400 * kDay);
    // Issued so long ago that its validity has ended by kNow; apart from that the record is good.
    return Signed(a);
  }();
  TrustAnchor conflicting = SampleAnchor(1);
  // Same anchor id with another certificate, which is a conflict with the good anchor 1.
  conflicting.certDer.push_back(9);
  conflicting.issuedAt += 1;
  SignedRecord conflict = Signed(conflicting);
  SignedRecord badSig = Signed(SampleAnchor(4));
  badSig.sig.back() ^= 1;
  // The signature is genuine but the three bytes are no anchor record, so the file passes the
  // signature check and fails at parsing.
  SignedRecord malformed{Bytes{1, 2, 3}, lab_->Sign(lab_->AnchorSigningKey(), Bytes{1, 2, 3})};
  SignedRecord otherTenant = Signed(SampleAnchor(5, kOtherTenant));

  fs::create_directories(AnchorsDir());
  // Returns the path in the form LoadCache uses in its reports, ready to be passed to expect.
  auto put = [&](const std::string& name, const std::string& text) {
    WriteAll(AnchorsDir() / name, text);
    return std::string(kTenant) + "/" + name;
  };
  std::string goodText = TrustFileText(good);
  TrustAnchor goodAnchor;
  ASSERT_TRUE(ParseTrustAnchor(good.rec, goodAnchor));
  put(AnchorFileName(goodAnchor, good.rec), goodText);
  std::vector<std::string> want;
  auto expect = [&](const std::string& path, const std::string& reason) {
    want.push_back(path + ": " + reason);
  };
  const std::string recB64 = Transport::Encoding::Base64Encode(good.rec.data(), good.rec.size());
  const std::string sigB64 = Transport::Encoding::Base64Encode(good.sig.data(), good.sig.size());
  // Lenient reading: member order, white space and extra members.
  put(FileOf(Signed(SampleAnchor(6))).filename().string(), [&] {
    SignedRecord r = Signed(SampleAnchor(6));
    return " {\n \"x\" : \"y\", \"sig\" : \"" +
           Transport::Encoding::Base64Encode(r.sig.data(), r.sig.size()) + "\" ,\t\"rec\":\"" +
           Transport::Encoding::Base64Encode(r.rec.data(), r.rec.size()) + "\"}\r\n ";
  }());
  std::string padded = TrustFileText(Signed(SampleAnchor(7)));
  // Filled with spaces to exactly kMaxTrustFile bytes, which must still load. The next file has
  // one space more and must not.
  padded.append(kMaxTrustFile - padded.size(), ' ');
  put(FileOf(Signed(SampleAnchor(7))).filename().string(), padded);
  expect(put("a-too-large.json", padded + " "), "unreadable");
  expect(put("b-escape.json", "{\"rec\":\"" + recB64 + "\\u0041\",\"sig\":\"" + sigB64 + "\"}"),
         "unreadable");
  // Neither an escape nor a byte-order mark, even where the text would decode to a good file.
  expect(put("b-escaped-key.json", "{\"\\u0072ec\":\"" + recB64 + "\",\"sig\":\"" + sigB64 + "\"}"),
         "unreadable");
  expect(put("b-marked.json", "\xEF\xBB\xBF" + goodText), "unreadable");
  // A repeated member is refused even though both values are the same.
  expect(put("c-twice.json",
             "{\"rec\":\"" + recB64 + "\",\"rec\":\"" + recB64 + "\",\"sig\":\"" + sigB64 + "\"}"),
         "unreadable");
  expect(put("d-number.json", "{\"rec\":5,\"sig\":\"" + sigB64 + "\"}"), "unreadable");
  expect(put("e-trailing.json", goodText + "x"), "unreadable");
  // "AQI" is three characters long and lacks its padding.
  expect(put("f-unpadded.json", "{\"rec\":\"AQI\",\"sig\":\"" + sigB64 + "\"}"), "unreadable");
  // "AQJ=" has the right length, but its unused low bits are set, so encoding the decoded bytes
  // gives "AQI=" instead.
  expect(put("g-noncanonical.json", "{\"rec\":\"AQJ=\",\"sig\":\"" + sigB64 + "\"}"), "unreadable");
  expect(put("h-empty.json", "{}"), "unreadable");
  // This name fits no anchor either, yet the reason is bad_signature, because the signature is
  // checked before the name. The next two entries show the same for parsing and issue time.
  expect(put("i-badsig.json", TrustFileText(badSig)), "bad_signature");
  expect(put("j-malformed.json", TrustFileText(malformed)), "malformed");
  expect(put("k-future.json", TrustFileText(future)), "issued_in_future");
  // The content is the good anchor 1; just the digest part of the name is wrong.
  expect(put(AnchorId(1) + "-0000000000000000.json", goodText), "misfiled");
  // Named correctly for its own record but lying in another tenant's folder.
  expect(put(AnchorFileName(SampleAnchor(5, kOtherTenant), otherTenant.rec),
             TrustFileText(otherTenant)),
         "misfiled");
  TrustAnchor conflictAnchor;
  ASSERT_TRUE(ParseTrustAnchor(conflict.rec, conflictAnchor));
  // Files are visited in name order: whichever of the two comes second conflicts.
  std::string conflictName = AnchorFileName(conflictAnchor, conflict.rec);
  put(conflictName, TrustFileText(conflict));
  // std::max picks the name that sorts second, the one loaded after the other. Which of the two
  // that is depends on the digests.
  expect(std::string(kTenant) + "/" + std::max(conflictName, AnchorFileName(goodAnchor, good.rec)),
         "anchor_conflict");
  TrustAnchor expiredAnchor;
  ASSERT_TRUE(ParseTrustAnchor(expiredRec.rec, expiredAnchor));
  // Not added to want: an expired file is removed without a report, which is checked after
  // loading.
  fs::path expiredPath = AnchorsDir() / AnchorFileName(expiredAnchor, expiredRec.rec);
  WriteAll(expiredPath, TrustFileText(expiredRec));
  // Files without the ".json" ending are passed over without a report.
  put("ignored.txt", "not json");
  WriteAll(fs::path(dir_) / kTenant / "slice.json", "{broken");
  want.push_back(std::string(kTenant) + "/slice.json: unreadable");
  // Names that are not tenant ids are not looked at.
  fs::create_directories(fs::path(dir_) / "not-a-tenant" / "anchors");
  WriteAll(fs::path(dir_) / "not-a-tenant" / "anchors" / "x.json", "{}");

  // Built without tolerance for a clock that is behind.
  TrustCache cache(dir_, false);
  std::vector<std::string> dropped = Load(cache);
  // Both lists are sorted, so the comparison does not depend on the order in which entries are
  // reported.
  std::sort(dropped.begin(), dropped.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(dropped, want);
  EXPECT_FALSE(fs::exists(expiredPath));
  EXPECT_TRUE(fs::exists(AnchorsDir() / "e-trailing.json")); // dropped files stay
  // Anchor 1 is held in whichever of its two conflicting versions was loaded first.
  EXPECT_EQ(cache.AnchorsValidAt(kTenant, kNow).size(), 3u); // 1, 6 and 7
  // Loaded anchors alone do not make a tenant known; that takes a usable list.
  EXPECT_FALSE(cache.HasTenant(kTenant));
}

TEST_F(TrustCacheTest, SliceChecksOnLoad) {
  SignedRecord a1 = Signed(SampleAnchor(1));
  // Neither tenant gets an anchors folder. LoadCache treats that as no anchors and still goes on
  // to the slice.
  fs::create_directories(fs::path(dir_) / kTenant);
  fs::create_directories(fs::path(dir_) / kOtherTenant);
  // A list of another tenant under this tenant's name.
  WriteAll(fs::path(dir_) / kTenant / "slice.json", TrustFileText(List({a1})));
  // A slice too large to read at all is ignored without a note.
  WriteAll(fs::path(dir_) / kOtherTenant / "slice.json", std::string(kMaxTrustFile + 1, ' '));
  TrustCache cache(dir_, false);
  std::vector<std::string> got = Load(cache);
  ASSERT_EQ(got.size(), 0u) << got[0];
  // The first file holds a list for this same tenant, so it is accepted.
  EXPECT_TRUE(cache.HasTenant(kTenant));

  // Signed correctly and filed under the wrong tenant; the signature alone must not be enough.
  SignedRecord other = List({Signed(SampleAnchor(2, kOtherTenant))}, kNow, kOtherTenant);
  WriteAll(fs::path(dir_) / kTenant / "slice.json", TrustFileText(other));
  TrustCache second(dir_, false);
  EXPECT_EQ(Load(second),
            std::vector<std::string>{std::string(kTenant) + "/slice.json: wrong_tenant"});
  EXPECT_FALSE(second.HasTenant(kTenant));
}

// Puts links and a FIFO where the cache expects files and folders, then checks that loading
// ignores them and that writing does not follow them. The linked targets hold valid records, so
// reading through a link would show up as a loaded anchor or list.
TEST_F(TrustCacheTest, PlantedLinksAndSpecialFilesDoNotLeadOut) {
  // The real data lies outside the cache; links inside point at it.
  fs::path outside = home_ / "outside";
  fs::create_directories(outside / "anchors");
  SignedRecord a1 = Signed(SampleAnchor(1));
  TrustAnchor anchor;
  ASSERT_TRUE(ParseTrustAnchor(a1.rec, anchor));
  std::string name = AnchorFileName(anchor, a1.rec);
  WriteAll(outside / "anchors" / name, TrustFileText(a1));
  WriteAll(outside / "slice.json", TrustFileText(List({a1})));

  fs::create_directories(AnchorsDir());
  fs::create_symlink(outside / "anchors" / name, AnchorsDir() / name);
  fs::create_symlink(outside / "slice.json", fs::path(dir_) / kTenant / "slice.json");
  // Here the tenant's folder itself is the link, which the write further down runs into.
  fs::create_directory_symlink(outside, fs::path(dir_) / kOtherTenant);
  ASSERT_EQ(::mkfifo((AnchorsDir() / "fifo.json").c_str(), 0600), 0);

  TrustCache cache(dir_, false);
  // Nothing is reported either: links and the FIFO are not listed as files, and a slice.json that
  // cannot be opened as a regular file counts as absent.
  EXPECT_TRUE(Load(cache).empty());
  EXPECT_TRUE(cache.AnchorsValidAt(kTenant, kNow).empty());
  EXPECT_FALSE(cache.HasTenant(kTenant));
  EXPECT_FALSE(cache.HasTenant(kOtherTenant));

  // Writing for a tenant whose folder is a planted link is refused, and nothing lands outside.
  fs::remove_all(outside / "anchors");
  // Empties the outside folder, so that whatever appears in it later came from the cache.
  fs::remove(outside / "slice.json");
  SignedRecord b = Signed(SampleAnchor(2, kOtherTenant));
  // The anchor is accepted in memory even though it cannot be stored.
  EXPECT_EQ(cache.ApplyAnchor(AnchorSigningKeys(), b, kOtherTenant, kNow).decision, "accepted");
  std::vector<std::string> failures = cache.TakeWriteFailures();
  // One failure, because writing stops at the tenant's folder before it reaches a file.
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_NE(failures[0].find(": mkdir "), std::string::npos) << failures[0];
  EXPECT_TRUE(fs::is_empty(outside)) << "the cache wrote through a planted link";
}

// A FIFO at the name a trust file is first written under would hold the connect in open() for as
// long as no reader comes. The write fails and is told; the connect goes on.
TEST_F(TrustCacheTest, APlantedFifoAtTheTemporaryNameDoesNotHoldTheWrite) {
  fs::create_directories(AnchorsDir());
  // The temporary name that the cache opens before it renames the result to slice.json.
  const fs::path planted = fs::path(dir_) / kTenant / "slice.json.tmp";
  ASSERT_EQ(::mkfifo(planted.c_str(), 0600), 0);
  TrustCache cache(dir_, true);
  SignedRecord a1 = Signed(SampleAnchor(1));
  // Runs on another thread so that a blocked open shows as a timeout instead of hanging the test
  // program.
  auto applied = std::async(std::launch::async, [&] {
    return cache.ApplyTrustList(TrustListSigningKeys(), AnchorSigningKeys(), List({a1}), kTenant,
                                kNow);
  });
  if (applied.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    // Held in open(): a reader lets it go, so the test can end.
    int reader = ::open(planted.c_str(), O_RDONLY | O_NONBLOCK);
    applied.wait();
    ::close(reader);
    FAIL() << "writing the trust list waited on the FIFO at " << planted;
  }
  EXPECT_EQ(applied.get().decision, "accepted");
  // The anchor file is there because a failed file does not hold up the others.
  EXPECT_TRUE(fs::exists(FileOf(a1)));
  EXPECT_FALSE(fs::exists(fs::path(dir_) / kTenant / "slice.json"));
  std::vector<std::string> failures = cache.TakeWriteFailures();
  ASSERT_EQ(failures.size(), 1u);
  // The text stops after "open" with no space, so it matches both a failed open and an open that
  // found something other than a regular file.
  EXPECT_EQ(failures[0].rfind(dir_ + "/" + kTenant + "/slice.json: open", 0), 0u) << failures[0];
}

// Walks one anchor through repeats, older and newer versions, revocation, conflict and expiry on a
// single cache. The steps depend on their order, since each is judged against what the cache holds
// by then.
TEST_F(TrustCacheTest, UpsertRules) {
  TrustCache cache(dir_, true);
  // Joins decision and reason as "decision/reason", so "accepted/" means accepted without a
  // remark.
  auto apply = [&](const TrustAnchor& a, uint64_t now = kNow) {
    TrustOutcome o = cache.ApplyAnchor(AnchorSigningKeys(), Signed(a), kTenant, now);
    return o.decision + "/" + o.reason;
  };
  TrustAnchor active = SampleAnchor(1);
  SignedRecord first = Signed(active);
  EXPECT_EQ(cache.ApplyAnchor(AnchorSigningKeys(), first, kTenant, kNow).decision, "accepted");
  // Exactly the same record again changes nothing and gives no reason.
  EXPECT_EQ(cache.ApplyAnchor(AnchorSigningKeys(), first, kTenant, kNow).decision + "/", "held/");

  // An earlier version is written but the later one stays held; the newest time is the maximum.
  TrustAnchor earlier = active;
  earlier.issuedAt -= kHour;
  EXPECT_EQ(apply(earlier), "accepted/");
  TrustAnchor later = active;
  later.issuedAt += kHour;
  EXPECT_EQ(apply(later), "accepted/");
  auto snaps = cache.AnchorsValidAt(kTenant, kNow);
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_EQ(snaps[0].record.issuedAt, later.issuedAt);
  EXPECT_EQ(snaps[0].newestIssuedAt, later.issuedAt);
  // Three versions, three files: the first, the one an hour earlier and the one an hour later.
  EXPECT_EQ(std::distance(fs::directory_iterator(AnchorsDir()), {}), 3);

  TrustAnchor revoked = active;
  // Has the issue time of the first version, an hour before the one now held. It still takes over,
  // because a higher status counts before issue time.
  revoked.status = "revoked";
  EXPECT_EQ(apply(revoked), "accepted/");
  EXPECT_EQ(cache.AnchorsValidAt(kTenant, kNow)[0].record.status, "revoked");
  TrustAnchor back = active;
  // Newer than anything held so far, but going from revoked back to active is a regression, so the
  // revoked record stays.
  back.issuedAt += 2 * kHour;
  EXPECT_EQ(apply(back), "held/status_regression");
  EXPECT_EQ(cache.AnchorsValidAt(kTenant, kNow)[0].record.status, "revoked");

  TrustAnchor conflict = active;
  // The kind is part of an anchor's identity and may not change under the same id.
  conflict.kind = "root";
  EXPECT_EQ(apply(conflict), "rejected/anchor_conflict");
  EXPECT_EQ(apply(SampleAnchor(2, kOtherTenant)), "rejected/wrong_tenant");
  TrustAnchor expired = SampleAnchor(3, kTenant, kNow - 400 * kDay);
  // An anchor that has already expired is neither an error nor accepted.
  EXPECT_EQ(apply(expired), "held/");
  // Ten minutes ahead is taken as a local clock that is behind; three hours ahead is refused. The
  // strict cache below refuses the ten minutes too.
  EXPECT_EQ(apply(SampleAnchor(4, kTenant, kNow + 10 * kMinute)), "accepted/clock_behind");
  EXPECT_EQ(apply(SampleAnchor(5, kTenant, kNow + 3 * kHour)), "rejected/issued_in_future");
  // Uses a folder of its own, so it leaves the files counted and checked for the first cache
  // alone.
  TrustCache strict(dir_ + "2", false);
  EXPECT_EQ(strict
                .ApplyAnchor(AnchorSigningKeys(),
                             Signed(SampleAnchor(4, kTenant, kNow + 10 * kMinute)), kTenant, kNow)
                .reason,
            "issued_in_future");

  // Once the anchor has expired, the next change prunes it and every file of its versions.
  const uint64_t after = active.notAfter + 1;
  // Anchor 6 is there to cause a change at a time when anchor 1 has expired; both its issue time
  // and the clock are set to after.
  EXPECT_EQ(apply(SampleAnchor(6, kTenant, after), after), "accepted/");
  for (const auto& e : fs::directory_iterator(AnchorsDir()))
    EXPECT_EQ(e.path().filename().string().rfind(AnchorId(1), 0), std::string::npos) << e.path();
}

// A regular file stands where the cache folder should be, so nothing can be stored, while the list
// must still take effect in memory.
TEST_F(TrustCacheTest, WriteFailuresAreCollectedNotFatal) {
  fs::create_directories(fs::path(dir_).parent_path());
  WriteAll(dir_, "a file where the folder should be");
  TrustCache cache(dir_, true);
  EXPECT_EQ(cache
                .ApplyTrustList(TrustListSigningKeys(), AnchorSigningKeys(),
                                List({Signed(SampleAnchor(1))}), kTenant, kNow)
                .decision,
            "accepted");
  EXPECT_TRUE(cache.HasTenant(kTenant));
  std::vector<std::string> failures = cache.TakeWriteFailures();
  // One entry for the whole attempt: the folders could not be made, so no file was tried.
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].rfind(dir_ + "/" + kTenant + "/anchors: mkdir ", 0), 0u) << failures[0];
  // Taking the failures emptied the list, so the same failure is not told twice.
  EXPECT_TRUE(cache.TakeWriteFailures().empty());
}

} // namespace
} // namespace Quorvane::TrustTest
