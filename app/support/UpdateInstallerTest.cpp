/*
 * Runs the updater end to end against a temporary install root and a fake HTTP client: a good
 * release must be fetched and installed, and a refused one must leave `current` on the old
 * version. Fixture builds the root and the feed's file list, Serve registers the replies, and
 * Witnessed computes the digest handed to Fetch. A test that swaps the tarball has to call Publish
 * before Serve, or the feed would still describe the old bytes. The last two tests check root
 * lookup and feed parsing without a Fixture.
 */
#include "app/support/UpdateInstaller.h"

#include "app/support/UpdateCheck.h"
#include "platform/http/testing/FakeHttpClient.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <functional>

namespace Quorvane::Support {
namespace UpdateInstallerTestLocal {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Platform::FakeHttpClient;

constexpr char kBase[] = "https://updates.test";
// The version on offer. It differs from the 2026-10-15-0001 that Fixture installs, so a completed
// install shows as a change of `current`.
constexpr char kNew[] = "2026-11-02-0001";

// One archive entry to write. The defaults allow short rows such as {"bin", AE_IFDIR}.
struct Member {
  Member(std::string n, mode_t t = AE_IFREG, std::string c = {}, std::string h = {})
      : name(std::move(n)), type(t), content(std::move(c)), hardlink(std::move(h)) {}
  std::string name;
  mode_t type;
  std::string content; // file content or link target
  // A non-empty target makes the entry a hard link, written without size or data.
  std::string hardlink;
};

// Builds a gzip tar in memory from the rows as given, unchecked, so that hostile names and links
// reach the unpacker.
std::string Tarball(const std::vector<Member>& members) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  archive_write_add_filter_gzip(a);
  // libarchive's memory writer does not grow this buffer, so the compressed archive has to fit
  // into 1 MiB.
  std::vector<char> buffer(1 << 20);
  size_t used = 0;
  archive_write_open_memory(a, buffer.data(), buffer.size(), &used);
  for (const Member& m : members) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, m.name.c_str());
    archive_entry_set_filetype(e, m.type);
    archive_entry_set_perm(e, 0755);
    if (m.type == AE_IFLNK)
      archive_entry_set_symlink(e, m.content.c_str());
    if (!m.hardlink.empty())
      archive_entry_set_hardlink(e, m.hardlink.c_str());
    // A tar header carries the size ahead of the data, so it is set before the header is written.
    // The data write below uses the same condition.
    if (m.type == AE_IFREG && m.hardlink.empty())
      archive_entry_set_size(e, static_cast<la_int64_t>(m.content.size()));
    archive_write_header(a, e);
    if (m.type == AE_IFREG && m.hardlink.empty())
      archive_write_data(a, m.content.data(), m.content.size());
    archive_entry_free(e);
  }
  // Closing flushes the compressor and the end of the archive; `used` is the final length only
  // after this.
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buffer.data(), used);
}

// The last link contains ".." yet stays inside: seen from bin/, ../lib/libx.so.1 is lib/libx.so.1.
// The unpacker must therefore judge where a link ends, not refuse each one with dots.
const std::vector<Member> kGoodRelease = {
    {"bin", AE_IFDIR},
    {"bin/quorvane", AE_IFREG, "#!/bin/sh\necho new\n"},
    {"lib", AE_IFDIR},
    {"lib/libx.so.1", AE_IFREG, "lib"},
    {"lib/libx.so", AE_IFLNK, "libx.so.1"},
    {"bin/libx.so", AE_IFLNK, "../lib/libx.so.1"},
};

// A throwaway install root with one version in place. The member initialisers run before the
// constructor body, so the tarball and notes exist when Publish hashes them.
struct Fixture {
  fs::path root;
  FakeHttpClient http;
  std::string tarball = Tarball(kGoodRelease);
  std::string notes = "release notes";
  json files;
  // Kept apart from kNew so that a test can make the feed name another version, while Witnessed
  // goes on using the offered one.
  std::string feedVersion = kNew;

