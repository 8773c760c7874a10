// The link gate, the application-specific computer id, the text clipboard and the shutdown watch.

#include "app/support/DesktopAdapter.h"
#include "platform/clipboard/testing/FakePasteboard.h"
#include "platform/testing/GivenBus.h"
#include "platform/testing/PrivateSessionBus.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <regex>

namespace Quorvane::Entry {
namespace {

// Checks the action text on its own first, then the opener with a lockdown that is switched off
// halfway.
TEST(DesktopLinks, ActionNamesTheSchemeAndTheLockdownRefuses) {
  // The last four rows have no scheme for different reasons: no colon at all, a first character
  // "/" or "1" that is not a letter, and an empty text. Each gives two spaces, because the empty
  // scheme stands between the fixed words.
  const std::pair<const char*, const char*> cases[] = {
      {"https://example.test/a", "open https link"},
      {"mailto:a@b.test", "open mailto link"},
      {"no scheme here", "open  link"},
      {"/path:with/colon", "open  link"},
      {"1http://x", "open  link"},
      {"", "open  link"},
  };
  for (const auto& [link, action] : cases)
    EXPECT_EQ(OpenLinkAction(link), action) << link;

  // The callbacks record what they receive, which shows that the lockdown is asked with the action
  // while the opener gets the full link. `asked` ends with two entries and `opened` with one,
  // since a refused link never reaches the opener.
  std::vector<std::string> asked, opened;
  bool locked = true;
  DesktopLinkOpener opener(
      [&](const std::string& action) {
        asked.push_back(action);
        return locked;
      },
      [&](const std::string& uri) { opened.push_back(uri); });
  EXPECT_FALSE(opener.Open("https://example.test/"));
  EXPECT_TRUE(opened.empty());
  locked = false;
  EXPECT_TRUE(opener.Open("https://example.test/"));
  EXPECT_EQ(opened, std::vector<std::string>{"https://example.test/"});
  EXPECT_EQ(asked, (std::vector<std::string>{"open https link", "open https link"}));
}

// Gives each test a directory that stands in for the file system root, so the computer's real
// machine id is not read. The process id in its name keeps test processes running side by side
// apart.
class PlatformUuidTest : public ::testing::Test {
protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() / ("quorvane-uuid-" + std::to_string(getpid()));
    std::filesystem::create_directories(root_ / "etc");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  // The stream is a temporary, destroyed at the end of its statement, so the content is flushed
  // and closed before PlatformUuid reads it. Truncating lets one test call this repeatedly with
  // shorter texts.
  std::optional<std::string> With(const std::string& content) {
    std::ofstream(root_ / "etc/machine-id", std::ios::trunc) << content;
    return PlatformUuid(root_);
  }
  std::filesystem::path root_;
};

TEST_F(PlatformUuidTest, DerivedStableAndNeverTheRawId) {
  const std::string raw = "0123456789abcdef0123456789abcdef";
  auto uuid = With(raw + "\n");
  ASSERT_TRUE(uuid);
  // The fixed 4 and the [89AB] are the version and variant digits set from bytes 6 and 8; the
  // other digits depend on the HMAC.
  EXPECT_TRUE(std::regex_match(
      *uuid, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")))
      << *uuid;
  // The dashes have to go before the comparison, or the id would differ from the raw one by its
  // shape alone.
  std::string bare = *uuid;
  std::erase(bare, '-');
  EXPECT_NE(bare, "0123456789ABCDEF0123456789ABCDEF");
  EXPECT_EQ(With(raw), uuid);                                // stable, newline or not
  EXPECT_EQ(With("0123456789ABCDEF0123456789ABCDEF"), uuid); // the same id in upper case
  // One changed digit, the leading 0 turned into f, has to give another id.
  EXPECT_NE(With("f123456789abcdef0123456789abcdef"), uuid);
}

// Without a usable machine id the source is the user and the host, so computers differ.
TEST_F(PlatformUuidTest, SupportCodeSourceFallsBackToUserAndHost) {
  const std::string raw = "0123456789abcdef0123456789abcdef";
  auto uuid = With(raw);
  ASSERT_TRUE(uuid);
  EXPECT_EQ(SupportCodeSource(root_, "ada", "lab-1"), *uuid);
  std::filesystem::remove(root_ / "etc/machine-id");
  EXPECT_EQ(SupportCodeSource(root_, "ada", "lab-1"), "adalab-1");
  EXPECT_NE(SupportCodeSource(root_, "ada", "lab-1"), SupportCodeSource(root_, "ada", "lab-2"));
  // Called only to write the file. Its nine characters fail the length check, so an unusable file
  // leads to the same fallback as a missing one.
  With("not an id");
  EXPECT_EQ(SupportCodeSource(root_, "bob", "desk"), "bobdesk");
}

TEST_F(PlatformUuidTest, MissingOrMalformedIdGivesNone) {
  EXPECT_FALSE(PlatformUuid(root_ / "nowhere"));
  // In order: an empty file, too few digits, 32 characters ending in a "g", 33 digits, and 32
  // characters starting with a space. The third and the last have the right length, so they get
  // past the size check and fail at the digits.
  for (const char* bad : {"", "0123", "0123456789abcdef0123456789abcdeg",
                          "0123456789abcdef0123456789abcdef0", " 123456789abcdef0123456789abcdef"})
    EXPECT_FALSE(With(bad)) << bad;
}

} // namespace
} // namespace Quorvane::Entry

namespace Quorvane::Entry {
namespace {

TEST(DesktopPasteboard, TheShellsTextReplacesOurFileOffer) {
  Platform::FakePasteboard board;
  // The offer has to be the board's own before the text is set, otherwise the later checks that it
  // is gone would prove nothing.
  board.OfferFiles(2, [](size_t) { return std::optional<std::string>("/tmp/a"); });
  ASSERT_TRUE(board.OwnOffer());
  const auto before = board.ChangeCount();
  PasteboardText text(board);
  text.SetText("copied from the page");
  EXPECT_EQ(board.Text(), "copied from the page");
  EXPECT_FALSE(board.OwnOffer());
  EXPECT_EQ(board.OfferedCount(), 0u);
  EXPECT_GT(board.ChangeCount(), before);
}

// The watch hears logind's PrepareForShutdown on the bus it is handed (here a private bus, with
// this test as logind).
TEST(DesktopShutdownWatch, HearsTheShutdownOnTheBusItIsHanded) {
  Platform::Testing::PrivateSessionBus bus;
  std::string error;
  ASSERT_TRUE(bus.Start({.exportAddress = false}, &error)) << error;
  // Opens a separate connection on each call, so sender and listener are two peers on the bus. The
  // message bus flag makes the connection register with the bus, which owning a name and receiving
  // routed signals need.
  auto connect = [&] {
    return g_dbus_connection_new_for_address_sync(
        bus.Address().c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
  };
  GDBusConnection* logind = connect();
  GDBusConnection* ours = connect();
  ASSERT_TRUE(logind && ours);
  // The watch subscribes to signals sent by this name, so the sending connection must own it
  // before it announces anything; the wait below makes sure of that.
  const guint owner =
      g_bus_own_name_on_connection(logind, "org.freedesktop.login1", G_BUS_NAME_OWNER_FLAGS_NONE,
                                   nullptr, nullptr, nullptr, nullptr);
  ASSERT_TRUE(bus.WaitForName("org.freedesktop.login1", std::chrono::seconds(10)));
  int endings = 0;
  {
    // The inner scope destroys the watch while `ours` and `endings` are still alive, since its
    // handler uses both.
    ShutdownWatch watch(Platform::Testing::GivenBus(ours), [&] { ++endings; });
    auto announce = [&](bool starting) {
      g_dbus_connection_emit_signal(logind, nullptr, "/org/freedesktop/login1",
                                    "org.freedesktop.login1.Manager", "PrepareForShutdown",
                                    g_variant_new("(b)", starting ? TRUE : FALSE), nullptr);
      g_dbus_connection_flush_sync(logind, nullptr, nullptr);
    };
    // The watch subscribes once its bus is reached: announced until it is heard (each turn runs
    // the answers that arrived), at most a bounded number of times.
    for (int turn = 0; turn < 2000 && endings == 0; ++turn) {
      // "false" goes first and must not run the callback; "true" is what can raise `endings` and
      // end the loop.
      announce(false);
      announce(true);
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      // Pushes out what the watch's connection has queued, such as its subscription, so that the
      // bus knows of it by a later turn.
      g_dbus_connection_flush_sync(ours, nullptr, nullptr);
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
    }
    // Several announcements may be delivered within one turn before the loop looks at the count,
    // so an exact 1 would be too strict.
    EXPECT_GE(endings, 1);
  }
  g_bus_unown_name(owner);
  g_object_unref(ours);
  g_object_unref(logind);
  bus.Stop();
}

} // namespace
} // namespace Quorvane::Entry
