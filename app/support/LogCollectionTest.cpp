/*
 * Checks the attachment rules, log tail, file collection, reference names and upload against real
 * files in temporary folders. The upload tests replace the network with FakeHttpClient and gather
 * log lines in a vector, so both the request and the reported outcome can be compared exactly.
 * Large inputs are made by resizing empty files, which reaches the size limits without writing out
 * their content. Members reads a sent body back with libarchive to show what was packed.
 */
#include "app/support/LogCollection.h"

#include "app/support/SupportServices.h"
#include "app/support/SupportText.h"
#include "platform/http/testing/FakeHttpClient.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

namespace Quorvane::Support {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Platform::FakeHttpClient;

// Gives each test its own folder and deletes it with its contents when the test leaves scope.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "qv-support-XXXXXX").string();
    // mkdtemp edits the pattern in place and returns that same pointer, which the path copies.
    path = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

void WriteText(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  // The temporary stream closes at the end of the statement, so the text is on file when the
  // function returns.
  std::ofstream(p, std::ios::binary) << text;
}

// A sparse file of the given size whose modification time lies `age` seconds in the past.
void WriteSparse(const fs::path& p, uint64_t size, int age) {
  fs::create_directories(p.parent_path());
  { std::ofstream out(p, std::ios::binary); }
  // Resizing needs an existing file, which the block above creates. The time is set last because
  // resizing would change it again.
  fs::resize_file(p, size);
  fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::seconds(age));
}

TEST(Attachments, FirstFiveAndTheirRules) {
  json seven = json::array();
  for (int i = 0; i < 7; ++i)
    seven.push_back({{"name", "f" + std::to_string(i)}, {"type", "text/plain"}, {"data", "ZA=="}});
  EXPECT_EQ(ParseAttachments(seven).size(), 5u);
  // The damaged first element still counts as examined, so f1 to f4 come back and f5 is not
  // reached.
  seven[0].erase("data");
  auto four = ParseAttachments(seven);
  ASSERT_EQ(four.size(), 4u);
  EXPECT_EQ(four[0].name, "f1");
  EXPECT_EQ(four[3].name, "f4");

  // A single string among the objects empties the result, though the first element is valid.
  EXPECT_TRUE(ParseAttachments(json::parse(R"([{"name":"a","data":"b"},"x"])")).empty());
  EXPECT_TRUE(ParseAttachments(json::parse(R"({"name":"a","data":"b"})")).empty());
  EXPECT_TRUE(ParseAttachments(json()).empty());

  auto spaces = ParseAttachments(json::parse(R"([{"name":"   ","data":"b","type":7}])"));
  ASSERT_EQ(spaces.size(), 1u);
  EXPECT_EQ(spaces[0].name, "");
  EXPECT_EQ(spaces[0].type, "");
  // The leading space shows that trimming comes before cutting: the other order would leave 199
  // letters.
  auto longName =
      ParseAttachments(json::array({{{"name", " " + std::string(250, 'n')}, {"data", "x"}}}));
  EXPECT_EQ(longName[0].name, std::string(200, 'n'));
}

TEST(LogTailTest, NonEmptyLinesAndTheByteCap) {
  TempDir dir;
  std::string text;
  for (int i = 1; i <= 300; ++i)
    text += "line " + std::to_string(i) + "\n" + (i % 6 == 0 ? "\n" : "");
  WriteText(dir.path / "a.log", text);
  std::string tail = LogTail(dir.path / "a.log", 200);
  EXPECT_EQ(tail.substr(0, 9), "line 101\n");
  EXPECT_EQ(tail.substr(tail.size() - 8), "line 300");

  std::string big;
  // The joined tail has 200 times 351 bytes plus 199 line feeds, 70,399 in all. That passes 65,536
  // and forces the cut to characters.
  for (int i = 0; i < 200; ++i)
    big += std::string(349, 'x') + "é\n"; // 350 characters, 351 bytes per line
  WriteText(dir.path / "b.log", big);
  std::string cut = LogTail(dir.path / "b.log", 200);
  EXPECT_EQ(CountChars(cut), 32768u);
  // Ending in a whole two-byte character shows that the cut takes text from the front only.
  EXPECT_EQ(cut.substr(cut.size() - 2), "é");

  EXPECT_EQ(LogTail(dir.path / "missing.log", 200), "");

  // A long log is read from its end only; the answer is the same as from the whole text.
  std::string longLog;
  // Of entries 0 to 99,999 the last 200 begin at 99,800, and joining 200 lines takes 199 line
  // feeds.
  for (int i = 0; i < 100000; ++i)
    longLog += "entry " + std::to_string(i) + (i % 3 ? "\n" : "\n\n");
  WriteText(dir.path / "c.log", longLog);
  std::string last = LogTail(dir.path / "c.log", 200);
  EXPECT_EQ(last.substr(0, 12), "entry 99800\n");
  EXPECT_EQ(std::count(last.begin(), last.end(), '\n'), 199);
  // Without a line feed the line count cannot end the reading. The text size does, after the third
  // chunk, when 196,609 exceeds the bound of 131,076.
  WriteSparse(dir.path / "d.log", 300ull << 20, 0); // one 300 MiB line of NULs
  EXPECT_EQ(LogTail(dir.path / "d.log", 200), std::string(32768, '\0'));
}