  Fixture() {
    // mkdtemp replaces the XXXXXX in place, so it needs a writable string.
    std::string pattern = (fs::temp_directory_path() / "qv-install-XXXXXX").string();
    root = ::mkdtemp(pattern.data());
    fs::create_directories(root / "versions/2026-10-15-0001/bin");
    std::ofstream(root / "versions/2026-10-15-0001/bin/quorvane") << "old";
    // The target is relative to the root, the same form that Current() is compared with after an
    // install.
    fs::create_symlink("versions/2026-10-15-0001", root / "current");
    Publish();
  }
  ~Fixture() { fs::remove_all(root); }
  // Describes the tarball and notes as they are now; call it again after changing either.
  void Publish() {
    files = json::array({{{"name", "quorvane-stream-linux.tar.gz"},
                          {"sha256", HexSha256(tarball)},
                          {"size", tarball.size()},
                          {"url", std::string(kBase) + "/downloads/release.tar.gz"}},
                         {{"name", "NOTES.txt"},
                          {"sha256", HexSha256(notes)},
                          {"size", notes.size()},
                          {"url", std::string(kBase) + "/downloads/NOTES.txt"}}});
  }
  // The digest the witnesses vouch for: of the files as published.
  std::string Witnessed() const { return *ReleaseDigest(kNew, "client-linux", files); }
  // The file list and the served bytes are separate arguments so that a test can falsify one and
  // keep the other. The handlers hold copies, so later changes to the fixture do not reach them.
  void Serve(const json& feedFiles, const std::string& servedTarball) {
    std::string feed = json{{"version", feedVersion}, {"files", feedFiles}}.dump();
    // The tests pass the token "tok+1". The route expects it percent-encoded, since a bare plus in
    // a query is commonly read as a space.
    http.Route("GET", std::string(kBase) + "/api/v1/appcast?t=tok%2B1",
               [feed](const auto&) { return FakeHttpClient::Reply(200, feed); });
    http.Route("GET", std::string(kBase) + "/downloads/release.tar.gz",
               [servedTarball](const auto&) { return FakeHttpClient::Reply(200, servedTarball); });
    std::string n = notes;
    http.Route("GET", std::string(kBase) + "/downloads/NOTES.txt",
               [n](const auto&) { return FakeHttpClient::Reply(200, n); });
  }
  // The installer keeps a pointer to `http`, so the fixture must outlive it.
  UpdateInstaller Installer() { return UpdateInstaller({&http, kBase, root, "client-linux"}); }
  std::string Current() { return fs::read_symlink(root / "current").string(); }
};

TEST(UpdateInstall, FeedDownloadAndInstallIntoATempRoot) {
  Fixture f;
  std::string witnessed = f.Witnessed();
  f.Serve(f.files, f.tarball);
  UpdateInstaller installer = f.Installer();
  std::string why;
  ASSERT_TRUE(installer.CanInstall(&why)) << why;
  auto staged = installer.Fetch(kNew, "tok+1", witnessed, &why);
  ASSERT_TRUE(staged) << why;
  ASSERT_TRUE(installer.Install(*staged, &why)) << why;
  EXPECT_EQ(f.Current(), "versions/2026-11-02-0001");
  EXPECT_EQ(installer.CurrentVersion(), kNew);
  // Opened through `current`, so this reads the new program only if the link was switched.
  std::ifstream in(installer.RelaunchPath());
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "#!/bin/sh\necho new\n");
  // Reading the link's text shows that it was unpacked as a link and not as a copy of its target.
  EXPECT_EQ(fs::read_symlink(f.root / "current/lib/libx.so"), "libx.so.1");
  EXPECT_TRUE(fs::exists(f.root / "versions/2026-10-15-0001/bin/quorvane"))
      << "the previous version stays";
  EXPECT_FALSE(fs::exists(f.root / "versions/2026-11-02-0001.staging"));
  // The feed token travels in the query; no request may carry an Authorization header as well.
  for (const auto& r : f.http.Requests())
    EXPECT_FALSE(r.Header("Authorization")) << r.url;
}

