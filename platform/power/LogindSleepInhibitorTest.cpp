#include "platform/power/LogindSleepInhibitor.h"

#include "platform/testing/GivenBus.h"
#include "platform/testing/PrivateSessionBus.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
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
  bool Owned() const { return owned_; }
  // While held, calls are recorded and answered only by AnswerHeld (logind busy).
  void HoldAnswers() { hold_ = true; }
  void AnswerHeld() {
    hold_ = false;
    g_main_context_invoke(
        context_,
        +[](gpointer data) -> gboolean {
          auto* self = static_cast<Login1StandIn*>(data);
          std::vector<GDBusMethodInvocation*> held;
          {
            std::lock_guard<std::mutex> lock(self->mutex_);
            held.swap(self->held_);
          }
          for (auto* invocation : held)
            Answer(self, invocation);
          return G_SOURCE_REMOVE;
        },
        this);
  }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  size_t Answered() {
    std::lock_guard<std::mutex> lock(mutex_);
    return readEnds_.size();
  }
  // True while the caller still holds the descriptor of call `i`.
  bool HeldOpen(size_t i) { return !ClosedWithin(i, 0); }
  // The bus's own copy of the descriptor goes once the answer has left, so the end of file may
  // take a moment after the caller let go.
  bool ClosedWithin(size_t i, int ms) {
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
    context_ = context;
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
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      self->calls_.push_back(std::string(what) + "|" + who + "|" + why + "|" + mode);
      if (self->hold_) {
        self->held_.push_back(invocation);
        return;
      }
    }
    Answer(self, invocation);
  }

  static void Answer(Login1StandIn* self, GDBusMethodInvocation* invocation) {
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
      self->readEnds_.push_back(ends[0]);
    }
    g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", index),
                                                            fds);
    g_object_unref(fds);
  }

  std::string address_;
  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  GMainContext* context_ = nullptr;
  std::atomic<bool> hold_{false};
  std::vector<GDBusMethodInvocation*> held_; // guarded by mutex_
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
  GDBusConnection* Connect() {
    return g_dbus_connection_new_for_address_sync(
        bus_->Address().c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
  }
  // Runs the test thread's main context (where the answers arrive) until `done` holds.
  static bool PumpUntil(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done() && std::chrono::steady_clock::now() < end)
      if (!g_main_context_iteration(nullptr, FALSE))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return done();
  }
  static Testing::PrivateSessionBus* bus_;
};
Testing::PrivateSessionBus* LogindSleepInhibitorTest::bus_ = nullptr;

TEST_F(LogindSleepInhibitorTest, HoldsTheIdleBlockExactlyWhileAcquired) {
  Login1StandIn login1(bus_->Address());
  ASSERT_TRUE(login1.Owned());
  GDBusConnection* connection = Connect();
  ASSERT_NE(connection, nullptr);
  {
    LogindSleepInhibitor inhibitor(Testing::GivenBus(connection));
    inhibitor.Acquire();
    inhibitor.Acquire(); // harmless while asked
    ASSERT_TRUE(PumpUntil([&] { return inhibitor.Held(); }));
    inhibitor.Acquire(); // harmless while held
    ASSERT_EQ(login1.Calls(), std::vector<std::string>{"idle|Quorvane|Streaming|block"});
    EXPECT_TRUE(login1.HeldOpen(0));
    inhibitor.Release();
    EXPECT_FALSE(inhibitor.Held());
    EXPECT_TRUE(login1.ClosedWithin(0, 5000));
    inhibitor.Acquire();
    ASSERT_TRUE(PumpUntil([&] { return inhibitor.Held(); }));
    ASSERT_EQ(login1.Calls().size(), 2u);
    EXPECT_TRUE(login1.HeldOpen(1));
  } // dropping it lets go
  EXPECT_TRUE(login1.ClosedWithin(1, 5000));
  g_object_unref(connection);
}

