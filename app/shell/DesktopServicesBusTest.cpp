// Revealing the log file on a private session bus: a file manager on the bus is asked to show the
// file selected; without one, or when it refuses, the file's folder is opened instead. A program
// of its own, since GLib keeps one session-bus connection per process.

#include "app/shell/DesktopServices.h"
#include "platform/testing/PrivateSessionBus.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <filesystem>
#include <gtest/gtest.h>

using namespace Quorvane::Shell;
using Quorvane::Platform::Testing::PrivateSessionBus;

namespace {

// Serves as the bus name to claim and as the target of the Ping in Reveal.
constexpr const char* kName = "org.freedesktop.FileManager1";
// GDBus checks incoming calls against this description before the handler runs, so the handler can
// unpack the arguments without checking their types.
constexpr const char* kIntrospection =
    "<node><interface name='org.freedesktop.FileManager1'>"
    "<method name='ShowItems'><arg type='as' name='URIs' direction='in'/>"
    "<arg type='s' name='StartupId' direction='in'/></method>"
    "</interface></node>";

// A file manager of our own on the bus, on a connection of its own.
struct FakeFileManager {
  // Separate from the shared session connection the revealer uses, so calls really travel over the
  // bus. Stays null until Start, which the destructor relies on.
  GDBusConnection* connection = nullptr;
  guint registration = 0;
  // One entry per ShowItems call, holding the URIs of that call; refused calls are recorded too.
  std::vector<std::vector<std::string>> shown;
  // Read afresh on each call, so a test can change it while the fake is on the bus.
  bool refuse = false;

  bool Start(const std::string& address) {
    // The message bus flag makes GLib introduce itself to the bus daemon, without which the
    // connection could not claim a name.
    connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (!connection)
      return false;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    // The handlers are C function pointers and cannot capture, so the fake reaches them as `data`,
    // the `this` given at registration.
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const char*, const char*, const char*, const char*,
           GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
          auto* self = static_cast<FakeFileManager*>(data);
          GVariantIter* uris = nullptr;
          const char* startup = nullptr;
          // The iterator is ours to free; "&s" only borrows the text from `parameters`, which is
          // why the loop copies each URI into `items`.
          g_variant_get(parameters, "(as&s)", &uris, &startup);
          std::vector<std::string> items;
          const char* uri = nullptr;
          while (g_variant_iter_loop(uris, "&s", &uri))
            items.emplace_back(uri);
          g_variant_iter_free(uris);
          // Recorded before answering, so the count has already grown by the time the caller
          // learns the outcome.
          self->shown.push_back(items);
          if (self->refuse)
            g_dbus_method_invocation_return_dbus_error(
                invocation, "org.freedesktop.DBus.Error.Failed", "no window to show it in");
          else
            g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        nullptr,
        nullptr,
        {}};
    // The object is registered before the name is claimed, so whoever finds the name also finds
    // the object. GDBus keeps `this`, so the fake must stay at the same address until it is
    // unregistered.
    registration =
        g_dbus_connection_register_object(connection, "/org/freedesktop/FileManager1",
                                          node->interfaces[0], &vtable, this, nullptr, nullptr);
    g_dbus_node_info_unref(node);
    // With the flag 4 a name that is already taken is answered at once instead of queuing us for
    // it, and the result is then not 1.
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", kName, 4u /* do not queue */), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (!reply)
      return false;
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
    return registration != 0 && result == 1; // primary owner
  }
  // Closing the connection gives up the name. The tests share one bus, so a fake left on it would
  // answer the tests that expect no file manager.
  ~FakeFileManager() {
    if (!connection)
      return;
    if (registration)
      g_dbus_connection_unregister_object(connection, registration);
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
  }
};

// The "h" argument is an index into the descriptors sent along with the message, and the "o"
// result matches the reply type the revealer asks for.
constexpr const char* kPortalIntrospection =
    "<node><interface name='org.freedesktop.portal.OpenURI'>"
    "<method name='OpenDirectory'><arg type='s' name='parent_window' direction='in'/>"
    "<arg type='h' name='fd' direction='in'/><arg type='a{sv}' name='options' direction='in'/>"
    "<arg type='o' name='handle' direction='out'/></method>"
    "</interface></node>";

