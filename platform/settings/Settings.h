#pragma once
// The user's preferences, under the same keys the app has always used (for example
// "quorvane.logIngestUrl"). Values are JSON values; typed getters give nothing for a missing key
// or a value of another type.

#include "platform/core/Mutex.h"
#include "platform/core/SerialQueue.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace Quorvane::Platform {

class Settings {
public:
  virtual ~Settings() = default;

  virtual std::optional<nlohmann::json> Get(const std::string& key) const = 0;
  // False when the change could not be stored (it is still in force for this run).
  virtual bool Set(const std::string& key, nlohmann::json value) = 0;
  virtual bool Remove(const std::string& key) = 0;

  std::optional<std::string> GetString(const std::string& key) const;
  std::optional<bool> GetBool(const std::string& key) const;
  std::optional<double> GetNumber(const std::string& key) const;
};

// A JSON object in one file ($XDG_CONFIG_HOME/quorvane/settings.json for the app), read once and
// rewritten whole after every change through a temporary file, an fsync and a rename, so a crash
// leaves either the old or the new file. A file that cannot be used (not a regular file, over the
// configuration bound, unreadable, not a JSON object) reads as empty and is first renamed aside
// ("<file>.unusable-<UTC time>"), so the next write never replaces what the person had;
// LoadProblem says what happened, for the program's log.
//
// Threads: any. A change is in force at once; the file is written on the writes queue (an fsync
// may take long on a busy disk, and the main thread changes settings), a burst of changes in one
// write. Flush waits for the file to hold every change made before it; the shared instance is
// flushed at exit.
class JsonFileSettings final : public Settings {
public:
  // `writes` runs the file writes; a queue of its own when none.
  explicit JsonFileSettings(std::filesystem::path file,
                            std::shared_ptr<SerialQueue> writes = nullptr);
  ~JsonFileSettings() override; // flushes
  JsonFileSettings(const JsonFileSettings&) = delete;
  JsonFileSettings& operator=(const JsonFileSettings&) = delete;
  // The app's file: $XDG_CONFIG_HOME (else ~/.config) / quorvane / settings.json.
  static std::filesystem::path DefaultFile();
  static JsonFileSettings& Shared();

  std::optional<nlohmann::json> Get(const std::string& key) const override;
  // False when the last write of the file failed (the change is still in force for this run).
  bool Set(const std::string& key, nlohmann::json value) override;
  bool Remove(const std::string& key) override;
  // Waits until every change made so far is in the file (not from the writes queue itself);
  // false when the last write failed.
  bool Flush();
  const std::filesystem::path& File() const { return file_; }
  // One line: why the file was not used and where it went; none when it was read (or absent).
  const std::optional<std::string>& LoadProblem() const { return loadProblem_; }

  // Parses a settings file's text; anything but a JSON object gives an empty object.
  static nlohmann::json ParseFile(const std::string& text);
  static std::optional<nlohmann::json> ParseObject(const std::string& text);

  struct Store; // shared with the queued writes

private:
  // Applies the edit to the values and queues a write unless a queued one takes it already; false
  // when the last write failed.
  bool Change(const std::function<void(nlohmann::json&)>& edit);
  void KeepAside(const std::string& why);

  const std::filesystem::path file_;
  std::optional<std::string> loadProblem_; // set at construction only
  std::shared_ptr<Store> store_;
  std::shared_ptr<SerialQueue> writes_;
};

class MemorySettings final : public Settings {
public:
  std::optional<nlohmann::json> Get(const std::string& key) const override;
  bool Set(const std::string& key, nlohmann::json value) override;
  bool Remove(const std::string& key) override;

private:
  mutable Mutex mutex_; // leaf lock
  std::map<std::string, nlohmann::json> values_ QV_GUARDED_BY(mutex_);
};

} // namespace Quorvane::Platform