// The stream's start never waits on logind: Acquire returns before logind answers and the block
// is held from its answer on; a stream that ended meanwhile (Release, or the inhibitor gone)
// holds no block once the answer comes.
TEST_F(LogindSleepInhibitorTest, NeverWaitsForLogindAndLetsGoOfALateAnswer) {
  Login1StandIn login1(bus_->Address());
  ASSERT_TRUE(login1.Owned());
  GDBusConnection* connection = Connect();
  ASSERT_NE(connection, nullptr);
  login1.HoldAnswers();
  LogindSleepInhibitor inhibitor(Testing::GivenBus(connection));
  inhibitor.Acquire(); // logind answers only after this has returned
  EXPECT_FALSE(inhibitor.Held());
  login1.AnswerHeld();
  ASSERT_TRUE(PumpUntil([&] { return inhibitor.Held(); }));
  inhibitor.Release();
  EXPECT_TRUE(login1.ClosedWithin(0, 5000));

  login1.HoldAnswers();
  inhibitor.Acquire();
  ASSERT_TRUE(PumpUntil([&] { return login1.Calls().size() == 2; }));
  inhibitor.Release();
  login1.AnswerHeld();
  EXPECT_TRUE(PumpUntil([&] { return login1.Answered() == 2 && login1.ClosedWithin(1, 0); }))
      << "a released block is let go when its answer comes";
  EXPECT_FALSE(inhibitor.Held());

  login1.HoldAnswers();
  {
    LogindSleepInhibitor gone(Testing::GivenBus(connection));
    gone.Acquire();
    ASSERT_TRUE(PumpUntil([&] { return login1.Calls().size() == 3; }));
  }
  login1.AnswerHeld();
  EXPECT_TRUE(PumpUntil([&] { return login1.Answered() == 3 && login1.ClosedWithin(2, 0); }))
      << "an inhibitor's late answer after its end holds nothing";
  g_object_unref(connection);
}

TEST_F(LogindSleepInhibitorTest, WithoutLogindOneLogLine) {
  GDBusConnection* connection = Connect();
  ASSERT_NE(connection, nullptr);
  std::vector<std::string> lines;
  LogindSleepInhibitor inhibitor(Testing::GivenBus(connection),
                                 [&](std::string_view line) { lines.emplace_back(line); });
  inhibitor.Acquire();
  ASSERT_TRUE(PumpUntil([&] { return !lines.empty(); }));
  inhibitor.Release();
  inhibitor.Acquire();
  // The second refusal comes back too, and says nothing more: the bus answers in order, so once
  // a later call of ours is answered the refusal has been handled.
  bool pinged = false;
  g_dbus_connection_call(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Peer",
      "Ping", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        if (reply)
          g_variant_unref(reply);
        *static_cast<bool*>(data) = true;
      },
      &pinged);
  ASSERT_TRUE(PumpUntil([&] { return pinged; }));
  EXPECT_FALSE(inhibitor.Held());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("[Power] idle inhibitor not available: ", 0), 0u);
  g_object_unref(connection);
}

// Made without a bus it does not compile; given an empty one it stops at once, naming it, rather
// than reach for the system bus itself.
static_assert(!std::is_constructible_v<LogindSleepInhibitor, std::nullptr_t>);
TEST(LogindSleepInhibitorDeathTest, GivenAnEmptyBusIsRefused) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(LogindSleepInhibitor(BusSource{}),
               "a required collaborator was given empty.*BusSource");
}

// A bus that cannot be reached is one log line and no block; no other bus is asked instead.
TEST_F(LogindSleepInhibitorTest, WithoutTheBusOneLogLineAndNoBlock) {
  std::vector<std::string> lines;
  LogindSleepInhibitor inhibitor(Testing::UnreachableBus(),
                                 [&](std::string_view line) { lines.emplace_back(line); });
  inhibitor.Acquire();
  ASSERT_TRUE(PumpUntil([&] { return !lines.empty(); }));
  EXPECT_FALSE(inhibitor.Held());
  EXPECT_EQ(lines, std::vector<std::string>{"[Power] idle inhibitor not available: no bus in this "
                                            "test"});
}

} // namespace
} // namespace Quorvane::Platform
