// The relaunch really replaces the process: a child execs a small script that records its
// arguments; failures come back to the caller with a reason instead of ending the process.
#include "app/support/Relaunch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace Quorvane::Support {
namespace RelaunchTestLocal {
namespace {
namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    std::string t = (fs::temp_directory_path() / "relaunch.XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

TEST(Relaunch, TheChildBecomesTheInstalledBuildWithItsArguments) {
  TempDir dir;
  fs::path script = dir.path / "current-bin-quorvane";
  fs::path out = dir.path / "ran";
  std::ofstream(script) << "#!/bin/sh\necho \"$0|$1|$2\" > '" << out.string() << "'\n";
  ::chmod(script.c_str(), 0755);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::string why;
    RelaunchInto(script, {"--after-update", "a b"}, &why);
    ::_exit(3); // only reached when exec failed
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::ifstream in(out);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), script.string() + "|--after-update|a b\n");
}

TEST(Relaunch, FailuresReturnWithAReason) {
  TempDir dir;
  struct Case {
    fs::path executable;
    const char* why;
  } cases[] = {
      {dir.path / "missing", "No such file or directory"},
      {"bin/quorvane", "not an absolute path"},
  };
  for (const Case& c : cases) {
    std::string why;
    EXPECT_FALSE(RelaunchInto(c.executable, {}, &why));
    EXPECT_EQ(why, c.why) << c.executable;
  }
}

} // namespace
} // namespace RelaunchTestLocal
} // namespace Quorvane::Support
