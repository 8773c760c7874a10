#include "platform/ipc/TrustedCode.h"

#include <gtest/gtest.h>

#include <csignal>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <grp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace Quorvane::Platform::Ipc;
namespace fs = std::filesystem;

namespace {

// A folder under /tmp (root's and sticky, so itself no refusal) with a/b/file in it, all this
// account's and writable by it alone.
class TrustedCodeTree : public ::testing::Test {
protected:
  void SetUp() override {
    std::string pattern = "/tmp/qv-trusted-code-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    base_ = pattern;
    Plant();
  }
  // The tree afresh in the same folder.
  void Plant() {
    std::error_code ec;
    fs::remove_all(base_ / "a", ec);
    fs::remove_all(base_ / "real", ec);
    fs::create_directories(base_ / "a" / "b");
    for (auto folder : {base_, base_ / "a", base_ / "a" / "b"})
      chmod(folder.c_str(), 0755);
    std::ofstream(File()) << "code";
    chmod(File().c_str(), 0644);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(base_, ec);
  }
  fs::path File() const { return base_ / "a" / "b" / "file"; }
  fs::path base_;
};

} // namespace

TEST_F(TrustedCodeTree, OnlyTheOwnerAndRootMayChangeTheFileAndTheFoldersToIt) {
  const uid_t me = geteuid();
  struct Case {
    const char* what;
    std::function<void()> change;
    std::string refusal; // a part of the reason; empty: no refusal
  };
  const std::string a = (base_ / "a").string(), b = (base_ / "a" / "b").string();
  const std::vector<Case> cases = {
      {"all the owner's", [] {}, ""},
      {"the file writable by its group", [&] { chmod(File().c_str(), 0664); },
       File().string() + " is writable by group or others"},
      {"the folder holding it open to all", [&] { chmod(b.c_str(), 0777); },
       "the folder " + b + " is writable by group or others"},
      {"the folder holding it sticky and open to all", [&] { chmod(b.c_str(), 01777); },
       "the folder " + b + " is writable by group or others"},
      {"a folder further up open to its group", [&] { chmod(a.c_str(), 0775); },
       "the folder " + a + " is writable by group or others"},
      // Others may add names there, but cannot move or remove a, which is ours.
      {"a folder further up sticky and open to all", [&] { chmod(a.c_str(), 01777); }, ""},
      {"a folder on the way a link",
       [&] {
         fs::rename(a, base_ / "real");
         fs::create_directory_symlink(base_ / "real", a);
       },
       "the folder " + a + " is a symbolic link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Plant();
    c.change();
    auto refusal = WhoElseCanChange(File().string(), me);
    if (c.refusal.empty()) {
      EXPECT_FALSE(refusal) << *refusal;
    } else {
      ASSERT_TRUE(refusal);
      EXPECT_NE(refusal->find(c.refusal), std::string::npos) << *refusal;
    }
  }
  EXPECT_TRUE(WhoElseCanChange((base_ / "missing").string(), me));
  EXPECT_TRUE(WhoElseCanChange("relative/file", me));
}

TEST_F(TrustedCodeTree, AnotherAccountOwningTheFileOrAFolderIsRefused) {
  if (geteuid() != 0)
    GTEST_SKIP() << "gives files to another account (run as root)";
  const uid_t other = 65534;
  ASSERT_EQ(chown(File().c_str(), other, other), 0);
  auto refusal = WhoElseCanChange(File().string(), 0);
  ASSERT_TRUE(refusal);
  EXPECT_NE(refusal->find("is owned by uid 65534"), std::string::npos) << *refusal;
  EXPECT_FALSE(WhoElseCanChange(File().string(), other)) << "the owner checked for may own it";
  ASSERT_EQ(chown(File().c_str(), 0, 0), 0);
  ASSERT_EQ(chown((base_ / "a").c_str(), other, other), 0);
  refusal = WhoElseCanChange(File().string(), 0);
  ASSERT_TRUE(refusal);
  EXPECT_NE(refusal->find("the folder " + (base_ / "a").string() + " is owned by uid 65534"),
            std::string::npos)
      << *refusal;
}

// This very process, with a library loaded from the tree: the library, its folders, and what
// became of it after the load are each judged.
TEST_F(TrustedCodeTree, ALoadedLibraryIsJudgedWithItsFolders) {
  const fs::path library = base_ / "a" / "b" / "libprobe.so";
  fs::copy_file(QV_LOADED_PROBE, library);
  chmod(library.c_str(), 0644);
  void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  const uid_t me = geteuid();
  const std::string b = (base_ / "a" / "b").string();
  auto mentions = [&](const std::string& text) {
    auto refusal = UntrustedCodeIn(getpid(), me);
    return refusal && refusal->find(text) != std::string::npos;
  };
  // Whatever else this test program runs from, the probe is no reason for a refusal.
  EXPECT_FALSE(mentions(base_.string()));

  chmod(b.c_str(), 0777);
  EXPECT_TRUE(mentions("the folder " + b + " is writable by group or others"));
  chmod(b.c_str(), 0755);
  chmod(library.c_str(), 0666);
  EXPECT_TRUE(mentions(library.string() + " is writable by group or others"));
  chmod(library.c_str(), 0644);

  // Replaced after the load by a file others may write: what a later load by that name would
  // find is refused, whatever was loaded.
  const fs::path planted = base_ / "a" / "b" / "planted";
  fs::copy_file(QV_LOADED_PROBE, planted);
  chmod(planted.c_str(), 0666);
  fs::rename(planted, library);
  EXPECT_TRUE(mentions(library.string()));

  // Gone since the load: only a reader that can see the mapped file itself (root, through
  // map_files) can tell what was loaded; anyone else refuses.
  fs::remove(library);
  bool seesMapped = false;
  for (const auto& area : fs::directory_iterator("/proc/self/map_files")) {
    struct stat st {};
    seesMapped = stat(area.path().c_str(), &st) == 0;
    break;
  }
  if (seesMapped)
    EXPECT_FALSE(mentions(base_.string())) << "the loaded file was the owner's alone";
  else
    EXPECT_TRUE(mentions(library.string() + " was replaced or removed since it was loaded"));
  dlclose(handle);
}

namespace {

// A child of this process that waits (until its pipe closes) after `prepare` ran in it; `prepare`
// says whether it managed.
class WaitingChild {
public:
  explicit WaitingChild(const std::function<bool()>& prepare) {
    int ready[2], hold[2];
    EXPECT_EQ(pipe(ready), 0);
    EXPECT_EQ(pipe(hold), 0);
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(hold[1]);
      char ok = prepare() ? 1 : 0;
      if (write(ready[1], &ok, 1) != 1)
        _exit(1);
      char byte;
      while (read(hold[0], &byte, 1) > 0) {
      }
      _exit(0);
    }
    close(ready[1]);
    close(hold[0]);
    hold_ = hold[1];
    char ok = 0;
    ready_ = read(ready[0], &ok, 1) == 1 && ok == 1;
    close(ready[0]);
  }
  ~WaitingChild() {
    close(hold_);
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  pid_t Pid() const { return pid_; }
  bool Ready() const { return ready_; }

private:
  pid_t pid_ = -1;
  int hold_ = -1;
  bool ready_ = false;
};

// Another account's process, which that account may trace (as after an exec: changing accounts
// alone leaves it closed to tracing).
bool BecomeNobody() {
  return setgroups(0, nullptr) == 0 && setresgid(65534, 65534, 65534) == 0 &&
         setresuid(65534, 65534, 65534) == 0 && prctl(PR_SET_DUMPABLE, 1) == 0;
}

} // namespace

// Whatever its files, a process is only as safe as who can reach into it: an account holding
// every capability over it in a user namespace of its own, or tracing it, writes what code it
// likes into it. Root's tracing, or the owner's, is no one else's.
TEST(TrustedCodeOfProcess, AProcessOthersCanReachIntoIsRefused) {
  if (geteuid() != 0)
    GTEST_SKIP() << "runs processes as another account";
  auto refusalOf = [](pid_t pid, uid_t owner) {
    auto refusal = UntrustedCodeIn(pid, owner);
    return refusal ? *refusal : std::string();
  };

  WaitingChild plain([] { return BecomeNobody(); });
  ASSERT_TRUE(plain.Ready());
  EXPECT_EQ(refusalOf(plain.Pid(), 0).find("traced"), std::string::npos);
  EXPECT_EQ(refusalOf(plain.Pid(), 0).find("namespace"), std::string::npos);

  WaitingChild ownNamespace([] { return BecomeNobody() && unshare(CLONE_NEWUSER) == 0; });
  if (!ownNamespace.Ready())
    GTEST_SKIP() << "this kernel lets no account make a user namespace";
  EXPECT_NE(refusalOf(ownNamespace.Pid(), 0).find("another user namespace"), std::string::npos)
      << refusalOf(ownNamespace.Pid(), 0);

  const pid_t target = plain.Pid();
  WaitingChild tracer(
      [target] { return BecomeNobody() && ptrace(PTRACE_SEIZE, target, nullptr, nullptr) == 0; });
  ASSERT_TRUE(tracer.Ready()) << "the other account could not trace its own process";
  const std::string traced =
      "it is traced by pid " + std::to_string(tracer.Pid()) + " of uid 65534";
  EXPECT_NE(refusalOf(target, 0).find(traced), std::string::npos) << refusalOf(target, 0);
  EXPECT_EQ(refusalOf(target, 65534).find("traced"), std::string::npos)
      << "the owner's own tracing was held against it";
}
