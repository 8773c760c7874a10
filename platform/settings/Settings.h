#pragma once
// The user's preferences, under the same keys the app has always used (for example
// "quorvane.logIngestUrl"). Values are JSON values; typed getters give nothing for a missing key
// or a value of another type.

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <mutex>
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
// rewritten whole on every change through a temporary file and a rename, so a crash leaves either
// the old or the new file. An unreadable or corrupt file reads as empty.
class JsonFileSettings final : public Settings {
public:
  explicit JsonFileSettings(std::filesystem::path file);
  // The app's file: $XDG_CONFIG_HOME (else ~/.config) / quorvane / settings.json.
  static std::filesystem::path DefaultFile();
  static JsonFileSettings& Shared();

  std::optional<nlohmann::json> Get(const std::string& key) const override;
  bool Set(const std::string& key, nlohmann::json value) override;
  bool Remove(const std::string& key) override;
  const std::filesystem::path& File() const { return file_; }

  // Parses a settings file's text; anything but a JSON object gives an empty object.
  static nlohmann::json ParseFile(const std::string& text);

private:
  bool WriteLocked() const;

  const std::filesystem::path file_;
  mutable std::mutex mutex_; // guards values_; leaf lock (held across the file write)
  nlohmann::json values_;
};

class MemorySettings final : public Settings {
public:
  std::optional<nlohmann::json> Get(const std::string& key) const override;
  bool Set(const std::string& key, nlohmann::json value) override;
  bool Remove(const std::string& key) override;

private:
  mutable std::mutex mutex_; // guards values_; leaf lock
  std::map<std::string, nlohmann::json> values_;
};

} // namespace Quorvane::Platform
