// Starting playback or recording against a sound server that never answers gives up after the
// caller's time-out with a reason, rather than hanging the caller; against a server that answers,
// the same options start.
#include "platform/audio/PulseAudioInput.h"
#include "platform/audio/PulseAudioOutput.h"
#include "platform/testing/PulseAudioServer.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

namespace Quorvane::Platform {
namespace {

// A socket that accepts connections in the kernel's backlog and never says a word.
class SilentServer {
public:
  // Nothing ever calls accept: once listen succeeds, the kernel completes a client's connect by
  // itself, and the client then waits for a reply that does not come.
  SilentServer() {
    char pattern[] = "/tmp/qvsilentXXXXXX";
    dir_ = mkdtemp(pattern);
    path_ = dir_ + "/native";
    fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path is 26 characters long, well within sun_path.
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
             listen(fd_, 8) == 0;
  }
  ~SilentServer() {
    if (fd_ >= 0)
      close(fd_);
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(dir_, ec);
  }
  bool Bound() const { return bound_; }
  std::string Address() const { return "unix:" + path_; }

private:
  std::string dir_, path_;
  int fd_ = -1;
  bool bound_ = false;
};

// Gives playback and recording one signature, so each test runs the same checks on both.
struct Case {
  const char* name;
  std::function<bool(PulseOptions, std::string&)> start;
};

const Case kCases[] = {
    {"playback",
     [](PulseOptions options, std::string& error) {
       // Local to the lambda, so the output is torn down before the next case begins, after a
       // failed start too.
       PulseAudioOutput output(std::move(options));
       return output.Start(2, error);
     }},
    {"recording",
     [](PulseOptions options, std::string& error) {
       PulseAudioInput input(std::move(options));
       return input.Start([](std::vector<float>) {}, error);
     }},
};

TEST(PulseContext, AServerThatNeverAnswersFailsTheStartAfterTheTimeOut) {
  SilentServer server;
  ASSERT_TRUE(server.Bound());
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    PulseOptions options;
    options.server = server.Address();
    // The same number must turn up in the message below, which shows that the caller's time-out
    // was used and not the default of 5000 ms.
    options.startTimeout = std::chrono::milliseconds(200);
    std::string error;
    EXPECT_FALSE(c.start(options, error));
    EXPECT_NE(error.find("no answer within 200 ms"), std::string::npos) << error;
  }
}

TEST(PulseContext, NoServerAtTheAddressFailsAtOnceWithTheReason) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    PulseOptions options;
    // No socket exists at this path, so connecting fails without any server being involved.
    options.server = "unix:/nonexistent/qv/native";
    std::string error;
    EXPECT_FALSE(c.start(options, error));
    // Only the prefix is compared; the text after it comes from libpulse.
    EXPECT_NE(error.find("PulseAudio: cannot connect"), std::string::npos) << error;
  }
}

TEST(PulseContext, AnAnsweringServerStartsWithTheSameOptions) {
  std::string why;
  ASSERT_TRUE(Testing::PulseAudioServer::Ensure(&why)) << why;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    PulseOptions options;
    options.server = Testing::PulseAudioServer::Address();
    // An upper bound, not a delay: the start returns as soon as the server has answered.
    options.startTimeout = std::chrono::milliseconds(5000);
    std::string error;
    EXPECT_TRUE(c.start(options, error)) << error;
  }
}

} // namespace
} // namespace Quorvane::Platform
