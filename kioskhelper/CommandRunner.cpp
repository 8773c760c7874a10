/*
 * Runs external tools by absolute path, with an optional input, a fixed base environment and a
 * time-out, and gathers their output. Run spawns the tool in a process group of its own, then
 * feeds its input and reads its output in one poll loop on the calling thread. The deadline set
 * after the spawn covers both that loop and the wait for exit that follows, and a tool that
 * overruns it is killed with its group. RunChecked reduces a run to success or a logged failure,
 * with the output passed through Text, which yields trimmed UTF-8 or nothing.
 */
#include "kioskhelper/CommandRunner.h"

#include "kioskhelper/KioskLog.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Quorvane::Kiosk {
namespace {

using SteadyClock = std::chrono::steady_clock;

std::string BaseName(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Owns both ends of a pipe, with -1 for an end not open. Closing resets the end to -1, so an early
// close and the destructor never close one descriptor twice.
struct Pipe {
  int read = -1, write = -1;
  bool Open() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
      return false;
    read = fds[0];
    write = fds[1];
    return true;
  }
  void CloseRead() {
    if (read >= 0)
      close(read);
    read = -1;
  }
  void CloseWrite() {
    if (write >= 0)
      close(write);
    write = -1;
  }
  ~Pipe() {
    CloseRead();
    CloseWrite();
  }
};

// Reaps the child, retrying when a signal interrupts the wait. A tool ended by a signal has no
// exit code and gives -1.
int WaitStatus(pid_t pid) {
  int raw = 0;
  while (waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

// Waits for the process to exit, without reaping it, until the deadline. True once it has
// exited (or cannot be watched, in which case the caller's wait is all that is left).
bool WaitUntil(pid_t pid, SteadyClock::time_point deadline) {
  // A pidfd polls readable once the process exits. As nothing is reaped here, the pid stays taken,
  // so the group kill in Run cannot reach an unrelated process that was given the same number.
  int watch = int(syscall(SYS_pidfd_open, pid, 0));
  if (watch < 0)
    return true;
  bool exited = false;
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (left.count() <= 0)
      break;
    pollfd p{watch, POLLIN, 0};
    // The cap keeps the 64-bit count within poll's int; a longer wait just goes round the loop
    // again.
    int n = poll(&p, 1, int(std::min<int64_t>(left.count(), 1 << 30)));
    if (n > 0) {
      exited = true;
      break;
    }
    if (n < 0 && errno != EINTR) {
      exited = true;
      break;
    }
  }
  close(watch);
  return exited;
}

} // namespace

// For "  ok\n", first is 2 and last is 3, so two characters are kept. Text that is all white space
// gives an empty string.
std::string Trim(std::string_view text) {
  const char* space = " \t\r\n\v\f";
  auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos)
    return {};
  auto last = text.find_last_not_of(space);
  return std::string(text.substr(first, last - first + 1));
}

bool IsUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t extra;
    uint32_t cp;
    if ((c & 0xe0) == 0xc0) {
      extra = 1;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      extra = 2;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // The last continuation byte is at i + extra, so a sequence cut off by the end of the text is
    // refused before it is read.
    if (i + extra >= text.size())
      return false;
    for (size_t k = 1; k <= extra; ++k) {
      unsigned char next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xc0) != 0x80)
        return false;
      cp = cp << 6 | (next & 0x3f);
    }
    // Refuses overlong forms, values above U+10FFFF and surrogates. The bytes C0 80, for example,
    // decode to 0, which is below 0x80 and so should have taken one byte.
    if ((extra == 1 && cp < 0x80) || (extra == 2 && cp < 0x800) ||
        (extra == 3 && (cp < 0x10000 || cp > 0x10ffff)) || (cp >= 0xd800 && cp <= 0xdfff))
      return false;
    i += extra + 1;
  }
  return true;
}

std::string CommandResult::Text() const {
  return IsUtf8(output) ? Trim(output) : std::string();
}

