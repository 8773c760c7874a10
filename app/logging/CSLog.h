#pragma once

#include "app/logging/CSLevel.h"
#include "platform/core/Required.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace Quorvane {

namespace Platform {
class Clock;
class SerialQueue;
} // namespace Platform

// The application's one log writer. Callable from any thread; never blocks on I/O: the caller
// only stamps, classifies and hands the line over; formatting and output happen on the writer's
// own serial queue. Each launch writes its own file in the log folder.
class CSLog {
public:
  struct Options {
    std::filesystem::path logFolder; // Library/Logs/Quorvane of old
    Platform::Required<Platform::Clock*> clock;
    // Hand-off of every written line to the remote log (message, level, verbose, seconds since
    // 1970); none: lines stay local.
    std::function<void(std::string_view, CSLevel, bool, double)> remote;
    bool toStandardError = true;
    int retentionDays = 28;
    // The folder's ".log" files, this launch's included, stay within folderBytes: at start the
    // oldest go until the others leave room for this launch's file, which stops taking lines
    // (standard error still gets them) at fileBytes.
    uint64_t folderBytes = 256ull << 20;
    uint64_t fileBytes = 128ull << 20;
  };

  static CSLog& Shared();
  explicit CSLog(Options options);
  ~CSLog();
  CSLog(const CSLog&) = delete;
  CSLog& operator=(const CSLog&) = delete;

  // No level: inferred from keywords. Verbose lines ship only where their category allows.
  void Write(std::string_view message, std::optional<CSLevel> level = std::nullopt,
             bool verbose = false);
  // Local only (standard error and the file), never shipped: the remote log's own status lines.
  void DebugLocal(std::string_view message);
  static CSLevel InferLevel(std::string_view message);

  // Set even when the file could not be opened.
  const std::string& LogFilePath() const { return logFilePath_; }
  // Waits until every line queued so far has been written (tests, benchmarks, shutdown).
  void Flush();
  // Empties this launch's file in place on the writer's queue, after the lines queued so far, so
  // later lines still land in it. Answers the failure's description, none on success.
  std::optional<std::string> Truncate();

  // Deletes ".log" files in the folder last modified before now - days; returns how many.
  static int PruneOldLogs(const std::filesystem::path& folder, double nowSeconds, int days);
  // Deletes the oldest ".log" files (regular files only) until the rest hold at most maxBytes;
  // returns how many.
  static int PruneToSize(const std::filesystem::path& folder, uint64_t maxBytes);

private:
  void Output(double at, const char* levelName, std::string message);

  Options options_;
  std::string logFilePath_;
  int fd_ = -1;              // this launch's log file; written on the queue only
  bool fileFailed_ = false;  // queue only
  uint64_t fileWritten_ = 0; // queue only: bytes in this launch's file
  bool fileFull_ = false;    // queue only
  std::unique_ptr<Platform::SerialQueue> writeQueue_;
};

} // namespace Quorvane
