// A notification through a stand-in org.freedesktop.Notifications (python3-dbusmock's
// notification daemon) on a private session bus; the daemon's click comes back as the
// application's action with the report's reference.
#include "platform/notify/Notifier.h"

#include "platform/notify/testing/RecordingNotifier.h"
#include "platform/testing/PrivateSessionBus.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <functional>

namespace Quorvane::Platform {
namespace {

// Holds one private bus with the mock notification daemon for the whole suite. A failed setup is
// kept in ok_ and error_ for the test to assert.
class NotifierBus : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    bus_ = new Testing::PrivateSessionBus();
    std::string error;
    ok_ = bus_->Start({}, &error);
    // Each step runs only if the one before succeeded. WaitForName takes no error text, so a
    // daemon that never claims its name shows only as ok_ being false.
    if (ok_)
      ok_ = bus_->Spawn({"/usr/bin/python3", "-m", "dbusmock", "--template", "notification_daemon"},
                        &error) > 0 &&
            bus_->WaitForName("org.freedesktop.Notifications", std::chrono::seconds(20));
    error_ = error;
  }
  static void TearDownTestSuite() {
    delete bus_;
    bus_ = nullptr;
  }
  static inline Testing::PrivateSessionBus* bus_ = nullptr;
  static inline bool ok_ = false;
  static inline std::string error_;
};

// Calls the mock's control interface, not the notification one. A D-Bus error marks the test
// failed but does not stop it, and null is returned; otherwise the caller owns the reply.
GVariant* Call(GDBusConnection* bus, const char* method, GVariant* args) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.Notifications",
                                                "/org/freedesktop/Notifications",
                                                "org.freedesktop.DBus.Mock", method, args, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (error) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
  }
  return reply;
}

// Turns the main loop until `done` holds; false once a bound generous for a loaded machine under
// the sanitizers has passed without it (the daemon is a Python process on the same cores).
bool SpinUntil(const std::function<bool()>& done) {
  const gint64 end = g_get_monotonic_time() + 60 * G_USEC_PER_SEC;
  for (;;) {
    // FALSE keeps the iteration from blocking: ready events are drained first, then the condition
    // is tested, then the loop sleeps 10 ms.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (done())
      return true;
    if (g_get_monotonic_time() >= end)
      return false;
    g_usleep(10000);
  }
}

TEST_F(NotifierBus, PostReachesTheDaemonAndTheClickComesBack) {
  ASSERT_TRUE(ok_) << error_;
  GApplication* app =
      g_application_new("com.quorvane.stream.notifytest", G_APPLICATION_DEFAULT_FLAGS);
  GError* error = nullptr;
  // Needed before Post, which refuses an unregistered application, and before the application's
  // bus connection is read below.
  ASSERT_TRUE(g_application_register(app, nullptr, &error)) << (error ? error->message : "");
  std::vector<std::string> clicked;
  {
    // The handler captures clicked by reference, so clicked is declared outside this scope and
    // outlives the notifier.
    GioNotifier notifier(app, [&](const std::string& ref) { clicked.push_back(ref); });
    EXPECT_EQ(notifier.Authorization(), NotifyAuthorization::authorized);
    std::string postError;
    ASSERT_TRUE(notifier.Post(
        {"support-reply-r1", "Reply on your report", "Printer broken", "BUG-7", "BUG-7"},
        &postError))
        << postError;

    GDBusConnection* bus = g_application_get_dbus_connection(app);
    // Wait for the daemon to have recorded the Notify call.
    GVariant* calls = nullptr;
    // Sending does not wait for the daemon, so its call log is polled. Empty logs are released and
    // only one with an entry is kept; calls is therefore still null if the time runs out, which
    // the assertion below catches.
    SpinUntil([&] {
      calls = Call(bus, "GetMethodCalls", g_variant_new("(s)", "Notify"));
      if (calls && g_variant_n_children(g_variant_get_child_value(calls, 0)) > 0)
        return true;
      if (calls)
        g_variant_unref(calls);
      calls = nullptr;
      return false;
    });
    ASSERT_TRUE(calls);
    std::string text = g_variant_print(calls, FALSE);
    EXPECT_NE(text.find("Reply on your report"), std::string::npos) << text;
    EXPECT_NE(text.find("Printer broken"), std::string::npos) << text;
    g_variant_unref(calls);

    // The daemon numbers notifications from 1; a click on the body is the "default" action.
    GVariant* values[] = {g_variant_new_variant(g_variant_new_uint32(1)),
                          g_variant_new_variant(g_variant_new_string("default"))};
    // The "us" signal carries the notification's id and the action's key. EmitSignal takes its
    // arguments as an array of variants, hence the wrapping of each value.
    GVariant* emitted =
        Call(bus, "EmitSignal",
             g_variant_new("(sss@av)", "org.freedesktop.Notifications", "ActionInvoked", "us",
                           g_variant_new_array(G_VARIANT_TYPE_VARIANT, values, 2)));
    if (emitted)
      g_variant_unref(emitted);
    // The signal reaches the handler only while the main loop turns.
    SpinUntil([&] { return !clicked.empty(); });
  }
  // Comparing the whole vector also proves that the one click was delivered exactly once.
  EXPECT_EQ(clicked, std::vector<std::string>{"BUG-7"});
  g_object_unref(app);
}

// Checks that the recorder's scripted failures change its state as well as its return values: a
// refused request moves Authorization from notDetermined to denied, and a failed post is not
// recorded.
TEST(RecordingNotifierTest, ScriptedAnswers) {
  RecordingNotifier n;
  n.SetAuthorization(NotifyAuthorization::notDetermined);
  n.SetRequestAnswer(false, "no prompt");
  std::string error;
  EXPECT_FALSE(n.RequestAuthorization(&error));
  EXPECT_EQ(error, "no prompt");
  EXPECT_EQ(n.Authorization(), NotifyAuthorization::denied);
  n.SetPostError("full");
  EXPECT_FALSE(n.Post({"a", "", "", "", ""}, &error));
  EXPECT_EQ(error, "full");
  EXPECT_TRUE(n.Posted().empty());
  std::string got;
  n.SetClickHandler([&](const std::string& r) { got = r; });
  // The handler runs before Click returns, and the reference need not belong to a posted
  // notification.
  n.Click("X");
  EXPECT_EQ(got, "X");
}

} // namespace
} // namespace Quorvane::Platform
