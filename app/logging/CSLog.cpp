/*
 * Stamps and classifies each line on the calling thread, offers it to the remote hand-off, then
 * has one serial queue format it and write it to this launch's file, to standard error or to both.
 * Construction order matters: the one-time wipe, pruning by age and pruning by size all run before
 * the new file is created, so none of them can remove it. From then until destruction the file's
 * byte count and its failed and full flags are touched only by queued tasks, which is why they
 * need no lock.
 */
#include "app/logging/CSLog.h"
#include "base/LogText.h"
#include "platform/core/JsonText.h"

#include "app/logging/RemoteLog.h"
#include "platform/core/Clock.h"
#include "platform/core/SerialQueue.h"
#include "platform/paths/Paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

namespace Quorvane {

std::optional<CSLevel> CSLevelFromInt(int value) {
  // The cast below would accept any integer, so the range is checked first: 3 gives error and 7
  // gives debug, while 2 and 8 give nothing.
  if (value < 3 || value > 7)
    return std::nullopt;
  return static_cast<CSLevel>(value);
}

const char* CSLevelName(CSLevel level) {
  switch (level) {
  case CSLevel::error:
    return "ERROR";
  case CSLevel::warning:
    return "WARN";
  // Notice and info share one name, so a local line does not tell them apart; the remote hand-off
  // receives the level itself.
  case CSLevel::notice:
  case CSLevel::info:
    return "INFO";
  case CSLevel::debug:
    return "DEBUG";
  }
  // Reached only by a value that is none of the enumerators, which a cast from an integer can
  // produce.
  return "INFO";
}

namespace {
constexpr const char* kFilePrefix = "Tavrine_";
// A folder holding a file of this name is never wiped again, so a changed name would wipe every
// existing folder once more.
constexpr const char* kWipeMarker = ".logs-redacted-1";

// One write may take only part of the text: if 60 of 100 bytes go out, the next round offers the
// remaining 40. An interrupted call is repeated; any other failure drops the rest without a
// report.
void WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0) {
      if (n < 0 && errno == EINTR)
        continue;
      return;
    }
    done += static_cast<size_t>(n);
  }
}

void OneTimeWipe(const std::filesystem::path& folder) {
  std::error_code ec;
  if (std::filesystem::exists(folder / kWipeMarker, ec))
    return;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::string name = it->path().filename().string();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The length test keeps size - 4 from wrapping below zero.
    if (name.rfind(kFilePrefix, 0) == 0 && name.size() >= 4 &&
        name.compare(name.size() - 4, 4, ".log") == 0) {
      // A separate error code, because the loop stops on ec and one file that cannot be removed
      // must not end the walk.
      std::error_code ignored;
      std::filesystem::remove(it->path(), ignored);
    }
  }
  // Without a Spool folder the iterator sets ec and the loop body does not run.
  for (std::filesystem::directory_iterator it(folder / "Spool", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code ignored;
    std::filesystem::remove_all(it->path(), ignored);
  }
  // Made last, so a launch that dies during the wipe leaves no marker and the next one starts it
  // again. Only the file's existence counts; it stays empty.
  int fd = open((folder / kWipeMarker).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0)
    close(fd);
}

std::string LocalStamp(double at, const char* pattern) {
  // Floor rather than a plain cast, which would round times before 1970 towards zero: -0.5 belongs
  // to second -1.
  auto t = static_cast<time_t>(std::floor(at));
  std::tm local{};
  // The reentrant form, since the constructing thread and the writer's queue both come through
  // here.
  localtime_r(&t, &local);
  char text[64];
  std::strftime(text, sizeof text, pattern, &local);
  return text;
}

// Creates this launch's file under a name no earlier launch holds: a second launch in the same
// second gets "-2", "-3", ... rather than emptying the first one's log.
int CreateLaunchFile(const std::filesystem::path& folder, const std::string& stamp,
                     std::string* path) {
  // The plain name is stored before any attempt, so the caller has a path to show even when -1
  // comes back.
  std::string base = (folder / (kFilePrefix + stamp)).string();
  *path = base + ".log";
  for (int n = 1; n <= 1000; ++n) {
    std::string candidate = n == 1 ? base + ".log" : base + "-" + std::to_string(n) + ".log";
    // O_EXCL makes the test for a free name and the creation one step, so two processes cannot end
    // up with the same file. O_APPEND is what Truncate relies on for later lines.
    int fd = open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
      *path = candidate;
      return fd;
    }
    // Only a taken name is worth another number; a missing folder or a refused permission would
    // fail the same way for the next one.
    if (errno != EEXIST)
      return -1;
  }
  return -1;
}
} // namespace

