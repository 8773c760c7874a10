#include "platform/settings/Settings.h"
#include "platform/core/JsonText.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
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

namespace {

bool WriteFile(const std::filesystem::path& file, const std::string& text) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  std::string tmp = file.string() + ".tmp-XXXXXX";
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
    ok = rename(tmp.c_str(), file.c_str()) == 0;
  if (!ok)
    unlink(tmp.c_str());
  return ok;
}

} // namespace

struct JsonFileSettings::Store {
  explicit Store(std::filesystem::path f) : file(std::move(f)) {}
  const std::filesystem::path file;
  std::mutex mutex; // guards every field below; leaf lock (not held across the file write)
  std::condition_variable written;
  nlohmann::json values;
  uint64_t changes = 0;     // changes made
  uint64_t stored = 0;      // changes the file holds (or whose write failed)
  bool writeQueued = false; // a write is on the queue and will take every change made by then
  bool lastWriteOk = true;

  // On the writes queue: the values as they are now, into the file.
  void Write() {
    std::unique_lock<std::mutex> lock(mutex);
    writeQueued = false;
    const uint64_t upTo = changes;
    std::string text = JsonText(values, 2) + "\n";
    lock.unlock();
    const bool ok = WriteFile(file, text);
    lock.lock();
    lastWriteOk = ok;
    stored = std::max(stored, upTo);
    written.notify_all();
  }
};

JsonFileSettings::JsonFileSettings(std::filesystem::path file, std::shared_ptr<SerialQueue> writes)
    : file_(std::move(file)), store_(std::make_shared<Store>(file_)),
      writes_(writes ? std::move(writes) : std::make_shared<ThreadSerialQueue>("settings-write")) {
  std::ifstream in(store_->file, std::ios::binary);
  std::stringstream text;
  if (in)
    text << in.rdbuf();
  store_->values = ParseFile(text.str());
}

JsonFileSettings::~JsonFileSettings() {
  Flush();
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
  static JsonFileSettings* settings = [] {
    auto* made = new JsonFileSettings(DefaultFile()); // never destroyed
    std::atexit([] { Shared().Flush(); });            // the last changes reach the file
    return made;
  }();
  return *settings;
}

nlohmann::json JsonFileSettings::ParseFile(const std::string& text) {
  auto parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_object())
    return nlohmann::json::object();
  return parsed;
}

std::optional<nlohmann::json> JsonFileSettings::Get(const std::string& key) const {
  std::lock_guard<std::mutex> lock(store_->mutex);
  auto it = store_->values.find(key);
  if (it == store_->values.end())
    return std::nullopt;
  return *it;
}

bool JsonFileSettings::Set(const std::string& key, nlohmann::json value) {
  std::unique_lock<std::mutex> lock(store_->mutex);
  store_->values[key] = std::move(value);
  return Changed(lock);
}

bool JsonFileSettings::Remove(const std::string& key) {
  std::unique_lock<std::mutex> lock(store_->mutex);
  store_->values.erase(key);
  return Changed(lock);
}

bool JsonFileSettings::Changed(std::unique_lock<std::mutex>& lock) {
  ++store_->changes;
  const bool ok = store_->lastWriteOk;
  if (store_->writeQueued)
    return ok; // the write on the queue takes this change too
  store_->writeQueued = true;
  lock.unlock();
  writes_->Post([store = store_] { store->Write(); });
  return ok;
}

bool JsonFileSettings::Flush() {
  std::unique_lock<std::mutex> lock(store_->mutex);
  if (!writes_->IsCurrent())
    store_->written.wait(lock, [this] { return store_->stored >= store_->changes; });
  return store_->lastWriteOk;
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
