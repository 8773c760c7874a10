// The app's remote log over the Linux platform.
#include "app/logging/CSLog.h"
#include "app/logging/RemoteLog.h"
#include "platform/core/Mutex.h"
#include "platform/paths/Paths.h"

#include <unistd.h>

#include <cmath>
#include <random>

namespace Quorvane::Logging {

RemoteLog& RemoteLog::Shared() {
  static RemoteLog* instance = [] {
    // Everything here lives for the whole run, like the remote log itself.
    auto* settings = &Platform::JsonFileSettings::Shared();
    auto* queue = new Platform::ThreadSerialQueue("com.quorvane.stream.remotelog");
    auto* update = new SettingsUpdateServiceInfo(*settings);
    auto* random = new std::mt19937_64(std::random_device{}());
    auto* randomMutex = new Platform::Mutex(); // guards *random; leaf lock
    Environment env{
        .clock = &Platform::SystemClock::Shared(),
        .settings = settings,
        .http = &Platform::SoupHttpClient::Shared(),
        .queue = queue,
        .update = update,
        .spoolDirectory = Platform::Paths::FromEnvironment().LogFolder() / "Spool",
        .uniform =
            [random, randomMutex](double a, double b) {
              Platform::MutexLock lock(*randomMutex);
              return std::uniform_real_distribution<double>(a, std::nextafter(b, b + 1))(*random);
            },
        .debugLocal = [](std::string_view message) { CSLog::Shared().DebugLocal(message); },
        .deviceName =
            [] {
              char name[256] = {};
              if (gethostname(name, sizeof name - 1) != 0)
                return std::string();
              return std::string(name);
            }};
    return new RemoteLog(std::move(env));
  }();
  return *instance;
}

} // namespace Quorvane::Logging
