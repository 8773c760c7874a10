/*
 * Spawns the lab tool's relay command with its standard input and output on two pipes, then talks
 * to it one text line at a time. Start must succeed before a request gets anywhere: it stores the
 * process id and pipe ends and learns the port from the child's first line. AddSession and Stats
 * go through Ask, which writes a request and takes the next line from ReadLine as its answer. A
 * positive pid_ marks a child that Stop has still to reap.
 */
#include "lab/relay/RelayProcess.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "transport/base/Encoding.h"
#include "transport/crypto/Crypto.h"

extern char** environ;

namespace Quorvane::Lab {

using Transport::ErrorCode;
using Transport::Status;

Status RelayProcess::Start(const Options& options) {
  if (pid_ > 0)
    return Status(ErrorCode::invalid_arg, "relay process already running");
  // Both pipes are close-on-exec, so the child keeps just the two ends that dup2 puts on its
  // standard input and output. If it also held in[1], its input would not end when this side
  // closes it.
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0)
    return Status(ErrorCode::internal, "cannot make the relay's pipes");
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return Status(ErrorCode::internal, "cannot make the relay's pipes");
  }
  const std::string cpu = std::to_string(options.cpu);
  std::vector<const char*> argv = {options.labTool.c_str(), "relay", "--control", "--port", "0"};
  if (options.cpu >= 0) {
    argv.push_back("--cpu");
    argv.push_back(cpu.c_str());
  }
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, options.labTool.c_str(), &actions, nullptr,
                               const_cast<char* const*>(argv.data()), environ);
  // The parent drops the child's two ends as well. With out[1] still open here, a read would not
  // see end of file after the child died.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    return Status(ErrorCode::internal, "cannot start the relay: " + options.labTool);
  }
  // Set before the wait below, because ReadLine reads from fromChild_ and Stop does nothing while
  // pid_ is not positive.
  pid_ = pid;
  toChild_ = in[1];
  fromChild_ = out[0];
  // "relay listening on 127.0.0.1:PORT sessions=0"
  std::string line;
  unsigned port = 0;
  if (!ReadLine(line, kStartMs) ||
      std::sscanf(line.c_str(), "relay listening on 127.0.0.1:%u", &port) != 1 || port == 0 ||
      port > 65535 || !address_.Parse("127.0.0.1", static_cast<uint16_t>(port))) {
    Stop();
    return Status(ErrorCode::internal, "the relay process did not start listening");
  }
  return Status::Ok();
}

void RelayProcess::Stop() {
  if (pid_ <= 0)
    return;
  // Its input ending is the child's signal to stop; a child that hangs on is ended by force.
  ::close(toChild_);
  toChild_ = -1;
  int status = 0;
  // 200 tries 10 ms apart give the child about two seconds to exit by itself; waitpid returns 0
  // while it still runs.
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      break;
    }
    ::usleep(10000);
  }
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  ::close(fromChild_);
  fromChild_ = -1;
  // Leftover output must not be taken for the first line of a child started later.
  pending_.clear();
  address_.Clear();
}

Status RelayProcess::AddSession(const uint8_t sessionId[16], const uint8_t secret[32]) {
  const std::string id = Transport::Encoding::HexEncode(sessionId, 16);
  std::string request = "add " + id + " " + Transport::Encoding::HexEncode(secret, 32);
  std::string answer;
  const bool asked = Ask(request, answer);
  Transport::Crypto::SecureZero(request.data(), request.size());
  if (!asked || answer != "added " + id)
    return Status(ErrorCode::internal, "the relay process did not take the session");
  return Status::Ok();
}

// Parses into a second struct, so a short or malformed answer leaves c untouched instead of half
// filled. "stats 2 40 1 900" reads as 2 hellos, 40 forwarded, 1 dropped and 900 microseconds.
RelayServer::Counters RelayProcess::Stats() {
  RelayServer::Counters c;
  std::string answer;
  if (!Ask("stats", answer))
    return c;
  std::istringstream fields(answer);
  std::string verb;
  RelayServer::Counters read;
  if (fields >> verb >> read.hellos >> read.forwarded >> read.dropped >> read.serveCpuUs &&
      verb == "stats")
    c = read;
  return c;
}

bool RelayProcess::Ask(const std::string& request, std::string& answer) {
  std::lock_guard<std::mutex> lock(askMutex_);
  if (pid_ <= 0)
    return false;
  std::string line = request + "\n";
  // A child that died must not take this process with it by SIGPIPE: the signal is held for
  // this thread while it writes, and one it raised is taken back before it is let through.
  sigset_t pipeSignal, previous;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
  size_t written = 0;
  bool broken = false;
  while (written < line.size()) {
    const ssize_t n = ::write(toChild_, line.data() + written, line.size() - written);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      broken = true;
      break;
    }
    written += static_cast<size_t>(n);
  }
  if (broken && errno == EPIPE) {
    const timespec none{0, 0};
    sigtimedwait(&pipeSignal, nullptr, &none);
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  Transport::Crypto::SecureZero(line.data(), line.size());
  return !broken && ReadLine(answer);
}

// If a read brings one whole line and the start of another, the first is returned and the rest
// waits in pending_ for the next call. The timeout starts anew at each poll, so it limits the
// child's silence, not the whole wait. End of file also gives false.
bool RelayProcess::ReadLine(std::string& line, int timeoutMs) {
  for (;;) {
    if (const size_t end = pending_.find('\n'); end != std::string::npos) {
      line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return true;
    }
    pollfd p{fromChild_, POLLIN, 0};
    const int ready = ::poll(&p, 1, timeoutMs);
    if (ready < 0 && errno == EINTR)
      continue;
    if (ready <= 0)
      return false;
    char buffer[256];
    const ssize_t n = ::read(fromChild_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    pending_.append(buffer, static_cast<size_t>(n));
  }
}

} // namespace Quorvane::Lab
