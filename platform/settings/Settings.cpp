#include "platform/settings/Settings.h"
#include "platform/core/BoundedFile.h"
#include "platform/core/JsonText.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>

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

// A name beside the file that nothing uses yet: the file's name, ".unusable-", the time (UTC)
// and, when that is taken, a counter.
std::filesystem::path AsideName(const std::filesystem::path& file) {
  char stamp[32] = "0";
  const time_t now = time(nullptr);
  struct tm utc {};
  if (gmtime_r(&now, &utc))
    strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &utc);
  const std::string base = file.string() + ".unusable-" + stamp;
  std::string name = base;
  struct stat st {};
  for (int n = 2; lstat(name.c_str(), &st) == 0 && n < 1000; ++n)
    name = base + "-" + std::to_string(n);
  return name;
}

} // namespace

struct JsonFileSettings::Store {
  explicit Store(std::filesystem::path f) : file(std::move(f)) {}
  const std::filesystem::path file;
  Mutex mutex; // leaf lock (not held across the file write)
  CondVar written;
  nlohmann::json values QV_GUARDED_BY(mutex);
  uint64_t changes QV_GUARDED_BY(mutex) = 0; // changes made
  uint64_t stored QV_GUARDED_BY(mutex) = 0;  // changes the file holds (or whose write failed)
  // A write is on the queue and will take every change made by then.
  bool writeQueued QV_GUARDED_BY(mutex) = false;
  bool lastWriteOk QV_GUARDED_BY(mutex) = true;
  // The file could not be read and could not be moved aside either: it is never replaced, so
  // whatever it holds stays for the person to look at.
  bool keepOff = false; // set at construction only

  // On the writes queue: the values as they are now, into the file.
  void Write() {
    MutexLock lock(mutex);
    writeQueued = false;
    const uint64_t upTo = changes;
    std::string text = JsonText(values, 2) + "\n";
    lock.Unlock();
    const bool ok = !keepOff && WriteFile(file, text);
    lock.Lock();
    lastWriteOk = ok;
    stored = std::max(stored, upTo);
    written.NotifyAll();
  }
};

JsonFileSettings::JsonFileSettings(std::filesystem::path file, std::shared_ptr<SerialQueue> writes)
    : file_(std::move(file)), store_(std::make_shared<Store>(file_)),
      writes_(writes ? std::move(writes) : std::make_shared<ThreadSerialQueue>("settings-write")) {
  store_->values = nlohmann::json::object();
  const auto read = ReadBoundedFile(file_, {kConfigFileBound, true});
  if (read.fault == BoundedRead::Fault::missing)
    return;
  std::string why = read.error;
  // An empty file holds nothing to lose.
  if (read.Ok() && read.text.find_first_not_of(" \t\r\n") == std::string::npos)
    return;
  if (read.Ok()) {
    if (auto parsed = ParseObject(read.text)) {
      store_->values = std::move(*parsed);
      return;
    }
    why = file_.string() + ": not a JSON object";
  }
  KeepAside(why);
}

void JsonFileSettings::KeepAside(const std::string& why) {
  // The next change would replace the file: what it holds is moved aside first, never lost.
  const auto aside = AsideName(file_);
  if (rename(file_.c_str(), aside.c_str()) == 0) {
    loadProblem_ = why + " — kept aside as " + aside.string() + "; starting from empty settings";
    return;
  }
  const std::string error = std::strerror(errno);
  store_->keepOff = true;
  loadProblem_ = why + " — cannot move it aside (" + error +
                 "); starting from empty settings and leaving the file as it is";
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
  return ParseObject(text).value_or(nlohmann::json::object());
}

std::optional<nlohmann::json> JsonFileSettings::ParseObject(const std::string& text) {
  auto parsed = ParseJson(text);
  if (parsed.is_discarded() || !parsed.is_object())
    return std::nullopt;
  return parsed;
}

std::optional<nlohmann::json> JsonFileSettings::Get(const std::string& key) const {
  MutexLock lock(store_->mutex);
  auto it = store_->values.find(key);
  if (it == store_->values.end())
    return std::nullopt;
  return *it;
}

bool JsonFileSettings::Set(const std::string& key, nlohmann::json value) {
  return Change([&](nlohmann::json& values) { values[key] = std::move(value); });
}

bool JsonFileSettings::Remove(const std::string& key) {
  return Change([&](nlohmann::json& values) { values.erase(key); });
}

bool JsonFileSettings::Change(const std::function<void(nlohmann::json&)>& edit) {
  bool ok = true;
  bool queueWrite = false;
  {
    MutexLock lock(store_->mutex);
    edit(store_->values);
    ++store_->changes;
    ok = store_->lastWriteOk;
    // A write already on the queue takes this change too.
    queueWrite = !std::exchange(store_->writeQueued, true);
  }
  if (queueWrite)
    writes_->Post([store = store_] { store->Write(); });
  return ok;
}

bool JsonFileSettings::Flush() {
  MutexLock lock(store_->mutex);
  if (!writes_->IsCurrent())
    store_->written.Wait(lock, [this] {
      store_->mutex.AssertHeld();
      return store_->stored >= store_->changes;
    });
  return store_->lastWriteOk;
}

std::optional<nlohmann::json> MemorySettings::Get(const std::string& key) const {
  MutexLock lock(mutex_);
  auto it = values_.find(key);
  if (it == values_.end())
    return std::nullopt;
  return it->second;
}

bool MemorySettings::Set(const std::string& key, nlohmann::json value) {
  MutexLock lock(mutex_);
  values_[key] = std::move(value);
  return true;
}

bool MemorySettings::Remove(const std::string& key) {
  MutexLock lock(mutex_);
  values_.erase(key);
  return true;
}

} // namespace Quorvane::Platform
