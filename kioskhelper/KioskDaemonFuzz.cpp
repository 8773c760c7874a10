// The daemon's three doors for outside bytes: a request from a local caller, the portal's
// check-in answer, and the state file found at start. The first byte picks the door.
#include "kioskhelper/KioskDaemon.h"
#include "kioskhelper/KioskLog.h"
#include "kioskhelper/testing/FakeCommandRunner.h"
#include "platform/core/testing/FakeClock.h"
#include "platform/core/testing/ManualSerialQueue.h"
#include "platform/http/testing/FakeHttpClient.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace Quorvane;
using namespace Quorvane::Kiosk;
using nlohmann::json;

namespace {

// One temporary root for the whole process. The current user's uid and gid take the place of
// root's, so ownership checks can pass without privileges.
struct World {
  World() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qv-kiosk-fuzz-XXXXXX").string();
    // mkdtemp writes the final name over the X's, hence a mutable string and not a literal.
    dir = mkdtemp(tmpl.data());
    std::filesystem::create_directories(dir / "etc");
    std::ofstream(dir / "etc/passwd") << "root:x:0:0:root:/root:/bin/bash\n";
    root = std::make_unique<SystemRoot>(SystemRoot::Config{dir.string(), getuid(), getgid()});
    SetLogSink([](LogLevel, const std::string&) {});
  }
  ~World() { std::filesystem::remove_all(dir); }
  std::filesystem::path dir;
  std::unique_ptr<SystemRoot> root;
};

// Built at first use and shared by all inputs: files other than the state file can carry over from
// one input to the next.
World& TheWorld() {
  static World world;
  return world;
}

// Removing the old file first means a link left there is replaced, not written through. The mode
// must be 0600, or Load would ignore the file.
void PlantState(const std::filesystem::path& dir, const std::string& bytes) {
  std::filesystem::create_directories(dir / "var/lib/quorvane/kiosk");
  auto path = dir / "var/lib/quorvane/kiosk/state.json";
  std::filesystem::remove(path);
  std::ofstream(path) << bytes;
  chmod(path.c_str(), 0600);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1)
    return 0;
  auto& world = TheWorld();
  // The size check above keeps size - 1 from wrapping round.
  std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  FakeCommandRunner runner;
  Platform::FakeHttpClient http;
  Platform::FakeClock clock;
  Platform::ManualSerialQueue queue;
  KioskEnvironment env;
  env.root = world.root.get();
  env.runner = &runner;
  env.http = &http;
  env.clock = &clock;
  env.queue = &queue;
  // Waiting only moves the fake clock, so polling loops cost no real time.
  env.sleep = [&](std::chrono::milliseconds d) { clock.Advance(d); };
  env.appExecutable = "/usr/lib/quorvane/QuorvaneStream";
  env.allowLoopbackHttp = true;
  // A first byte of 49 gives 49 % 3 = 1, the check-in door.
  switch (data[0] % 3) {
  case 0: { // a request
    PlantState(world.dir, R"({"authBaseUrl":"https://p.test"})");
    // With exceptions off, bad JSON comes back as a discarded value, which is not an object
    // either.
    auto request = json::parse(rest, nullptr, false);
    if (!request.is_object())
      return 0;
    KioskDaemon daemon(env);
    daemon.Start();
    (void)daemon.Handle(request, {1000, "audit:1"}).dump();
    break;
  }
  case 1: { // a check-in answer
    PlantState(world.dir, R"({"authBaseUrl":"https://p.test","token":"t"})");
    http.Route("POST", "https://p.test/api/kiosk/check-in", [&](const Platform::HttpRequest&) {
      return Platform::FakeHttpClient::Reply(200, rest);
    });
    KioskDaemon daemon(env);
    daemon.Start();
    // The planted token made Start schedule a check-in with no delay; this runs it against the
    // routed answer.
    queue.RunDue(clock.MonotonicNow());
    (void)daemon.Status(0).dump();
    break;
  }
  case 2: { // the state file
    PlantState(world.dir, rest);
    KioskDaemon daemon(env);
    // The dump that follows throws on text that is not valid UTF-8, so it also tests that whatever
    // the file put into the status can be sent.
    daemon.Start();
    (void)daemon.Status(0).dump();
    break;
  }
  }
  return 0;
}
