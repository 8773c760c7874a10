// The spool: what the ring could not ship goes to files in the spool folder, written beside
// their place and linked in atomically, and is sent from there oldest first.
#include "app/logging/RemoteLog.h"
#include "platform/core/BoundedFile.h"

#include "app/logging/RemoteLogDetail.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace Quorvane::Logging {

using namespace RemoteLogFormat;
using namespace RemoteLogDetail;

namespace {

// A spool file: this app's own, never a link, never more than the whole spool may hold.
std::optional<std::string> ReadFile(const std::filesystem::path& path) {
  auto read = Platform::ReadBoundedFile(path, {RemoteLog::kSpoolMaxBytes, false});
  if (!read.Ok())
    return std::nullopt;
  return std::move(read.text);
}

constexpr std::string_view kTempPrefix = ".spool-";

// A temporary spool file, locked for as long as its writer works on it, so that the start-up
// clean-up (RemoveStaleTempFiles) never takes one from a live writer.
int OpenLockedTemp(std::string& tmp, const std::filesystem::path& folder) {
  tmp = (folder / (std::string(kTempPrefix) + "XXXXXX")).string();
  int fd = mkstemp(tmp.data());
  if (fd >= 0)
    flock(fd, LOCK_EX);
  return fd;
}

// Writes all of body, going on after short writes; false once a write fails.
bool WriteAll(int fd, std::string_view body) {
  size_t done = 0;
  while (done < body.size()) {
    ssize_t n = write(fd, body.data() + done, body.size() - done);
    if (n <= 0)
      return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Writes beside the target, then links it into place without replacing anything there.
bool WriteNewFileAtomically(const std::filesystem::path& target, const std::string& body) {
  std::string tmp;
  int fd = OpenLockedTemp(tmp, target.parent_path());
  if (fd < 0)
    return false;
  bool ok = WriteAll(fd, body);
  ok = ok && fsync(fd) == 0;
  if (ok)
    ok = link(tmp.c_str(), target.c_str()) == 0;
  unlink(tmp.c_str());
  ok = (close(fd) == 0) && ok; // the lock goes only once the temporary name is gone
  return ok;
}

// Replaces a file's content through a temporary file and a rename, keeping its modification time
// so that a partly sent file keeps its place in the sending order.
bool ReplaceKeepingTime(const std::filesystem::path& target, std::string_view body,
                        const struct timespec& mtime) {
  std::string tmp;
  int fd = OpenLockedTemp(tmp, target.parent_path());
  if (fd < 0)
    return false;
  bool ok = WriteAll(fd, body);
  struct timespec times[2] = {{0, UTIME_OMIT}, mtime};
  ok = ok && fsync(fd) == 0 && futimens(fd, times) == 0;
  if (ok)
    ok = rename(tmp.c_str(), target.c_str()) == 0;
  if (!ok)
    unlink(tmp.c_str());
  ok = (close(fd) == 0) && ok; // the lock goes only once the temporary name is gone
  return ok;
}

// A spool file's body with every line, and one without the debug lines for when room is short.
struct SpoolBodies {
  std::string full;
  std::string withoutDebug;
  int64_t debugLines = 0;
};

SpoolBodies MakeSpoolBodies(const std::vector<RemoteLogEntry>& entries, std::string lossLine,
                            const std::string& installId, const std::string& deviceName) {
  SpoolBodies bodies;
  bodies.full = lossLine;
  bodies.withoutDebug = std::move(lossLine);
  for (const auto& entry : entries) {
    std::string line = GelfLine(entry, installId, deviceName, 0);
    bodies.full += line;
    if (entry.level == CSLevel::debug)
      ++bodies.debugLines;
    else
      bodies.withoutDebug += line;
  }
  return bodies;
}

constexpr std::string_view kSetAsideSuffix = ".refused";

bool EndsWith(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// A name in the spool folder opened for reading. Every file the spool reads is its own regular
// file; anything else under one of its names (a FIFO, a socket, a device, a link, a folder) was put
// there by someone else, and a blocking open of a FIFO would hold the remote-log thread in the
// kernel until a writer came, which none ever does. So nothing is opened that could wait or lead
// elsewhere, and what is open is checked before it is read.
struct SpoolEntry {
  int fd = -1;          // a regular file's descriptor; -1 otherwise
  bool foreign = false; // the name holds something other than a regular file
  struct stat st {};
};

SpoolEntry OpenSpoolEntry(const std::filesystem::path& path) {
  SpoolEntry entry;
  entry.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
  if (entry.fd < 0) {
    entry.foreign = errno == ELOOP || errno == ENXIO; // a link; a socket
    return entry;
  }
  const bool stated = fstat(entry.fd, &entry.st) == 0;
  if (!stated || !S_ISREG(entry.st.st_mode)) {
    entry.foreign = stated;
    close(entry.fd);
    entry.fd = -1;
  }
  return entry;
}

} // namespace

// Moved aside under a name no scan of the spool takes, so that it is told of once and never
// opened again; removed where it cannot be moved. Its content is never read nor followed.
void RemoteLog::SetAsideForeignEntry(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  const std::string aside = path.string() + std::string(kSetAsideSuffix);
  if (rename(path.c_str(), aside.c_str()) == 0) {
    env_.debugLocal("[RemoteLog] " + name +
                    " in the spool folder is not a regular file — set aside, not sent");
    return;
  }
  if (unlink(path.c_str()) == 0)
    env_.debugLocal("[RemoteLog] " + name +
                    " in the spool folder is not a regular file — removed, not sent");
}

void RemoteLog::RemoveStaleTempFiles() {
  std::error_code ec;
  const time_t now = time(nullptr);
  for (std::filesystem::directory_iterator it(env_.spoolDirectory, ec), end; !ec && it != end;
       it.increment(ec)) {
    const auto& path = it->path();
    const std::string name = path.filename().string();
    if (!name.starts_with(kTempPrefix) || EndsWith(name, kSetAsideSuffix))
      continue;
    SpoolEntry entry = OpenSpoolEntry(path);
    if (entry.foreign)
      SetAsideForeignEntry(path);
    if (entry.fd < 0)
      continue;
    // A live writer holds the lock; a file made this instant may not be locked yet.
    if (now - entry.st.st_mtim.tv_sec > kStaleTempSeconds &&
        flock(entry.fd, LOCK_EX | LOCK_NB) == 0)
      unlink(path.c_str());
    close(entry.fd);
  }
}

// ---- Spool ----

std::vector<std::filesystem::path> RemoteLog::SpoolFiles() const {
  struct Item {
    std::filesystem::path path;
    bool dated;
    struct timespec mtime;
  };
  std::vector<Item> items;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(env_.spoolDirectory, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->path().extension() != ".gelf")
      continue;
    struct stat st {};
    bool dated = stat(it->path().c_str(), &st) == 0;
    items.push_back({it->path(), dated, st.st_mtim});
  }
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    if (a.dated != b.dated)
      return !a.dated; // an unreadable date sorts as the oldest
    if (a.mtime.tv_sec != b.mtime.tv_sec)
      return a.mtime.tv_sec < b.mtime.tv_sec;
    if (a.mtime.tv_nsec != b.mtime.tv_nsec)
      return a.mtime.tv_nsec < b.mtime.tv_nsec;
    return a.path.filename() < b.path.filename();
  });
  std::vector<std::filesystem::path> out;
  for (auto& item : items)
    out.push_back(std::move(item.path));
  return out;
}

