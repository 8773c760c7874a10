#pragma once
// A GoogleTest fixture over one python3-dbusmock service on a private session bus: the bus and the
// mock start once per test program (from the fixture's SetUpTestSuite, through StartMock) and stop
// with the suite; each test gets its own reference to the session connection in conn_.
//
// Header-only so that platform_testing itself needs no GoogleTest; only test programs include it.
//
// Threads: the test's thread.

#include "platform/testing/DbusMock.h"
#include "platform/testing/PrivateSessionBus.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace Quorvane::Platform::Testing {

class DbusMockSuite : public ::testing::Test {
protected:
  // Starts the bus and `python3 -m dbusmock mockArgs...` on it, and waits (20 s at most) until the
  // mock owns `name`. A failure fails each test in SetUp with the reason.
  static void StartMock(const std::vector<std::string>& mockArgs, const char* name) {
    bus_ = new PrivateSessionBus();
    name_ = name;
    std::vector<std::string> argv = {"/usr/bin/python3", "-m", "dbusmock"};
    argv.insert(argv.end(), mockArgs.begin(), mockArgs.end());
    std::string error;
    ok_ = bus_->Start({}, &error) && bus_->Spawn(argv, &error) > 0 &&
          bus_->WaitForName(name_, std::chrono::seconds(20));
    error_ = error;
  }
  static void TearDownTestSuite() {
    delete bus_;
    bus_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(ok_) << error_;
    conn_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(conn_, nullptr);
  }
  void TearDown() override {
    if (conn_)
      g_object_unref(conn_);
    conn_ = nullptr;
  }

  // A call to the mock's control interface on `path`; an error fails the test.
  GVariant* Mock(const std::string& path, const char* method, GVariant* args) {
    std::string error;
    GVariant* reply = DbusMockCall(conn_, name_.c_str(), path.c_str(), method, args, &error);
    EXPECT_EQ(error, "");
    return reply;
  }
  void MockCall(const std::string& path, const char* method, GVariant* args) {
    if (GVariant* reply = Mock(path, method, args))
      g_variant_unref(reply);
  }
  // The arguments of each call of `method` on `path`, as GVariant texts.
  std::vector<std::string> Calls(const std::string& path, const char* method) {
    std::string error;
    auto calls = DbusMockMethodCalls(conn_, name_.c_str(), path.c_str(), method, &error);
    EXPECT_EQ(error, "");
    return calls;
  }

  static inline PrivateSessionBus* bus_ = nullptr;
  static inline bool ok_ = false;
  static inline std::string error_;
  static inline std::string name_;
  GDBusConnection* conn_ = nullptr;
};

} // namespace Quorvane::Platform::Testing
