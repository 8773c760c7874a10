#pragma once
// What a bug report carries besides the user's text: the page's attachments, the tail of this
// launch's log, and afterwards a gzip tar of the app's logs and crash reports uploaded to the
// portal under the report's reference. The archive is written in-process (libarchive); no
// program is run and no link is followed.
//
// Threads: ParseAttachments and LogTail run on the main thread inside the report handler;
// UploadLogArchive blocks its caller (a worker the handler starts and never waits for).

#include "platform/core/Required.h"
#include "platform/http/HttpClient.h"
#include "platform/paths/Paths.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace Quorvane::Support {

struct Attachment {
  std::string name, type, data;
  nlohmann::json ToJson() const { return {{"name", name}, {"type", type}, {"data", data}}; }
};

constexpr uint64_t kLogCollectLimit = 419430400; // 400 MiB of files
constexpr uint64_t kLogArchiveLimit = 104857600; // 100 MiB archive
constexpr size_t kMaxAttachments = 5;

// Null, or anything but an array of objects, gives none.
std::vector<Attachment> ParseAttachments(const nlohmann::json& value);
// The last `lines` non-empty lines of the file; cut to its last 32,768 characters when its
// UTF-8 form passes 65,536 bytes. Empty when the file cannot be read.
std::string LogTail(const std::filesystem::path& logFile, size_t lines);

struct LogSources {
  std::filesystem::path logFolder;   // walked at every depth, hidden files included
  std::filesystem::path crashFolder; // its own entries named "Quorvane*" only
};
// The app's log folder and the crash reports beside it (Library/Logs/DiagnosticReports of old).
inline LogSources LogSourcesFor(const Platform::Paths& paths) {
  return {paths.LogFolder(), paths.logsRoot / "DiagnosticReports"};
}
// Regular files (never through a link), newest first, at most kLogCollectLimit bytes in all.
std::vector<std::filesystem::path> CollectLogFiles(const LogSources& sources);

// Portal references name a folder and a URL segment: [A-Za-z0-9._-]{1,64}, not starting with ".".
bool IsUsableReference(std::string_view reference);

// A gzip tar of the files, members named as tar names them (the path without its leading "/").
// False with a reason when the archive cannot be written.
bool WriteLogArchive(const std::vector<std::filesystem::path>& files,
                     const std::filesystem::path& archive, std::string& reason);

struct LogUploadEnvironment {
  // Values: sources, tempDir.
  Platform::Required<Platform::HttpClient*> http;
  LogSources sources;
  std::filesystem::path tempDir;              // the system's temporary directory
  Platform::Required<std::string> portalBase; // "https://..." of the portal
  Platform::RequiredFn<void(std::string_view)> log;
};

void UploadLogArchive(const LogUploadEnvironment& env, const std::string& reference,
                      const std::string& token);

} // namespace Quorvane::Support