int CSLog::PruneOldLogs(const std::filesystem::path& folder, double nowSeconds, int days) {
  // With 28 days the cutoff lies 2,419,200 seconds back. The comparison below is strict, so a file
  // exactly that old stays.
  double cutoff = nowSeconds - days * 86400.0;
  int deleted = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    // Only the last suffix counts: "x.log.gz" has the extension ".gz" and is left alone.
    if (it->path().extension() != ".log")
      continue;
    struct stat st {};
    if (stat(it->path().c_str(), &st) != 0)
      continue;
    double mtime = static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
    if (mtime < cutoff && unlink(it->path().c_str()) == 0)
      ++deleted;
  }
  return deleted;
}

int CSLog::PruneToSize(const std::filesystem::path& folder, uint64_t maxBytes) {
  struct File {
    double mtime;
    uint64_t bytes;
    std::filesystem::path path;
  };
  std::vector<File> files;
  uint64_t total = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    // lstat looks at a symbolic link itself, so a link is skipped as not regular and its target's
    // size never enters the total.
    struct stat st {};
    if (it->path().extension() != ".log" || lstat(it->path().c_str(), &st) != 0 ||
        !S_ISREG(st.st_mode))
      continue;
    files.push_back({static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9,
                     static_cast<uint64_t>(st.st_size), it->path()});
    total += static_cast<uint64_t>(st.st_size);
  }
  std::sort(files.begin(), files.end(),
            [](const File& a, const File& b) { return a.mtime < b.mtime; });
  int deleted = 0;
  for (const auto& f : files) {
    // Tested before each removal: four files of 1,000 bytes under a limit of 2,000 go from 4,000
    // to 3,000 to 2,000, and the two newest stay.
    if (total <= maxBytes)
      break;
    // A file that cannot be removed stays in the total, so the next newer one goes in its place.
    if (unlink(f.path.c_str()) == 0) {
      total -= f.bytes;
      ++deleted;
    }
  }
  return deleted;
}

CSLog& CSLog::Shared() {
  // Initialisation of a local static is thread-safe: threads that arrive together wait for one
  // instance.
  static CSLog* instance = [] {
    Options options{.logFolder = Platform::Paths::FromEnvironment().LogFolder(),
                    .clock = &Platform::SystemClock::Shared(),
                    .remote = [](std::string_view message, CSLevel level, bool verbose, double at) {
                      // The remote log is looked up when a line is written, not while this
                      // instance is being built.
                      Logging::RemoteLog::Shared().Enqueue(message, level, verbose, at);
                    }};
    return new CSLog(std::move(options)); // never destroyed: other threads may log during exit
  }();
  return *instance;
}

CSLog::CSLog(Options options) : options_(std::move(options)) {
  writeQueue_ = std::make_unique<Platform::ThreadSerialQueue>("com.quorvane.stream.log");
  const auto& folder = options_.logFolder;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  OneTimeWipe(folder);
  int purged = PruneOldLogs(folder, options_.clock->WallSeconds(), options_.retentionDays);
  if (purged > 0 && options_.toStandardError)
    std::fprintf(stderr, "[CSLog] purged %d log file(s) older than %d days\n", purged,
                 options_.retentionDays);
  // The sizes are unsigned, so a plain subtraction would wrap when one file may be larger than the
  // folder. In that case no room is left and the earlier logs all go.
  const uint64_t room =
      options_.folderBytes > options_.fileBytes ? options_.folderBytes - options_.fileBytes : 0;
  purged = PruneToSize(folder, room);
  if (purged > 0 && options_.toStandardError)
    std::fprintf(stderr,
                 "[CSLog] purged the %d oldest log file(s) to keep the folder under %llu "
                 "bytes\n",
                 purged, static_cast<unsigned long long>(options_.folderBytes));
  fd_ = CreateLaunchFile(folder, LocalStamp(options_.clock->WallSeconds(), "%Y-%m-%d_%H%M%S"),
                         &logFilePath_);
  std::string header = "=== Quorvane (Tavrine) Linux ===\nLog: " + logFilePath_ + "\n\n";
  // Written directly, as no task has been posted yet. The header counts towards the file's limit.
  if (fd_ >= 0) {
    WriteAll(fd_, header);
    fileWritten_ = header.size();
  }
  // Without a log file, standard error is the only place left for the lines.
  if (options_.toStandardError || fd_ < 0)
    WriteAll(STDERR_FILENO, header);
}

CSLog::~CSLog() {
  // Must come before the close, because queued lines still use the descriptor and this object's
  // fields.
  writeQueue_.reset(); // finishes queued lines and joins the writer
  if (fd_ >= 0)
    close(fd_);
}

void CSLog::Write(std::string_view message, std::optional<CSLevel> level, bool verbose) {
  // Read once, so the remote copy and the local line carry the same time.
  double at = options_.clock->WallSeconds();
  CSLevel resolved = level.value_or(InferLevel(message));
  if (options_.remote)
    options_.remote(message, resolved, verbose, at);
  Output(at, CSLevelName(resolved), std::string(message));
}

