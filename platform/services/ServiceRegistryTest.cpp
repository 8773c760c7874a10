/*
 * Grows one temporary unit tree step by step and asks the same registry after each step, so the
 * expectations depend on the order of the files and links made before them.
 */
#include "platform/services/ServiceRegistry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace Quorvane::Platform {
namespace {
namespace fs = std::filesystem;

struct TempRoot {
  TempRoot() {
    char t[] = "/tmp/qv-units.XXXXXX";
    // mkdtemp fills in the X's in place, hence the writable array.
    path = mkdtemp(t);
  }
  ~TempRoot() { fs::remove_all(path); }
  void File(const std::string& rel) {
    fs::create_directories(fs::path(path / rel).parent_path());
    std::ofstream(path / rel) << "[Unit]\n";
  }
  void Link(const std::string& rel, const std::string& target) {
    fs::create_directories(fs::path(path / rel).parent_path());
    fs::create_symlink(target, path / rel);
  }
  fs::path path;
};

TEST(UnitFileRegistry, StatesFromUnitFiles) {
  TempRoot root;
  UnitFileRegistry registry(root.path.string());
  EXPECT_EQ(registry.State("a.socket"), UnitFileState::notFound);
  root.File("usr/lib/systemd/system/a.socket");
  EXPECT_EQ(registry.State("a.socket"), UnitFileState::disabled);
  // The target is absolute and so points outside the temporary root; the state rests on the link
  // being there, not on where it leads.
  root.Link("etc/systemd/system/sockets.target.wants/a.socket", "/usr/lib/systemd/system/a.socket");
  EXPECT_EQ(registry.State("a.socket"), UnitFileState::enabled);
  root.File("lib/systemd/system/b.socket");
  // Installed under lib and masked under etc: the mask has to win.
  root.Link("etc/systemd/system/b.socket", "/dev/null");
  EXPECT_EQ(registry.State("b.socket"), UnitFileState::masked);
  // A name is one path component: nothing outside the unit directories is looked at.
  root.File("etc/systemd/x.socket");
  // Joined to etc/systemd/system this path does reach the file just made, so the name check alone
  // yields notFound.
  EXPECT_EQ(registry.State("../x.socket"), UnitFileState::notFound);
  EXPECT_EQ(registry.State(""), UnitFileState::notFound);
}

} // namespace
} // namespace Quorvane::Platform