CommandResult PosixCommandRunner::Run(const Command& command) {
  CommandResult result;
  Pipe out, in;
  if (!out.Open() || (command.input && !in.Open())) {
    KioskLogError(
        Format("%s did not start: %s", BaseName(command.tool).c_str(), std::strerror(errno)));
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (command.input)
    posix_spawn_file_actions_adddup2(&actions, in.read, 0);
  else
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Output and errors share one pipe, so the result holds them in the order they were written.
  posix_spawn_file_actions_adddup2(&actions, out.write, 1);
  posix_spawn_file_actions_adddup2(&actions, out.write, 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // The blocked and ignored signals of this process would otherwise pass to the tool.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Group 0 makes the tool the leader of a new group whose id is its pid, which the kill(-pid)
  // below relies on.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(command.tool.c_str()));
  for (const auto& arg : command.args)
    argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  char lang[] = "LC_ALL=C";
  char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
  std::vector<char*> envp = {lang, path};
  for (const auto& entry : command.env)
    envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  pid_t pid = 0;
  // PATH is for the tool's own use: a relative name is refused here, not searched for. posix_spawn
  // returns its error instead of setting errno.
  int error =
      command.tool.empty() || command.tool[0] != '/'
          ? ENOENT
          : posix_spawn(&pid, command.tool.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // While this process held its own copy of the write end, reading would never come to an end of
  // file.
  out.CloseWrite();
  in.CloseRead();
  if (error != 0) {
    KioskLogError(
        Format("%s did not start: %s", BaseName(command.tool).c_str(), std::strerror(error)));
    return result;
  }
  result.started = true;
  std::string pending = command.input.value_or("");
  size_t inputSent = 0;
  // A blocking write of a large input could stall here while the tool itself stalls on a full
  // output pipe that nobody is reading.
  if (in.write >= 0)
    fcntl(in.write, F_SETFL, O_NONBLOCK);
  if (pending.empty())
    in.CloseWrite();
  auto deadline = SteadyClock::now() + command.timeout;
  while (out.read >= 0) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (left.count() <= 0) {
      result.timedOut = true;
      break;
    }
    pollfd fds[2] = {{out.read, POLLIN, 0}, {in.write, POLLOUT, 0}};
    int n = poll(fds, in.write >= 0 ? 2 : 1, int(std::min<int64_t>(left.count(), 1 << 30)));
    if (n < 0 && errno != EINTR)
      break;
    if (n <= 0)
      continue;
    if (in.write >= 0 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = write(in.write, pending.data() + inputSent, pending.size() - inputSent);
      if (w > 0)
        inputSent += size_t(w);
      // The tool takes no more input: the rest is dropped, but its output is still read.
      if (w < 0 && errno != EAGAIN && errno != EINTR)
        inputSent = pending.size();
      if (inputSent >= pending.size())
        in.CloseWrite();
    }
    // A closed pipe may report only POLLHUP; the read then returns 0, which ends the loop.
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      char chunk[8192];
      ssize_t r = read(out.read, chunk, sizeof chunk);
      if (r > 0) {
        // Chunks go to the callback as read, so one may end in the middle of a UTF-8 character.
        result.output.append(chunk, size_t(r));
        if (command.onOutput)
          command.onOutput(std::string_view(chunk, size_t(r)));
      } else if (r == 0 || errno != EINTR) {
        out.CloseRead();
      }
    }
  }
  // A tool that closed its output can still hang; its time-out holds until it has exited.
  if (!result.timedOut && !WaitUntil(pid, deadline))
    result.timedOut = true;
  if (result.timedOut) {
    kill(-pid, SIGKILL); // the whole group: a tool's children must not outlive its time-out
    KioskLogError(Format("%s timed out after %lld s; killed", BaseName(command.tool).c_str(),
                         static_cast<long long>(command.timeout.count() / 1000)));
    // The killed tool must still be reaped, or it would stay a zombie. The output read so far is
    // kept in the result.
    WaitStatus(pid);
    result.status = -1;
    return result;
  }
  result.status = WaitStatus(pid);
  return result;
}

bool RunChecked(CommandRunner& runner, const std::string& tool, std::vector<std::string> args,
                std::string* output) {
  Command command{tool, std::move(args)};
  auto result = runner.Run(command);
  std::string text = result.Text();
  if (output)
    *output = text;
  if (result.status == 0)
    return true;
  // Only the first argument is logged. It is read from the command because args has been moved
  // from.
  KioskLogError(Format("%s %s exited %d: %s", BaseName(tool).c_str(),
                       command.args.empty() ? "" : command.args[0].c_str(), result.status,
                       text.c_str()));
  return false;
}

} // namespace Quorvane::Kiosk