TEST(CollectLogFilesTest, NewestFirstWithinTheSizeLimit) {
  TempDir dir;
  LogSources sources{dir.path / "state/Quorvane", dir.path / "state/DiagnosticReports"};
  // The crash report and these 300 MiB leave just under 100 MiB of the limit, so the 200 MiB file
  // is skipped and the older 50 MiB one is taken.
  WriteSparse(sources.logFolder / "newest.log", 300ull << 20, 10);
  WriteSparse(sources.logFolder / "sub/middle.log", 200ull << 20, 20);
  WriteSparse(sources.logFolder / ".hidden/oldest.log", 50ull << 20, 30);
  WriteSparse(sources.crashFolder / "Quorvane-crash.txt", 10, 5);
  WriteSparse(sources.crashFolder / "Other-crash.txt", 10, 5);
  // Left out because the crash folder is not walked in depth, although the file's name has the
  // right prefix.
  WriteSparse(sources.crashFolder / "nested/Quorvane-deep.txt", 10, 5);
  fs::create_symlink("/etc/hostname", sources.logFolder / "link.log");
  // If the walk entered linked directories, files from the system folder would appear in the
  // result.
  fs::create_symlink("/etc", sources.logFolder / "linkdir");

  std::vector<fs::path> want = {sources.crashFolder / "Quorvane-crash.txt",
                                sources.logFolder / "newest.log",
                                sources.logFolder / ".hidden/oldest.log"};
  EXPECT_EQ(CollectLogFiles(sources), want);
  EXPECT_TRUE(CollectLogFiles({dir.path / "none", dir.path / "none2"}).empty());
}

TEST(References, OnlyPlainNames) {
  // The last name is accepted because dots are refused only at the front.
  for (const char* good : {"BUG-1234", "a", "a.b_c-d", "x.."})
    EXPECT_TRUE(IsUsableReference(good)) << good;
  for (std::string bad :
       {std::string(""), std::string("../.."), std::string("a/b"), std::string(".x"),
        std::string(65, 'a'), std::string("a b"), std::string("a%2F"), std::string("a\nb")})
    EXPECT_FALSE(IsUsableReference(bad)) << bad;
  // Together with the 65-character case above, this fixes the longest accepted length at 64.
  EXPECT_TRUE(IsUsableReference(std::string(64, 'a')));
  // A report reference is one path segment, never a dot segment that folds into its parent.
  EXPECT_EQ(MyReportPath("..", "seen"), "/api/bugs/mine/%2E%2E/seen");
  EXPECT_EQ(MyReportPath(".", "reply"), "/api/bugs/mine/%2E/reply");
  EXPECT_EQ(MyReportPath("a.b", "seen"), "/api/bugs/mine/a.b/seen");
  // An empty reference yields no path at all, rather than one with an empty segment.
  EXPECT_EQ(MyReportPath("", "seen"), std::nullopt);
}

// Members (name, size) of a gzip tar held in memory.
std::vector<std::pair<std::string, int64_t>> Members(const std::string& bytes) {
  std::vector<std::pair<std::string, int64_t>> out;
  archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  // EXPECT is used because ASSERT macros return without a value and so do not compile in a
  // function that returns one.
  EXPECT_EQ(archive_read_open_memory(a, bytes.data(), bytes.size()), ARCHIVE_OK);
  archive_entry* entry;
  while (archive_read_next_header(a, &entry) == ARCHIVE_OK) {
    // The entry belongs to the reader and is reused for the next header, so name and size are
    // copied out at once.
    out.emplace_back(archive_entry_pathname(entry), archive_entry_size(entry));
    archive_read_data_skip(a);
  }
  archive_read_free(a);
  return out;
}

// Member order matters: env is built from dir and http, which therefore must be declared before
// it. The log callback holds this, so a copied fixture would still write to the first one's lines.
struct UploadFixture {
  TempDir dir;
  FakeHttpClient http;
  std::vector<std::string> lines;
  LogUploadEnvironment env{
      .http = &http,
      .sources = {dir.path / "state/Quorvane", dir.path / "state/DiagnosticReports"},
      .tempDir = dir.path / "tmp",
      .portalBase = "https://portal.test",
      .log = [this](std::string_view l) { lines.emplace_back(l); }};
  // mkdtemp does not create parent folders, so the upload needs tempDir to exist.
  UploadFixture() { fs::create_directories(env.tempDir); }
};

