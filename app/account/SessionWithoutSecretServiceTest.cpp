// Without a Secret Service the session is kept for this run only: the save's write fails with its
// log line, the session still reads back from the store's cache, and nothing lands in a file. A
// program of its own: GLib keeps the first session-bus connection of a process.
#include "app/account/Session.h"
#include "platform/credentials/SecretCredentialStore.h"

#include "platform/core/testing/FakeClock.h"
#include "platform/core/testing/ManualSerialQueue.h"
#include "platform/testing/PrivateSessionBus.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace Quorvane;
using namespace Quorvane::Account;

TEST(SessionStoreWithoutSecretService, TheSessionLivesInTheCacheForThisRun) {
  Platform::Testing::PrivateSessionBus bus;
  std::string error;
  ASSERT_TRUE(bus.Start({.keyring = false}, &error)) << error;
  std::vector<std::string> lines;
  auto sink = [&](std::string_view line) { lines.emplace_back(line); };
  Platform::SecretCredentialStore credentials(sink);
  Platform::FakeClock clock;
  Platform::ManualSerialQueue io;
  SessionStore store(credentials, clock, io, sink);

  QuorvaneSession session;
  session.accessToken = "opaque-token";
  session.user = {{"id", "u1"}};
  session.obtainedAt = clock.WallSeconds();
  store.Save(session);
  io.RunPending();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("[Keychain] store failed for com.quorvane.stream.session status=", 0),
            0u);
  EXPECT_EQ(lines[0].find("opaque-token"), std::string::npos);
  auto current = store.Current();
  ASSERT_TRUE(current);
  EXPECT_EQ(current->UserKey(), "u1");

  // The next launch finds nothing.
  SessionStore nextLaunch(credentials, clock, io, sink);
  EXPECT_EQ(nextLaunch.Current(), std::nullopt);
  size_t files = 0;
  for (auto& entry : std::filesystem::recursive_directory_iterator(bus.Home()))
    files += entry.is_regular_file();
  EXPECT_EQ(files, 0u);
}