void CSLog::DebugLocal(std::string_view message) {
  Output(options_.clock->WallSeconds(), "DEBUG", std::string(message));
}

void CSLog::Output(double at, const char* levelName, std::string message) {
  // Lines carry outside text (names, replies, arguments); the file stays UTF-8, so that its tail
  // can always be sent with a bug report, and each message stays one line whoever wrote its words:
  // a newline, carriage return or escape sequence in it is shown, never obeyed.
  writeQueue_->Post([this, at, levelName,
                     message = Base::LogText(Platform::ValidUtf8(std::move(message)))] {
    // Rounded to whole milliseconds before the split, so a carry reaches the seconds: 12.9996
    // becomes 13000 ms and prints as second 13 with ".000", not as 12 with a four-digit fraction.
    auto totalMs = static_cast<int64_t>(std::llround(at * 1000.0));
    auto whole = static_cast<double>(totalMs / 1000);
    char millis[8];
    std::snprintf(millis, sizeof millis, ".%03d", static_cast<int>(totalMs % 1000));
    std::string line;
    line.reserve(message.size() + 32);
    line += '[';
    line += LocalStamp(whole, "%H:%M:%S");
    line += millis;
    line += "] ";
    line += levelName;
    line += ' ';
    line += message;
    line += '\n';
    if (options_.toStandardError || fd_ < 0 || fileFailed_ || fileFull_)
      WriteAll(STDERR_FILENO, line);
    // A line that ends exactly at the limit still fits: with 1,480 of 1,500 bytes used, 20 more
    // are taken and 21 are not.
    if (fd_ >= 0 && !fileFailed_ && !fileFull_ && fileWritten_ + line.size() > options_.fileBytes) {
      // The last line the file takes says why the rest is missing.
      fileFull_ = true;
      WriteAll(fd_, "[CSLog] this log file reached its limit of " +
                        std::to_string(options_.fileBytes) +
                        " bytes — further lines go to standard error only\n");
    }
    if (fd_ >= 0 && !fileFailed_ && !fileFull_) {
      fileWritten_ += line.size();
      ssize_t n = write(fd_, line.data(), line.size());
      if (n != static_cast<ssize_t>(line.size())) {
        // Disk full or file gone: say so once on standard error, which still gets every line.
        fileFailed_ = true;
        std::fprintf(stderr,
                     "[CSLog] cannot write the log file %s — lines go to standard error "
                     "only\n",
                     logFilePath_.c_str());
      }
    }
  });
}

void CSLog::Flush() {
  // An empty task queued behind the earlier lines: once it has run, so have they. The wait ends
  // after 30 seconds even if the writer is stuck.
  writeQueue_->RunAndWait([] {}, std::chrono::seconds(30));
}

std::optional<std::string> CSLog::Truncate() {
  // Shared with the task: a writer that does not answer in time may still run it later.
  auto failure = std::make_shared<std::optional<std::string>>();
  bool ran = writeQueue_->RunAndWait(
      [this, failure] {
        if (fd_ < 0) {
          *failure = "The log file is not open.";
          return;
        }
        // The file is opened for appending, so the next line goes to the new end at offset 0.
        if (ftruncate(fd_, 0) != 0) {
          *failure = std::strerror(errno);
          return;
        }
        // A file that was full or had failed takes lines again from here. The header is not
        // written anew, so the count starts at 0.
        fileFailed_ = false;
        fileFull_ = false;
        fileWritten_ = 0;
      },
      std::chrono::seconds(30));
  // The shared text is not read in this case, since the task may still be about to write it.
  if (!ran)
    return std::string("The log writer did not answer.");
  return *failure;
}

CSLevel CSLog::InferLevel(std::string_view message) {
  std::string lower(message);
  // Taken as unsigned char because tolower is undefined for negative values, which bytes above 127
  // can be in a plain char.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  static const char* const kErrors[] = {
      "failed", "failure",     "error", "could not", "cannot",    "unable to", "refused",
      "denied", "unreachable", "crash", "fatal",     "giving up", "timed out"};
  static const char* const kWarnings[] = {"warning", "retrying", "degraded",  "unexpected",
                                          "expired", "fallback", "congested", "stalled",
                                          "invalid", "missing",  "aborted"};
  // Errors are searched first, so "failed after warning" is an error. The match is on substrings:
  // "3 errors so far" counts through "error".
  for (const char* k : kErrors)
    if (lower.find(k) != std::string::npos)
      return CSLevel::error;
  for (const char* k : kWarnings)
    if (lower.find(k) != std::string::npos)
      return CSLevel::warning;
  return CSLevel::info;
}

} // namespace Quorvane