// Each case spoils one thing before Fetch. The flipped byte keeps the size, so the hash has to
// catch it, while the dropped byte changes the size too.
TEST(UpdateInstall, RefusalsLeaveCurrentAsItWas) {
  struct Case {
    const char* name;
    std::function<void(Fixture&, json& feedFiles, std::string& served, std::string& witnessed)>
        tamper;
    bool failsAtInstall = false;
  } cases[] = {
      {"a tampered byte",
       [](Fixture&, json&, std::string& served, std::string&) { served[served.size() / 2] ^= 1; }},
      {"a shorter download",
       [](Fixture&, json&, std::string& served, std::string&) { served.pop_back(); }},
      {"another file set than the witnesses'",
       [](Fixture&, json& files, std::string&, std::string&) { files.erase(1); }},
      {"the feed offers another version",
       [](Fixture& f, json&, std::string&, std::string&) { f.feedVersion = "2026-11-09-0001"; }},
      {"a download on another host",
       [](Fixture& f, json& files, std::string&, std::string& witnessed) {
         // The changed list is witnessed again, so the digest matches and the refusal has to come
         // from the check on the address. The next two cases do the same for the scheme and the
         // file name.
         files[1]["url"] = "https://elsewhere.test/NOTES.txt";
         f.files = files;
         witnessed = f.Witnessed();
       }},
      {"a download over plain http",
       [](Fixture& f, json& files, std::string&, std::string& witnessed) {
         files[1]["url"] = "http://updates.test/downloads/NOTES.txt";
         f.files = files;
         witnessed = f.Witnessed();
       }},
      {"a file name with a slash",
       [](Fixture& f, json& files, std::string&, std::string& witnessed) {
         files[1]["name"] = "../NOTES.txt";
         f.files = files;
         witnessed = f.Witnessed();
       }},
  };
  for (const Case& c : cases) {
    Fixture f;
    json feedFiles = f.files;
    std::string served = f.tarball;
    std::string witnessed = f.Witnessed();
    // Must run before Serve, which copies the feed and the bytes into its handlers.
    c.tamper(f, feedFiles, served, witnessed);
    f.Serve(feedFiles, served);
    UpdateInstaller installer = f.Installer();
    std::string why;
    auto staged = installer.Fetch(kNew, "tok+1", witnessed, &why);
    EXPECT_FALSE(staged) << c.name;
    EXPECT_FALSE(why.empty()) << c.name;
    EXPECT_EQ(f.Current(), "versions/2026-10-15-0001") << c.name;
    // A refused fetch must not leave a folder that looks like an installed version.
    EXPECT_FALSE(fs::exists(f.root / "versions/2026-11-02-0001")) << c.name;
  }
}

// These archives are published with correct sizes and hashes, so Fetch accepts them and the
// refusal has to come from unpacking.
TEST(UpdateInstall, HostileArchivesAreRefused) {
  struct Case {
    const char* name;
    // In the case "outward link through another link", here/.. looks like the folder itself when
    // the text is simplified. Followed on disk, `here` is already the folder, so its ".." is the
    // parent.
    std::vector<Member> members;
  } cases[] = {
      {"absolute path", {{"/tmp/evil", AE_IFREG, "x"}}},
      {"dot-dot", {{"bin/../../evil", AE_IFREG, "x"}}},
      {"absolute link", {{"bin/sh", AE_IFLNK, "/bin/sh"}}},
      {"outward link", {{"bin/up", AE_IFLNK, "../../outside"}}},
      {"write through a link", {{"dir", AE_IFLNK, "."}, {"dir/../../x", AE_IFREG, "x"}}},
      {"outward link through another link", {{"here", AE_IFLNK, "."}, {"up", AE_IFLNK, "here/.."}}},
      {"hard link outward", {{"bin/h", AE_IFREG, "", "../../etc/passwd"}}},
      {"device", {{"dev", AE_IFCHR}}},
      {"fifo", {{"pipe", AE_IFIFO}}},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.tarball = Tarball(c.members);
    // Without this the feed would carry the good tarball's hash, and Fetch would refuse before the
    // archive was ever unpacked.
    f.Publish();
    f.Serve(f.files, f.tarball);
    UpdateInstaller installer = f.Installer();
    std::string why;
    auto staged = installer.Fetch(kNew, "tok+1", f.Witnessed(), &why);
    ASSERT_TRUE(staged) << c.name << ": " << why;
    EXPECT_FALSE(installer.Install(*staged, &why)) << c.name;
    EXPECT_EQ(f.Current(), "versions/2026-10-15-0001") << c.name;
    EXPECT_FALSE(fs::exists(f.root / "versions/2026-11-02-0001")) << c.name;
    EXPECT_FALSE(fs::exists(f.root / "versions/2026-11-02-0001.staging")) << c.name;
    // The root lies directly in the temporary directory. Where that is /tmp, this is the very file
    // that the absolute-path case names.
    EXPECT_FALSE(fs::exists(f.root.parent_path() / "evil")) << c.name;
  }
}