// The desktop portal on the bus: notes the file each descriptor it is handed names.
struct FakePortal {
  GDBusConnection* connection = nullptr;
  guint registration = 0;
  // The path behind each descriptor received, or "?" when it could not be read.
  std::vector<std::string> files;

  bool Start(const std::string& address) {
    connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (!connection)
      return false;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kPortalIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const char*, const char*, const char*, const char*,
           GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
          auto* self = static_cast<FakePortal*>(data);
          gint32 handle = -1;
          // Null places skip the parent window and the options; only the index is wanted.
          g_variant_get(parameters, "(&sh@a{sv})", nullptr, &handle, nullptr);
          GUnixFDList* fds =
              g_dbus_message_get_unix_fd_list(g_dbus_method_invocation_get_message(invocation));
          // Returns a duplicate that belongs to us, hence the close below.
          int fd = fds ? g_unix_fd_list_get(fds, handle, nullptr) : -1;
          char target[4096] = {};
          if (fd >= 0) {
            // On Linux this link names the file the descriptor was opened on, which also works for
            // one opened with O_PATH.
            std::string link = "/proc/self/fd/" + std::to_string(fd);
            // readlink adds no terminator, so the string is built from the returned length.
            ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
            self->files.emplace_back(n > 0 ? std::string(target, size_t(n)) : "?");
            close(fd);
          }
          // The revealer requires a reply of type "(o)"; the path itself only has to be a valid
          // object path, as it is not read.
          g_dbus_method_invocation_return_value(
              invocation, g_variant_new("(o)", "/org/freedesktop/portal/desktop/request/1/t"));
        },
        nullptr,
        nullptr,
        {}};
    registration =
        g_dbus_connection_register_object(connection, "/org/freedesktop/portal/desktop",
                                          node->interfaces[0], &vtable, this, nullptr, nullptr);
    g_dbus_node_info_unref(node);
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (!reply)
      return false;
    g_variant_unref(reply);
    return registration != 0;
  }
  // As with the file manager, leaving the bus here keeps the portal out of the tests that follow.
  ~FakePortal() {
    if (!connection)
      return;
    if (registration)
      g_dbus_connection_unregister_object(connection, registration);
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
  }
};

// The bus lives for the whole suite, not per test: the process's one session connection stays tied
// to the first bus it reached. Each test therefore puts its own fakes on the bus and takes them
// off.
class RevealOnBus : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    bus_ = new PrivateSessionBus();
    std::string error;
    ASSERT_TRUE(bus_->Start({}, &error)) << error;
  }
  static void TearDownTestSuite() {
    delete bus_;
    bus_ = nullptr;
  }

  // Reveals the file and runs the loop until the revealer has settled: either the folder was
  // opened, or the file manager was asked and its answer has come back to this process.
  std::vector<std::string> Reveal(const std::string& path, FakeFileManager* manager) {
    std::vector<std::string> opened;
    // Stands in for the desktop's folder opener: it notes the URI and reports success, so nothing
    // opens on the machine running the test.
    DesktopFileRevealer revealer([&](const std::string& uri, DesktopFileRevealer::Done done) {
      opened.push_back(uri);
      done(std::nullopt);
    });
    revealer.Reveal(path, [](std::optional<std::string>) {});
    // The fake's handler runs in this same loop, so it cannot have run yet and this is still the
    // old count. On the second reveal of a test it is 1, and settling means reaching 2.
    size_t asked = manager ? manager->shown.size() : 0;
    gint64 deadline = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
    // A refusing manager does not settle the reveal when asked, because the folder opener is still
    // to come; then only `opened` ends the wait.
    auto settled = [&] {
      return !opened.empty() || (manager && manager->shown.size() > asked && !manager->refuse);
    };
    while (!settled() && g_get_monotonic_time() < deadline)
      g_main_context_iteration(nullptr, TRUE);
    // A later fallback would come from the file manager's answer. A round trip to the file
    // manager on the revealer's own connection returns after that answer has been received, so
    // its callback is then waiting in this loop.
    if (manager && opened.empty()) {
      // GLib hands out the same shared connection the revealer used, which is what puts the Ping's
      // reply behind the ShowItems reply.
      GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
      // The call blocks this thread without running the main loop; GDBus answers Ping by itself on
      // its worker thread, so the fake need not be dispatched.
      GVariant* pong =
          session
              ? g_dbus_connection_call_sync(session, kName, "/org/freedesktop/FileManager1",
                                            "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr,
                                            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr)
              : nullptr;
      EXPECT_NE(pong, nullptr);
      if (pong)
        g_variant_unref(pong);
      if (session)
        g_object_unref(session);
    }
    // Runs the waiting callbacks without blocking, so a late fallback would still show up in
    // `opened`.
    while (g_main_context_pending(nullptr))
      g_main_context_iteration(nullptr, FALSE);
    return opened;
  }

  static inline PrivateSessionBus* bus_ = nullptr;
};

} // namespace