bool RemoteLog::SpoolHasRoom(uint64_t bytes) const {
  auto files = SpoolFiles();
  if (files.size() >= kSpoolMaxFiles)
    return false;
  uint64_t total = bytes;
  for (const auto& f : files) {
    std::error_code ec;
    auto size = std::filesystem::file_size(f, ec);
    if (!ec)
      total += size;
  }
  return total <= kSpoolMaxBytes;
}

bool RemoteLog::WriteSpoolFile(const std::string& body) {
  std::error_code ec;
  std::filesystem::create_directories(env_.spoolDirectory, ec);
  auto ms = static_cast<int64_t>(std::floor(Now() * 1000));
  // Two spools in one millisecond (the quit flush beside the queue) get distinct names.
  for (int attempt = 0; attempt < 1000; ++attempt, ++ms) {
    auto target = env_.spoolDirectory.Get() /
                  (std::to_string(env_.processId) + "_" + std::to_string(ms) + ".gelf");
    if (std::filesystem::exists(target, ec) ||
        std::filesystem::exists(target.string() + ".sending", ec))
      continue;
    if (WriteNewFileAtomically(target, body))
      return true;
    if (errno != EEXIST)
      return false;
  }
  return false;
}

void RemoteLog::SpoolRing() {
  std::string installId = env_.update->InstallId();
  std::string deviceName = env_.deviceName();
  std::vector<RemoteLogEntry> copy;
  int64_t lost;
  {
    Platform::MutexLock lock(mutex_);
    copy.assign(ring_.begin(), ring_.end());
    ring_.clear();
    lost = dropped_;
    dropped_ = 0;
  }
  if (copy.empty() && lost == 0)
    return;
  std::string lossLine;
  if (lost > 0)
    lossLine = GelfLine(LossEntry(Now(), lost, kSpoolLossTail), installId, deviceName, lost);
  const SpoolBodies bodies = MakeSpoolBodies(copy, std::move(lossLine), installId, deviceName);
  const std::string& full = bodies.full;
  const std::string& withoutDebug = bodies.withoutDebug;
  const int64_t debugLines = bodies.debugLines;
  auto count = static_cast<int64_t>(copy.size());
  if (SpoolHasRoom(full.size())) {
    if (WriteSpoolFile(full))
      return;
  } else if (debugLines > 0 && SpoolHasRoom(withoutDebug.size())) {
    if (WriteSpoolFile(withoutDebug)) {
      Platform::MutexLock lock(mutex_);
      dropped_ += debugLines;
      return;
    }
  } else {
    {
      Platform::MutexLock lock(mutex_);
      dropped_ += lost + count;
    }
    env_.debugLocal("[RemoteLog] spool is full — " + std::to_string(count) + " line(s) dropped");
    return;
  }
  // The write failed: the lines are gone, and counted so the service hears of them.
  {
    Platform::MutexLock lock(mutex_);
    dropped_ += lost + count;
  }
  env_.debugLocal("[RemoteLog] could not write a spool file — " + std::to_string(count) +
                  " line(s) dropped");
}

