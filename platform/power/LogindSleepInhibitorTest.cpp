#include "platform/power/LogindSleepInhibitor.h"

#include "platform/testing/PrivateSessionBus.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace Quorvane::Platform {
namespace {

// login1's Inhibit on a private bus, served from its own thread and main context. Each call is
// answered with the write end of a pipe; the stand-in keeps the read end, which sees end of file
// once the caller has let go of the inhibitor.
class Login1StandIn {
public:
  explicit Login1StandIn(std::string address) : address_(std::move(address)) {
    thread_ = std::thread([this] { Run(); });
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait(lock, [this] { return owned_ || failed_; });
  }
  ~Login1StandIn() {
    g_main_loop_quit(loop_);
    thread_.join();
    for (int fd : readEnds_)
      close(fd);
  }
  bool owned() const { return owned_; }
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  // True while the caller still holds the descriptor of call `i`.
  bool heldOpen(size_t i) { return !closedWithin(i, 0); }
  // The bus's own copy of the descriptor goes once the answer has left, so the end of file may
  // take a moment after the caller let go.
  bool closedWithin(size_t i, int ms) {
    int fd;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      fd = readEnds_.at(i);
    }
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) == 1;
  }

private:
  static constexpr const char* kXml =
      "<node><interface name='org.freedesktop.login1.Manager'>"
      "<method name='Inhibit'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
      "<arg type='s' direction='in'/><arg type='s' direction='in'/>"
      "<arg type='h' direction='out'/></method></interface></node>";

  void Run() {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    loop_ = g_main_loop_new(context, FALSE);
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
    static const GDBusInterfaceVTable vtable = {&Login1StandIn::OnCall, nullptr, nullptr, {}};
    guint object = g_dbus_connection_register_object(
        bus, "/org/freedesktop/login1", info->interfaces[0], &vtable, this, nullptr, nullptr);
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.login1", 4u), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
        nullptr, nullptr);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      owned_ = reply != nullptr;
      failed_ = !owned_;
    }
    ready_.notify_all();
    if (reply)
      g_variant_unref(reply);
    g_main_loop_run(loop_);
    g_dbus_connection_unregister_object(bus, object);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    g_dbus_node_info_unref(info);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  static void OnCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                     GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<Login1StandIn*>(data);
    const gchar *what, *who, *why, *mode;
    g_variant_get(parameters, "(&s&s&s&s)", &what, &who, &why, &mode);
    int ends[2];
    if (pipe(ends) != 0) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.test.Failed", "pipe");
      return;
    }
    GUnixFDList* fds = g_unix_fd_list_new();
    const gint index = g_unix_fd_list_append(fds, ends[1], nullptr);
    close(ends[1]);
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      self->calls_.push_back(std::string(what) + "|" + who + "|" + why + "|" + mode);
      self->readEnds_.push_back(ends[0]);
    }
    g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", index),
                                                            fds);
    g_object_unref(fds);
  }

  std::string address_;
  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::atomic<bool> owned_{false}, failed_{false};
  std::vector<std::string> calls_;
  std::vector<int> readEnds_;
};

class LogindSleepInhibitorTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    bus_ = new Testing::PrivateSessionBus();
    std::string error;
    ASSERT_TRUE(bus_->Start({}, &error)) << error;
  }
  static void TearDownTestSuite() {
    bus_->Stop();
    delete bus_;
  }
  GDBusConnection* connect() {
    return g_dbus_connection_new_for_address_sync(
        bus_->Address().c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
  }
  static Testing::PrivateSessionBus* bus_;
};
Testing::PrivateSessionBus* LogindSleepInhibitorTest::bus_ = nullptr;

TEST_F(LogindSleepInhibitorTest, HoldsTheIdleBlockExactlyWhileAcquired) {
  Login1StandIn login1(bus_->Address());
  ASSERT_TRUE(login1.owned());
  GDBusConnection* connection = connect();
  ASSERT_NE(connection, nullptr);
  {
    LogindSleepInhibitor inhibitor(connection);
    inhibitor.Acquire();
    inhibitor.Acquire(); // harmless while held
    EXPECT_TRUE(inhibitor.Held());
    ASSERT_EQ(login1.calls(), std::vector<std::string>{"idle|Quorvane|Streaming|block"});
    EXPECT_TRUE(login1.heldOpen(0));
    inhibitor.Release();
    EXPECT_FALSE(inhibitor.Held());
    EXPECT_TRUE(login1.closedWithin(0, 5000));
    inhibitor.Acquire();
    ASSERT_EQ(login1.calls().size(), 2u);
    EXPECT_TRUE(login1.heldOpen(1));
  } // dropping it lets go
  EXPECT_TRUE(login1.closedWithin(1, 5000));
  g_object_unref(connection);
}

TEST_F(LogindSleepInhibitorTest, WithoutLogindOneLogLine) {
  GDBusConnection* connection = connect();
  ASSERT_NE(connection, nullptr);
  std::vector<std::string> lines;
  LogindSleepInhibitor inhibitor(connection,
                                 [&](std::string_view line) { lines.emplace_back(line); });
  inhibitor.Acquire();
  inhibitor.Release();
  inhibitor.Acquire();
  EXPECT_FALSE(inhibitor.Held());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("[Power] idle inhibitor not available: ", 0), 0u);
  g_object_unref(connection);
}

} // namespace
} // namespace Quorvane::Platform
