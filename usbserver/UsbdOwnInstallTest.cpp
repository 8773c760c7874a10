#include "usbserver/UsbdOwnInstall.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace Quorvane::Usb {
namespace {

namespace fs = std::filesystem;

// The install is known by its shape wherever its data folder is; anything else is not it.
TEST(UsbdOwnInstall, KnowsTheInstallByTheShapeOfItsPath) {
  struct Row {
    const char* exe;
    const char* version; // nullptr: not the install
  };
  const Row rows[] = {
      {"/home/u/.local/share/quorvane-stream/versions/2026-10-15-0001/bin/quorvane",
       "2026-10-15-0001"},
      {"/srv/data/u/quorvane-stream/versions/9/bin/quorvane", "9"},
      {"/tmp/x/quorvane-stream/versions/9/bin/quorvane", "9"},
      {"/quorvane-stream/versions/9/bin/quorvane", "9"},
      {"/home/u/quorvane-stream/versions/9/bin/QuorvaneUSBServer", nullptr},
      {"/home/u/quorvane-stream/versions/9/quorvane", nullptr},
      {"/home/u/quorvane-stream/versions/bin/quorvane", nullptr},
      {"/home/u/quorvane-stream/current/bin/quorvane", nullptr},
      {"/home/u/other/versions/9/bin/quorvane", nullptr},
      {"/home/u/quorvane-stream/versions/../bin/quorvane", nullptr},
      {"/home/u/quorvane-stream/versions/./bin/quorvane", nullptr},
      {"/home/u/quorvane-stream/versions/9/bin/quorvane (deleted)", nullptr},
      {"quorvane-stream/versions/9/bin/quorvane", nullptr},
      {"/home/u/build/bin/quorvane", nullptr},
  };
  for (const Row& row : rows) {
    auto version = UsbdInstallVersionOf(row.exe);
    EXPECT_EQ(version, row.version ? std::optional<std::string>(row.version) : std::nullopt)
        << row.exe;
  }
}

// A folder of the caller's below a folder like /tmp (root's, sticky, writable by all) cannot be
// swapped by another account, so it may hold the install; a folder on the way that others may
// write in can.
TEST(UsbdOwnInstall, NoOneElseMayChangeAFolderOnTheWay) {
  char made[] = "/tmp/qv-own-install-XXXXXX";
  ASSERT_TRUE(mkdtemp(made));
  const fs::path folder = fs::canonical(made);
  const fs::path inner = folder / "data" / "bin";
  fs::create_directories(inner);
  for (const fs::path& f : {folder, folder / "data", inner})
    ASSERT_EQ(chmod(f.c_str(), 0755), 0);
  struct stat tmp {};
  ASSERT_EQ(stat(folder.parent_path().c_str(), &tmp), 0);
  const bool stickyRootParent =
      tmp.st_uid == 0 && (tmp.st_mode & S_ISVTX) && (tmp.st_mode & S_IWOTH);
  if (stickyRootParent) {
    EXPECT_TRUE(UsbdNoOneElseCanChange(inner, geteuid()));
  }
  if (geteuid() != 0) { // root's folders may hold anyone's install
    EXPECT_FALSE(UsbdNoOneElseCanChange(inner, geteuid() + 1)) << "another account's folders";
  }
  ASSERT_EQ(chmod((folder / "data").c_str(), 0775), 0);
  EXPECT_FALSE(UsbdNoOneElseCanChange(inner, geteuid())) << "a group-writable folder on the way";
  ASSERT_EQ(chmod((folder / "data").c_str(), 01777), 0);
  EXPECT_EQ(UsbdNoOneElseCanChange(inner, geteuid()), geteuid() == 0)
      << "a sticky folder open to all counts only when root owns it";
  fs::remove_all(folder);
  if (!stickyRootParent)
    GTEST_SKIP() << folder.parent_path() << " is not root's sticky folder";
}

} // namespace
} // namespace Quorvane::Usb