void RemoteLog::RecoverInFlightFiles() {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(env_.spoolDirectory, ec), end; !ec && it != end;
       it.increment(ec)) {
    const auto& path = it->path();
    const std::string name = path.filename().string();
    constexpr std::string_view kSuffix = ".gelf.sending";
    if (name.size() <= kSuffix.size() ||
        name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0)
      continue;
    SpoolEntry entry = OpenSpoolEntry(path);
    if (entry.foreign)
      SetAsideForeignEntry(path);
    if (entry.fd < 0)
      continue;
    // A live sender holds the lock for as long as it sends; a crashed one holds nothing.
    if (flock(entry.fd, LOCK_EX | LOCK_NB) == 0) {
      std::string back = path.string().substr(0, path.string().size() - 8); // drop ".sending"
      if (!std::filesystem::exists(back, ec))
        rename(path.c_str(), back.c_str());
    }
    close(entry.fd);
  }
}

int RemoteLog::DrainSpool(const std::string& endpoint, const BearerGrant& bearer) {
  RecoverInFlightFiles();
  for (const auto& file : SpoolFiles()) {
    std::filesystem::path sending = file.string() + ".sending";
    if (rename(file.c_str(), sending.c_str()) != 0)
      continue;
    SpoolEntry entry = OpenSpoolEntry(sending);
    if (entry.foreign)
      SetAsideForeignEntry(sending);
    const int fd = entry.fd;
    const struct stat& opened = entry.st;
    struct stat named {};
    if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0 || lstat(sending.c_str(), &named) != 0 ||
        opened.st_ino != named.st_ino || opened.st_dev != named.st_dev) {
      if (fd >= 0)
        close(fd); // another sender has it
      continue;
    }
    auto bytes = ReadFile(sending);
    if (!bytes) {
      unlink(sending.c_str());
      close(fd);
      continue;
    }
    auto result = SendSpoolBytes(*bytes, [&](const std::string& chunk, size_t lines) {
      PostResult r = Post(chunk, endpoint, bearer);
      if (r.kind == PostResult::rejected)
        env_.debugLocal("[RemoteLog] the ingest refused " + std::to_string(lines) +
                        " spooled line(s) outright — discarded");
      if (r.kind == PostResult::failed) {
        Platform::MutexLock lock(mutex_);
        retryAfterHint_ = r.retryAfter;
      }
      return r;
    });
    if (result.code == 0) {
      unlink(sending.c_str());
      close(fd);
      continue;
    }
    if (result.offset > 0)
      ReplaceKeepingTime(sending, std::string_view(*bytes).substr(result.offset), opened.st_mtim);
    rename(sending.c_str(), file.c_str());
    close(fd);
    return result.code;
  }
  return 0;
}

} // namespace Quorvane::Logging
