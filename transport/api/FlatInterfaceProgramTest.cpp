// The C program built against the flat interface as published runs against a lab machine in a
// process of its own, as a program built apart from the library would: every check it makes must
// hold, and nothing it hands the library may be written past (the sanitizers abort it if so).

#include "lab/up/LabWorld.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include <sys/wait.h>

namespace Quorvane::Lab {
namespace {

struct ProgramRun {
  int status = -1;
  std::string output;
};

// The program's standard output and error together, and how it ended.
ProgramRun RunProgram(const std::string& program) {
  ProgramRun run;
  std::FILE* out = ::popen(("'" + program + "' 2>&1").c_str(), "r");
  if (out == nullptr)
    return run;
  char chunk[4096];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, out)) > 0)
    run.output.append(chunk, n);
  run.status = ::pclose(out);
  return run;
}

TEST(FlatInterfaceProgramTest, EveryCallHoldsToThePublishedRecordsAgainstALabMachine) {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "quorvane-flat-c-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::filesystem::path dataHome = pattern;
  {
    LabWorld world;
    ASSERT_TRUE(world.Start().IsOk());
    // What the program reads (its trust cache goes under the temporary data folder).
    ::setenv("XDG_DATA_HOME", dataHome.c_str(), 1);
    ::setenv("SSL_CERT_FILE", world.CaFile().c_str(), 1);
    ::setenv("QV_LAB_RENDEZVOUS_URL", world.RendezvousUrl().c_str(), 1);
    ::setenv("QV_LAB_STUN_ENDPOINT", world.StunEndpoint().c_str(), 1);
    ::setenv("QV_LAB_MACHINE_ID", world.MachineId().c_str(), 1);
    ::setenv("QV_LAB_SESSION_TOKEN", world.SessionToken().c_str(), 1);
    const ProgramRun run = RunProgram(QV_FLAT_INTERFACE_PROGRAM);
    ::unsetenv("QV_LAB_SESSION_TOKEN");
    ASSERT_TRUE(WIFEXITED(run.status)) << run.output;
    EXPECT_EQ(WEXITSTATUS(run.status), 0) << run.output;
    EXPECT_NE(run.output.find(" checks, 0 failed"), std::string::npos) << run.output;
    // The head the program attached is a host side of its own on the same machine.
    EXPECT_EQ(world.HostsStarted(), 2u);
    std::printf("%s", run.output.c_str());
  }
  std::error_code ec;
  std::filesystem::remove_all(dataHome, ec);
}

} // namespace
} // namespace Quorvane::Lab
