// On a session bus without a Secret Service, writes fail with their log line and reads find
// nothing, and nothing is written anywhere else. A program of its own: GLib keeps the first
// session-bus connection of a process.
#include "platform/credentials/SecretCredentialStore.h"

#include "platform/testing/PrivateSessionBus.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace Quorvane::Platform;

TEST(SecretCredentialStore, WithoutASecretServiceWritesFailAndAreLogged) {
  Testing::PrivateSessionBus bus;
  std::string error;
  ASSERT_TRUE(bus.Start({.keyring = false}, &error)) << error;
  std::vector<std::string> lines;
  SecretCredentialStore store([&](std::string_view line) { lines.emplace_back(line); });

  EXPECT_FALSE(store.Write("com.quorvane.stream.session", "authsystemv2", "blob"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("[Keychain] store failed for com.quorvane.stream.session status=", 0),
            0u)
      << lines[0];
  EXPECT_EQ(lines[0].find("authsystemv2"), std::string::npos); // the account stays out
  EXPECT_EQ(store.Lookup("com.quorvane.stream.session", "authsystemv2").status,
            CredentialLookup::Status::failed);
  EXPECT_EQ(store.Read("com.quorvane.stream.session", "authsystemv2"), std::nullopt);
  EXPECT_FALSE(store.Delete("com.quorvane.stream.session", "authsystemv2"));
  EXPECT_EQ(lines.size(), 1u);
  // No stand-in file appeared in the temporary home.
  size_t files = 0;
  for (auto& entry : std::filesystem::recursive_directory_iterator(bus.Home()))
    files += entry.is_regular_file();
  EXPECT_EQ(files, 0u);
}
