/*
 * Runs ReadBoundedFile on real files, links, a FIFO and devices, and checks the fault, the text
 * and the exact error line. One test walks a table of paths, most of them made in the fixture's
 * temporary directory; the other reads a kernel file under /proc. The fixture makes a new
 * directory before each test and removes it afterwards.
 */
#include "platform/core/BoundedFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace Quorvane::Platform {
namespace {

class BoundedFileTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qv-bounded-XXXXXX").string();
    // mkdtemp writes the unique name over the XXXXXX in place, so dir can be set only after it.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::filesystem::path Write(const std::string& name, const std::string& text) {
    std::ofstream(dir / name, std::ios::binary) << text;
    return dir / name;
  }
  std::filesystem::path dir;
};

// Each kind of path a person or another account could hand over ends at once with its reason;
// none blocks (a FIFO without a writer) or reads without end (a device).
TEST_F(BoundedFileTest, RefusesWhatIsNotABoundedRegularFile) {
  using Fault = BoundedRead::Fault;
  const auto fifo = dir / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", dir / "zero-link");
  std::filesystem::create_symlink(Write("target", "{}"), dir / "good-link");
  // The bound is inclusive: 16 bytes pass a maxBytes of 16, 17 do not. The rows are built in
  // order, so small is already a file when the last row names a path below it, and that failed
  // lookup counts as missing.
  struct Case {
    std::filesystem::path path;
    BoundedReadOptions options;
    Fault fault;
    std::string reason;
  } cases[] = {
      {Write("small", "{\"a\":1}"), {16, true}, Fault::none, ""},
      {Write("exact", std::string(16, 'x')), {16, true}, Fault::none, ""},
      {Write("big", std::string(17, 'x')), {16, true}, Fault::tooLarge, "larger than 16 bytes"},
      {dir / "absent", {16, true}, Fault::missing, "no such file"},
      {"/dev/zero", {1 << 20, true}, Fault::notRegular, "not a regular file"},
      {dir / "zero-link", {1 << 20, true}, Fault::notRegular, "not a regular file"},
      {fifo, {16, true}, Fault::notRegular, "not a regular file"},
      {dir, {16, true}, Fault::notRegular, "not a regular file"},
      {dir / "good-link", {16, true}, Fault::none, ""},
      {dir / "good-link", {16, false}, Fault::notRegular, "is a symbolic link, not a regular file"},
      {dir / "small" / "below", {16, true}, Fault::missing, "no such file"},
  };
  for (const auto& c : cases) {
    const auto r = ReadBoundedFile(c.path, c.options);
    EXPECT_EQ(r.fault, c.fault) << c.path;
    if (c.fault == Fault::none) {
      EXPECT_EQ(r.error, "") << c.path;
      // file_size follows links, so good-link is measured by its target, the 2 bytes of {}.
      EXPECT_EQ(r.text.size(), std::filesystem::file_size(c.path)) << c.path;
    } else {
      EXPECT_EQ(r.error, c.path.string() + ": " + c.reason) << c.path;
      EXPECT_EQ(r.error.find('\n'), std::string::npos);
      EXPECT_EQ(r.text, "");
    }
  }
}

// A file that tells no size (the kernel's) is read to its end, and still only to the bound.
TEST_F(BoundedFileTest, FilesWithoutASizeAreReadToTheBound) {
  // stat reports 0 bytes for this file, so a read sized by that would return nothing.
  const auto whole = ReadBoundedFile("/proc/self/status", {kSystemFileBound, true});
  ASSERT_TRUE(whole.Ok()) << whole.error;
  EXPECT_NE(whole.text.find("Name:"), std::string::npos);
  const auto cut = ReadBoundedFile("/proc/self/status", {8, true});
  EXPECT_EQ(cut.fault, BoundedRead::Fault::tooLarge);
}

} // namespace
} // namespace Quorvane::Platform