TEST_F(RevealOnBus, AFileManagerShowsTheFileSelectedAndNothingElseOpens) {
  FakeFileManager manager;
  ASSERT_TRUE(manager.Start(bus_->Address()));
  EXPECT_TRUE(Reveal("/var/log/Quorvane/run 1.log", &manager).empty());
  ASSERT_EQ(manager.shown.size(), 1u);
  // The space arrives as %20. The file need not exist, since this step sends just its URI.
  EXPECT_EQ(manager.shown[0], (std::vector<std::string>{"file:///var/log/Quorvane/run%201.log"}));

  // The same fake now answers with an error, and the reveal must end at the folder. The count
  // still goes from 1 to 2, because refused calls are recorded.
  manager.refuse = true;
  EXPECT_EQ(Reveal("/var/log/Quorvane/run 1.log", &manager),
            (std::vector<std::string>{"file:///var/log/Quorvane"}));
  EXPECT_EQ(manager.shown.size(), 2u);
}

TEST_F(RevealOnBus, WithoutAFileManagerOnTheBusOpensTheFolder) {
  EXPECT_EQ(Reveal("/var/log/Quorvane/run.log", nullptr),
            (std::vector<std::string>{"file:///var/log/Quorvane"}));
}

// An ordinary desktop without a file manager on the bus: the portal opens the folder, handed
// the log file as a descriptor, and no other way is tried.
TEST_F(RevealOnBus, WithoutAFileManagerThePortalOpensTheFolder) {
  FakePortal portal;
  ASSERT_TRUE(portal.Start(bus_->Address()));
  // Unlike the tests above, this one needs a real file: the revealer opens it to get a descriptor,
  // and a missing file would skip the portal.
  auto dir = std::filesystem::temp_directory_path() / ("qv-reveal-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto file = dir / "quorvane.log";
  FILE* out = fopen(file.c_str(), "w");
  ASSERT_NE(out, nullptr);
  fclose(out);
  std::vector<std::string> opened;
  // The outer optional tells whether `done` has run, the inner one holds its error. Assigning an
  // empty error still fills the outer one, so the loop below ends on success too.
  std::optional<std::optional<std::string>> answer;
  DesktopFileRevealer revealer([&](const std::string& uri, DesktopFileRevealer::Done done) {
    opened.push_back(uri);
    done(std::nullopt);
  });
  revealer.Reveal(file.string(), [&](std::optional<std::string> error) { answer = error; });
  gint64 deadline = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
  while (!answer && g_get_monotonic_time() < deadline)
    g_main_context_iteration(nullptr, TRUE);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, std::nullopt);
  // Equality proves the descriptor named the log file itself, not its folder, and that the portal
  // was asked once.
  EXPECT_EQ(portal.files, std::vector<std::string>{file.string()});
  EXPECT_TRUE(opened.empty());
  std::filesystem::remove_all(dir);
}