// Covers the conditions that are settled before any traffic: an existing root, an https origin and
// a version usable as a folder name.
TEST(UpdateInstall, OnlyIntoAWritableUserRoot) {
  Fixture f;
  std::string why;
  UpdateInstaller elsewhere({&f.http, kBase, f.root / "nope", "client-linux"});
  EXPECT_FALSE(elsewhere.CanInstall(&why));
  EXPECT_NE(why.find("scripts/install-user"), std::string::npos) << why;
  EXPECT_FALSE(elsewhere.Install({kNew, f.root / "x.tar.gz"}, &why));
  UpdateInstaller plain({&f.http, "http://updates.test", f.root, "client-linux"});
  EXPECT_FALSE(plain.Fetch(kNew, "t", std::string(64, 'a'), &why));
  EXPECT_EQ(why, "bad update endpoint");
  // The version becomes a folder under versions/, so "../x" would step out of it.
  EXPECT_FALSE(f.Installer().Fetch("../x", "t", std::string(64, 'a'), &why));
  EXPECT_EQ(why, "malformed manifest");
  // Counts both refused Fetch calls: neither may have sent anything.
  EXPECT_EQ(f.http.RequestCount(), 0u);
}

// The program updates the install it runs from, found by its own path: one started from an
// install under another data folder, without that XDG_DATA_HOME (a launcher, another shell),
// still installs into that folder; a program run from anywhere else falls back to the data
// folder's root, where CanInstall then says whether scripts/install-user made one.
TEST(UpdateInstall, TheRootIsTheInstallTheProgramRunsFrom) {
  const auto paths = Platform::Paths::UnderRoot("/home/u/xdg");
  const fs::path fallback = UpdateInstaller::DefaultRoot(paths);
  EXPECT_EQ(fallback, "/home/u/xdg/data/quorvane-stream");
  // Program path and expected root. The fallback rows each break one part of the pattern: the
  // root's name, the program's name, ".." as the version, a relative path, an empty path. The test
  // creates none of these folders.
  const std::pair<const char*, fs::path> rows[] = {
      {"/srv/u/data/quorvane-stream/versions/2026-10-15-0001/bin/quorvane",
       "/srv/u/data/quorvane-stream"},
      {"/home/u/.local/share/quorvane-stream/versions/9/bin/quorvane",
       "/home/u/.local/share/quorvane-stream"},
      {"/work/build/bin/quorvane", fallback},
      {"/usr/bin/quorvane", fallback},
      {"/srv/u/other/versions/9/bin/quorvane", fallback},
      {"/srv/u/quorvane-stream/versions/9/bin/QuorvaneUSBServer", fallback},
      {"/srv/u/quorvane-stream/versions/../bin/quorvane", fallback},
      {"quorvane-stream/versions/9/bin/quorvane", fallback},
      {"", fallback},
  };
  for (const auto& [exe, root] : rows)
    EXPECT_EQ(UpdateInstaller::RootFor(exe, paths), root) << exe;
}

// Each row made with `file` changes one field of a valid feed, so a refusal points at that field.
TEST(FeedParse, Table) {
  std::string d(64, 'a');
  auto file = [&](json changes) {
    json f = {{"name", "a.tar.gz"}, {"sha256", d}, {"size", 3}, {"url", "https://u/a"}};
    f.update(changes);
    return json{{"version", kNew}, {"files", {f}}}.dump();
  };
  // The unchanged feed has to parse, or the refusals below would prove nothing.
  EXPECT_TRUE(ParseFeed(file(json::object())));
  EXPECT_FALSE(ParseFeed(file({{"name", "a/b"}})));
  EXPECT_FALSE(ParseFeed(file({{"name", ".hidden"}})));
  EXPECT_FALSE(ParseFeed(file({{"sha256", "abc"}})));
  EXPECT_FALSE(ParseFeed(file({{"size", -1}})));
  // A number in quotes is refused, not converted.
  EXPECT_FALSE(ParseFeed(file({{"size", "3"}})));
  EXPECT_FALSE(ParseFeed(file({{"url", "http://u/a"}})));
  EXPECT_FALSE(ParseFeed(R"({"version":"x","files":[]})"));
  EXPECT_FALSE(ParseFeed("[]"));
}

} // namespace
} // namespace UpdateInstallerTestLocal
} // namespace Quorvane::Support