TEST(LogUpload, MembersAreTheCollectedFilesAndTheFolderGoes) {
  UploadFixture f;
  WriteSparse(f.env.sources.logFolder / "newest.log", 300ull << 20, 10);
  // Too big for the 100 MiB left after the newest file, so it must be absent from the members,
  // while the older six-byte file is present.
  WriteSparse(f.env.sources.logFolder / "middle.log", 200ull << 20, 20);
  WriteText(f.env.sources.logFolder / "old/oldest.log", "hello\n");
  fs::last_write_time(f.env.sources.logFolder / "old/oldest.log",
                      fs::file_time_type::clock::now() - std::chrono::seconds(30));
  // The handler copies the body because the archive on disk is gone once the upload returns.
  std::string body;
  f.http.Route("POST", "https://portal.test/api/bugs/BUG-7/logs", [&](const auto& r) {
    body = r.body;
    EXPECT_EQ(r.Header("Content-Type"), "application/gzip");
    EXPECT_EQ(r.Header("Authorization"), "Bearer tok");
    EXPECT_FALSE(r.Header("Accept"));
    EXPECT_EQ(r.totalTimeoutSeconds, 300);
    return FakeHttpClient::Reply(201);
  });
  UploadLogArchive(f.env, "BUG-7", "tok");
  ASSERT_EQ(f.http.RequestCount(), 1u);
  // Archive members carry the path without its leading slash, so the expected names lose their
  // first character.
  auto strip = [](const fs::path& p) { return p.string().substr(1); };
  std::vector<std::pair<std::string, int64_t>> want = {
      {strip(f.env.sources.logFolder / "newest.log"), 300ll << 20},
      {strip(f.env.sources.logFolder / "old/oldest.log"), 6}};
  EXPECT_EQ(Members(body), want);
  ASSERT_EQ(f.lines.size(), 1u);
  EXPECT_EQ(f.lines[0], "[Bug] BUG-7: log archive of 2 files, " + std::to_string(body.size()) +
                            " bytes -> HTTP 201");
  EXPECT_TRUE(fs::is_empty(f.env.tempDir));
}

TEST(LogUpload, HostileReferencesTouchNothingAndSendNothing) {
  for (std::string ref : {std::string("../.."), std::string("a/b"), std::string(".x"),
                          std::string(65, 'r'), std::string("")}) {
    UploadFixture f;
    WriteText(f.env.sources.logFolder / "a.log", "x\n");
    // A bystander outside the temporary folder, there to reveal a removal that strays beyond it.
    WriteText(f.dir.path / "victim/keep.txt", "keep");
    UploadLogArchive(f.env, ref, "tok");
    EXPECT_EQ(f.http.RequestCount(), 0u) << ref;
    EXPECT_TRUE(fs::exists(f.dir.path / "victim/keep.txt")) << ref;
    EXPECT_TRUE(fs::exists(f.env.sources.logFolder / "a.log")) << ref;
    EXPECT_TRUE(fs::is_empty(f.env.tempDir)) << ref;
    EXPECT_EQ(f.lines,
              std::vector<std::string>{
                  "[Bug] log archive not sent: the portal's report reference is not usable"});
  }
}

TEST(LogUpload, OutcomesWithoutASuccessfulSend) {
  {
    // Neither source folder exists here, so collection comes back empty and the upload stops
    // before making a folder.
    UploadFixture f;
    UploadLogArchive(f.env, "R1", "tok");
    EXPECT_EQ(f.lines, std::vector<std::string>{"[Bug] R1: no log files to send"});
    EXPECT_EQ(f.http.RequestCount(), 0u);
  }
  {
    UploadFixture f;
    f.env.portalBase = "http://portal.test";
    // The address is checked only after the archive is built, so without a file the message would
    // be the one about having no logs.
    WriteText(f.env.sources.logFolder / "a.log", "x\n");
    UploadLogArchive(f.env, "R2", "tok");
    EXPECT_EQ(f.http.RequestCount(), 0u);
    EXPECT_EQ(f.lines, std::vector<std::string>{
                           "[Bug] R2: log archive not sent: the portal address is not https"});
  }
  {
    UploadFixture f;
    WriteText(f.env.sources.logFolder / "a.log", "x\n");
    // A timeout is logged with fixed words in place of the response's error text, and the folder
    // must still be removed.
    f.http.Route("POST", "https://portal.test/api/bugs/R3/logs",
                 [](const auto&) { return FakeHttpClient::TimedOut(); });
    UploadLogArchive(f.env, "R3", "tok");
    EXPECT_EQ(f.lines, std::vector<std::string>{"[Bug] R3: log archive upload failed: Timed out"});
    EXPECT_TRUE(fs::is_empty(f.env.tempDir));
  }
}

} // namespace
} // namespace Quorvane::Support
