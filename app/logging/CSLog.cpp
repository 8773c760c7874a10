// Minimal writer: standard error only, until the per-launch file and shipping arrive.
#include "app/logging/CSLog.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace Quorvane {

std::optional<CSLevel> CSLevelFromInt(int value) {
  if (value < 3 || value > 7) return std::nullopt;
  return static_cast<CSLevel>(value);
}

const char* CSLevelName(CSLevel level) {
  switch (level) {
  case CSLevel::error: return "ERROR";
  case CSLevel::warning: return "WARN";
  case CSLevel::notice:
  case CSLevel::info: return "INFO";
  case CSLevel::debug: return "DEBUG";
  }
  return "INFO";
}

CSLog& CSLog::Shared() {
  static CSLog* instance = new CSLog(); // never destroyed: other threads may log during exit
  return *instance;
}

CSLog::CSLog() = default;

namespace {
std::mutex g_outputMutex;

void Output(const char* levelName, std::string_view message) {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
  std::tm local{};
  localtime_r(&t, &local);
  char stamp[16];
  std::strftime(stamp, sizeof stamp, "%H:%M:%S", &local);
  std::lock_guard<std::mutex> lock(g_outputMutex);
  std::fprintf(stderr, "[%s.%03d] %s %.*s\n", stamp, static_cast<int>(ms.count()), levelName,
               static_cast<int>(message.size()), message.data());
}
} // namespace

void CSLog::Write(std::string_view message, std::optional<CSLevel> level, bool /*verbose*/) {
  Output(CSLevelName(level.value_or(InferLevel(message))), message);
}

void CSLog::DebugLocal(std::string_view message) { Output("DEBUG", message); }

CSLevel CSLog::InferLevel(std::string_view message) {
  std::string lower(message);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  static const char* const kErrors[] = {"failed",   "failure",   "error",       "could not",
                                        "cannot",   "unable to", "refused",     "denied",
                                        "unreachable", "crash",  "fatal",       "giving up",
                                        "timed out"};
  static const char* const kWarnings[] = {"warning", "retrying", "degraded", "unexpected",
                                          "expired", "fallback", "congested", "stalled",
                                          "invalid", "missing",  "aborted"};
  for (const char* k : kErrors)
    if (lower.find(k) != std::string::npos) return CSLevel::error;
  for (const char* k : kWarnings)
    if (lower.find(k) != std::string::npos) return CSLevel::warning;
  return CSLevel::info;
}

} // namespace Quorvane
