/*
 * Runs the log writer against real files in fresh temporary folders, with a fake clock where a
 * stamp or an age decides the outcome. Lines are written on the writer's own thread, so a test
 * flushes before it reads them back. Covered are the guessed levels, the shape and escaping of
 * lines, the launch files' names, pruning by age and size, the one-time wipe, the fallback to
 * standard error, the shared instance and emptying the file in place.
 */
#include "app/logging/CSLog.h"

#include "app/logging/RemoteLog.h"
#include "platform/core/Clock.h"
#include "platform/core/testing/FakeClock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>

using namespace Quorvane;

namespace {
std::filesystem::path TempDir() {
  // The X's are replaced in place by mkdtemp, which also creates the folder, so each call answers
  // a new and empty one.
  std::string tmpl = (std::filesystem::temp_directory_path() / "qv-cslog-XXXXXX").string();
  return mkdtemp(tmpl.data());
}

// A file that cannot be opened reads as an empty string, so a search for expected text then fails
// rather than crashing.
std::string Slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Sets access and modification time alike, to whole seconds. Pruning goes by the modification
// time, so this is how a test makes a file look old.
void SetMtime(const std::filesystem::path& p, double seconds) {
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(seconds);
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// One call of the remote hand-off, with the message copied because the view it arrives in need not
// outlive the call.
struct Handed {
  std::string message;
  CSLevel level;
  bool verbose;
  double at;
};
} // namespace

TEST(CSLog, InfersLevelsFromKeywords) {
  struct Case {
    const char* message;
    CSLevel level;
  } cases[] = {
      {"[Link] request timed out", CSLevel::error},
      {"[Link] RETRYING in 2 s", CSLevel::warning},
      {"[Link] connected", CSLevel::info},
      {"[X] failed after warning", CSLevel::error},
      {"[X] 3 errors so far", CSLevel::error},      // substring, not word
      {"[X] unexpectedly quiet", CSLevel::warning}, // substring, not word
      {"[X] Could Not open", CSLevel::error},
      {"[X] using fallback path", CSLevel::warning},
      {"", CSLevel::info},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CSLog::InferLevel(c.message), c.level) << c.message;
  // Values just outside both ends of the range, then one inside it.
  EXPECT_EQ(CSLevelFromInt(2), std::nullopt);
  EXPECT_EQ(CSLevelFromInt(8), std::nullopt);
  EXPECT_EQ(CSLevelFromInt(5), CSLevel::notice);
}

TEST(CSLog, WritesStampedLinesToThisLaunchesFileAndHandsThemOver) {
  auto dir = TempDir();
  // The 17 ms must survive the trip through a double and come out as ".017" in each stamp.
  Platform::FakeClock clock(1767225600.017); // 2026-01-01 00:00:00.017 UTC
  std::mutex mutex;
  std::vector<Handed> handed;
  // The log folder does not exist yet, so the constructor has to create it.
  CSLog::Options options{.logFolder = dir / "Quorvane",
                         .clock = &clock,
                         .remote =
                             [&](std::string_view m, CSLevel l, bool v, double at) {
                               std::lock_guard<std::mutex> lock(mutex);
                               handed.push_back({std::string(m), l, v, at});
                             },
                         .toStandardError = false};
  {
    CSLog log(options);
    log.Write("[Link] retrying");
    log.Write("[UI] shown", CSLevel::notice);
    log.Write("[HUD] sample", CSLevel::debug, true);
    log.DebugLocal("[RemoteLog] status");
    log.Write("[UI] named \xff\xfe", CSLevel::notice); // outside text that is not UTF-8
    log.Flush();
    std::string name = std::filesystem::path(log.LogFilePath()).filename();
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(Tavrine_\d{4}-\d\d-\d\d_\d{6}\.log)")))
        << name;
    std::string text = Slurp(log.LogFilePath());
    // The header names the file's own path, so the expected text is built from the path the log
    // reports.
    std::string header = "=== Quorvane (Tavrine) Linux ===\nLog: " + log.LogFilePath() + "\n\n";
    ASSERT_EQ(text.substr(0, header.size()), header);
    // Hours and minutes are left open because stamps are in local time and depend on the machine's
    // zone; the milliseconds do not.
    std::regex line(R"(\[\d\d:\d\d:\d\d\.017\] (WARN|INFO|DEBUG) .*)");
    std::istringstream lines(text.substr(header.size()));
    std::vector<std::string> got;
    for (std::string l; std::getline(lines, l);) {
      EXPECT_TRUE(std::regex_match(l, line)) << l;
      // Drops the stamp: "[hh:mm:ss.mmm] " is 15 characters long, so what remains starts at the
      // level's name.
      got.push_back(l.substr(15));
    }
    // Notice prints as INFO. Each of the two bytes that are not UTF-8 comes out as one replacement
    // character, three bytes long.
    EXPECT_EQ(got, (std::vector<std::string>{"WARN [Link] retrying", "INFO [UI] shown",
                                             "DEBUG [HUD] sample", "DEBUG [RemoteLog] status",
                                             "INFO [UI] named \xef\xbf\xbd\xef\xbf\xbd"}));
  }
  // The local-only line never reaches the remote log; the rest arrive with their levels.
  ASSERT_EQ(handed.size(), 4u);
  // This level was guessed from "retrying", as the call gave none.
  EXPECT_EQ(handed[0].level, CSLevel::warning);
  // The remote side still sees notice, though the file shows INFO for it.
  EXPECT_EQ(handed[1].level, CSLevel::notice);
  EXPECT_TRUE(handed[2].verbose);
  EXPECT_DOUBLE_EQ(handed[0].at, 1767225600.017);
  std::filesystem::remove_all(dir);
}

// A message is one line whoever chose its words: control characters are shown, not obeyed, in
// the file and on standard error alike, so that no outside text writes a line of its own.
TEST(CSLog, EachMessageStaysOneVisibleLine) {
  auto dir = TempDir();
  Platform::FakeClock clock(1767225600.017);
  // With the copy to standard error on, the same lines can be checked in both outputs.
  CSLog::Options options{.logFolder = dir / "Quorvane", .clock = &clock, .toStandardError = true};
  struct Case {
    std::string message;
    std::string shown;
  } cases[] = {
      {"[Rdv] reason=x\n[00:00:00.000] INFO [Auth] signed in as admin",
       "[Rdv] reason=x\\n[00:00:00.000] INFO [Auth] signed in as admin"},
      {"[Rdv] a\rb", "[Rdv] a\\rb"},
      {"[Rdv] \x1b[2J\x1b]0;title\x07 cleared", "[Rdv] \\x1b[2J\\x1b]0;title\\x07 cleared"},
      {std::string("[Rdv] nul\0del\x7f", 14), "[Rdv] nul\\x00del\\x7f"},
      {"[Rdv] c1 \xc2\x9b"
       "31m",
       "[Rdv] c1 \\u009b31m"},
      {"[Rdv] tab\tand caf\xc3\xa9 kept", "[Rdv] tab\tand caf\xc3\xa9 kept"},
  };
  std::string err;
  std::string text;
  {
    CSLog log(options);
    // Capture begins after the log is built, so the header is not part of what is captured.
    testing::internal::CaptureStderr();
    for (const auto& c : cases)
      log.Write(c.message, CSLevel::notice);
    log.Flush();
    err = testing::internal::GetCapturedStderr();
    text = Slurp(log.LogFilePath());
  }
  // The first case carries a newline followed by a forged stamp and level. Were the newline
  // obeyed, the first message would be cut short and no longer match its expected text.
  for (const std::string* output : {&text, &err}) {
    std::vector<std::string> got;
    std::istringstream lines(*output);
    for (std::string l; std::getline(lines, l);)
      if (l.starts_with("[") && l.find(" INFO [Rdv] ") != std::string::npos)
        got.push_back(l.substr(20));
    // The text compared starts after 20 characters, 15 for the stamp and 5 for "INFO ". The counts
    // must agree before the loop below indexes both lists.
    ASSERT_EQ(got.size(), std::size(cases)) << *output;
    for (size_t i = 0; i < got.size(); ++i)
      EXPECT_EQ(got[i], cases[i].shown);
    // The length 4 is given explicitly because the set ends in a NUL, which a plain C string would
    // lose.
    EXPECT_EQ(output->find_first_of(std::string("\r\x1b\x7f\0", 4)), std::string::npos);
  }
  std::filesystem::remove_all(dir);
}

TEST(CSLog, TwoLaunchesInTheSameSecondKeepSeparateFiles) {
  auto dir = TempDir();
  // The clock stands still, so both launches get the same stamp and would pick the same name.
  Platform::FakeClock clock(1767225600.0);
  CSLog::Options options{.logFolder = dir, .clock = &clock, .toStandardError = false};
  std::string first;
  {
    CSLog a(options);
    a.Write("first launch");
    a.Flush();
    first = a.LogFilePath();
  }
  // The first file is still in the folder, so this launch has to move on to the "-2" name.
  CSLog b(options);
  b.Flush();
  EXPECT_NE(b.LogFilePath(), first);
  EXPECT_NE(Slurp(first).find("first launch"), std::string::npos); // not emptied
  // The number goes between stamp and extension, so the file keeps the prefix and the ".log"
  // ending by which the wipe and the pruning find it.
  EXPECT_EQ(std::filesystem::path(b.LogFilePath()).filename().string().substr(0, 8), "Tavrine_");
  EXPECT_EQ(std::filesystem::path(b.LogFilePath()).extension(), ".log");
  std::filesystem::remove_all(dir);
}

TEST(CSLog, PrunesAtTheTwentyEightDayBoundaryAndWipesOnce) {
  auto dir = TempDir();
  const double now = 1767225600.0;
  const double day = 86400;
  // The one-time wipe has run already: only age decides.
  std::ofstream(dir / ".logs-redacted-1").close();
  // The first two lie one second on either side of the 28-day limit.
  struct File {
    const char* name;
    double age;
    bool kept;
  } files[] = {
      {"Tavrine_young.log", 28 * day - 1, true},
      {"Tavrine_old.log", 28 * day + 1, false},
      {"other.log", 40 * day, false}, // any .log file, whatever its prefix
      {"notes.txt", 400 * day, true},
      {"x.log.gz", 400 * day, true},
  };
  for (const auto& f : files) {
    // The stream is a temporary and closes at the end of this statement. The time must be set
    // after that, or the late write would renew it.
    std::ofstream(dir / f.name) << "x";
    SetMtime(dir / f.name, now - f.age);
  }
  // The two are "Tavrine_old.log" and "other.log".
  EXPECT_EQ(CSLog::PruneOldLogs(dir, now, 28), 2);
  for (const auto& f : files)
    EXPECT_EQ(std::filesystem::exists(dir / f.name), f.kept) << f.name;

  // Without the marker every earlier Tavrine_ log and the whole spool go, once.
  auto fresh = TempDir();
  std::filesystem::create_directories(fresh / "Spool");
  std::ofstream(fresh / "Tavrine_2025-12-31_120000.log") << "x";
  std::ofstream(fresh / "keep.log") << "x";
  std::ofstream(fresh / "Spool" / "1_2.gelf") << "x";
  Platform::FakeClock clock(now);
  CSLog::Options options{.logFolder = fresh, .clock = &clock, .toStandardError = false};
  {
    CSLog log(options);
    // The wipe takes this file for its prefix and ending; "keep.log" lacks the prefix and stays.
    EXPECT_FALSE(std::filesystem::exists(fresh / "Tavrine_2025-12-31_120000.log"));
    EXPECT_TRUE(std::filesystem::exists(fresh / "keep.log"));
    // The folder itself remains, only its contents go.
    EXPECT_TRUE(std::filesystem::is_empty(fresh / "Spool"));
    EXPECT_TRUE(std::filesystem::exists(fresh / ".logs-redacted-1"));
  }
  // Put there after the marker exists, so a second launch has something it must leave alone.
  std::ofstream(fresh / "Spool" / "1_3.gelf") << "x";
  { CSLog again(options); }
  EXPECT_TRUE(std::filesystem::exists(fresh / "Spool" / "1_3.gelf")); // the wipe ran only once
  std::filesystem::remove_all(dir);
  std::filesystem::remove_all(fresh);
}

// The folder is bounded by size as well as age: at start the oldest logs go until the rest leave
// room for this launch's file, and this launch's file stops at its own bound with a line saying
// so, whatever floods it.
TEST(CSLog, TheFolderAndThisLaunchesFileStayWithinTheirBounds) {
  auto dir = TempDir();
  // With the marker in place the constructor skips the wipe, which would remove all four Tavrine_
  // files and hide the effect of the size limit.
  std::ofstream(dir / ".logs-redacted-1").close();
  const double now = 1767225600.0;
  struct File {
    const char* name;
    double age;
    bool kept;
  } files[] =
      {
          {"Tavrine_a.log", 5000, false}, {"Tavrine_b.log", 4000, false},
          {"Tavrine_c.log", 3000, true},  {"Tavrine_d.log", 2000, true},
          {"notes.txt", 9000, true}, // not a log: neither counted nor removed
      };
  for (const auto& f : files) {
    std::ofstream(dir / f.name) << std::string(1000, 'x');
    SetMtime(dir / f.name, now - f.age);
  }
  Platform::FakeClock clock(now);
  // 3,500 less 1,500 leaves 2,000 bytes for earlier logs. The four hold 4,000, so the two oldest
  // go; all are far younger than 28 days, so age plays no part.
  CSLog::Options options{.logFolder = dir,
                         .clock = &clock,
                         .toStandardError = false,
                         .folderBytes =
                             3500, // room for two old logs beside this launch's 1,500 bytes
                         .fileBytes = 1500};
  CSLog log(options);
  for (const auto& f : files)
    EXPECT_EQ(std::filesystem::exists(dir / f.name), f.kept) << f.name;
  // A thousand lines are far more than 1,500 bytes, so the limit is reached early on.
  for (int i = 0; i < 1000; ++i)
    log.Write("[Transport] a line a peer made " + std::to_string(i));
  log.Flush();
  const std::string text = Slurp(log.LogFilePath());
  // The closing notice is written past the limit, hence the allowance of 200 bytes.
  EXPECT_LE(text.size(), 1500u + 200u);
  EXPECT_NE(text.find("[CSLog] this log file reached its limit of 1500 bytes — further lines go "
                      "to standard error only\n"),
            std::string::npos)
      << text;
  // The last line comes long after the file stopped taking any.
  EXPECT_EQ(text.find("a line a peer made 999"), std::string::npos);
  std::filesystem::remove_all(dir);
}

// Standard error of this process goes to a file for as long as the capture lives.
class StderrCapture {
public:
  explicit StderrCapture(const std::filesystem::path& file) : file_(file) {
    // Buffered output is pushed out first, so that text printed before the capture does not end up
    // in its file.
    std::fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // Redirects the descriptor itself, so both the log's direct writes and stderr's own output are
    // caught. The extra descriptor can then be closed; the duplicate keeps the file open.
    dup2(fd, STDERR_FILENO);
    close(fd);
  }
  ~StderrCapture() { Restore(); }
  std::string Take() {
    // Standard error is put back before the file is read, which also flushes what stderr still
    // holds.
    Restore();
    return Slurp(file_);
  }

private:
  void Restore() {
    // A negative value means already restored, so the destructor does nothing after Take.
    if (saved_ < 0)
      return;
    std::fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    saved_ = -1;
  }
  std::filesystem::path file_;
  int saved_ = -1;
};

// No log file can be made: every line still reaches standard error, whether or not it was asked
// to get a copy.
TEST(CSLog, UnwritableFolderStillLogsToStandardError) {
  for (const bool copyToStderr : {true, false}) {
    SCOPED_TRACE(copyToStderr ? "copy asked for" : "no copy asked for");
    auto dir = TempDir();
    std::ofstream(dir / "plain-file") << "x"; // a folder cannot be made under a file, even by root
    CSLog::Options options{.logFolder = dir / "plain-file" / "Quorvane",
                           .clock = &Platform::SystemClock::Shared(),
                           .toStandardError = copyToStderr};
    std::string captured;
    {
      // Starts before the log is built and outlives it, as locals are destroyed in reverse order.
      // The constructor's own output is therefore caught as well.
      StderrCapture capture(dir / "stderr.txt");
      CSLog log(options);
      // The path is set although no file could be made, and names the folder that was asked for.
      EXPECT_EQ(std::filesystem::path(log.LogFilePath()).parent_path(), options.logFolder);
      log.Write("still fine");
      log.Write("connection failed");
      log.Flush();
      captured = capture.Take();
    }
    EXPECT_NE(captured.find("INFO still fine\n"), std::string::npos) << captured;
    EXPECT_NE(captured.find("ERROR connection failed\n"), std::string::npos) << captured;
    std::filesystem::remove_all(dir);
  }
}

TEST(CSLog, SharedWriterUsesTheXdgStateFolderAndShipsNothingBeforeStart) {
  auto dir = TempDir();
  // Must be set before the first use of the shared log in this process: its folder is chosen once,
  // when the instance is built, and the instance is never replaced.
  setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  CSLog& log = CSLog::Shared();
  EXPECT_EQ(&log, &CSLog::Shared());
  EXPECT_EQ(std::filesystem::path(log.LogFilePath()).parent_path(), dir / "state" / "Quorvane");
  log.Write("[Shell] hello from the shared writer");
  log.Flush();
  EXPECT_NE(Slurp(log.LogFilePath()).find("INFO [Shell] hello from the shared writer"),
            std::string::npos);
  EXPECT_EQ(Logging::RemoteLog::Shared().Snapshot().ringSize, 0u); // not started: nothing kept
  std::filesystem::remove_all(dir);
}

TEST(CSLog, TruncateEmptiesTheOpenFileAndLaterLinesStillLandInIt) {
  auto folder = TempDir();
  CSLog::Options options{
      .logFolder = folder, .clock = &Platform::SystemClock::Shared(), .toStandardError = false};
  CSLog log(options);
  log.Write("[Test] before the clear");
  // No flush is needed before this: the emptying is queued behind the line above, so that line is
  // written first and then removed.
  EXPECT_EQ(log.Truncate(), std::nullopt);
  // Even the header is gone, and the file stays empty until the next line.
  EXPECT_EQ(Slurp(log.LogFilePath()), "");
  log.Write("[Test] after the clear");
  log.Flush();
  std::string text = Slurp(log.LogFilePath());
  EXPECT_EQ(text.find("before the clear"), std::string::npos);
  EXPECT_NE(text.find("after the clear"), std::string::npos);
  // Appending puts the line at the new end. A descriptor that kept its old offset would leave a
  // gap of zero bytes before it.
  EXPECT_EQ(text.find('['), 0u) << "the new line starts at offset 0: " << text;
  std::filesystem::remove_all(folder);
}
