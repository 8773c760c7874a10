#include "platform/settings/Settings.h"
#include "platform/core/JsonText.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace Quorvane::Platform {

std::optional<std::string> Settings::GetString(const std::string& key) const {
  auto v = Get(key);
  if (!v || !v->is_string())
    return std::nullopt;
  return v->get<std::string>();
}

std::optional<bool> Settings::GetBool(const std::string& key) const {
  auto v = Get(key);
  if (!v || !v->is_boolean())
    return std::nullopt;
  return v->get<bool>();
}

std::optional<double> Settings::GetNumber(const std::string& key) const {
  auto v = Get(key);
  if (!v || !v->is_number())
    return std::nullopt;
  return v->get<double>();
}

JsonFileSettings::JsonFileSettings(std::filesystem::path file) : file_(std::move(file)) {
  std::ifstream in(file_, std::ios::binary);
  std::stringstream text;
  if (in)
    text << in.rdbuf();
  values_ = ParseFile(text.str());
}

std::filesystem::path JsonFileSettings::DefaultFile() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  std::filesystem::path base;
  if (config && config[0] == '/') {
    base = config;
  } else {
    const char* home = std::getenv("HOME");
    base = std::filesystem::path(home && home[0] ? home : "/tmp") / ".config";
  }
  return base / "quorvane" / "settings.json";
}

JsonFileSettings& JsonFileSettings::Shared() {
  static JsonFileSettings* settings = new JsonFileSettings(DefaultFile()); // never destroyed
  return *settings;
}

nlohmann::json JsonFileSettings::ParseFile(const std::string& text) {
  auto parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_object())
    return nlohmann::json::object();
  return parsed;
}

std::optional<nlohmann::json> JsonFileSettings::Get(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = values_.find(key);
  if (it == values_.end())
    return std::nullopt;
  return *it;
}

bool JsonFileSettings::Set(const std::string& key, nlohmann::json value) {
  std::lock_guard<std::mutex> lock(mutex_);
  values_[key] = std::move(value);
  return WriteLocked();
}

bool JsonFileSettings::Remove(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  values_.erase(key);
  return WriteLocked();
}

bool JsonFileSettings::WriteLocked() const {
  std::error_code ec;
  std::filesystem::create_directories(file_.parent_path(), ec);
  std::string text = JsonText(values_, 2) + "\n";
  std::string tmp = file_.string() + ".tmp-XXXXXX";
  int fd = mkstemp(tmp.data());
  if (fd < 0)
    return false;
  fchmod(fd, 0600);
  size_t done = 0;
  bool ok = true;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  ok = ok && fsync(fd) == 0;
  ok = (close(fd) == 0) && ok;
  if (ok)
    ok = rename(tmp.c_str(), file_.c_str()) == 0;
  if (!ok)
    unlink(tmp.c_str());
  return ok;
}

std::optional<nlohmann::json> MemorySettings::Get(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = values_.find(key);
  if (it == values_.end())
    return std::nullopt;
  return it->second;
}

bool MemorySettings::Set(const std::string& key, nlohmann::json value) {
  std::lock_guard<std::mutex> lock(mutex_);
  values_[key] = std::move(value);
  return true;
}

bool MemorySettings::Remove(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  values_.erase(key);
  return true;
}

} // namespace Quorvane::Platform
