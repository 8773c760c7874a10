#pragma once
// Runs system tools for the daemon: by absolute path, without a shell, in a process group of its
// own, with only descriptors 0-2, LC_ALL=C, standard input from /dev/null or from given bytes
// (the only place a secret may go; never the argument list), standard output and error merged,
// and a time-out that kills the whole group.
//
// Threads: PosixCommandRunner is thread-safe.

#include "platform/core/Mutex.h"

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Quorvane::Kiosk {

struct Command {
  Command(std::string tool, std::vector<std::string> args = {},
          std::optional<std::string> input = std::nullopt,
          std::chrono::milliseconds timeout = std::chrono::seconds(60))
      : tool(std::move(tool)), args(std::move(args)), input(std::move(input)), timeout(timeout) {}

  std::string tool; // absolute path
  std::vector<std::string> args;
  std::optional<std::string> input; // standard input; /dev/null when absent
  std::chrono::milliseconds timeout{60000};
  // Extra "NAME=value" entries beside LC_ALL=C and PATH.
  std::vector<std::string> env;
  // Called with output as it arrives (on the calling thread), for live progress.
  std::function<void(std::string_view)> onOutput;
};

struct CommandResult {
  bool started = false;
  bool timedOut = false;
  int status = -1; // the exit status; -1 when not started, killed by a signal or timed out
  std::string output;

  // The output as UTF-8 text trimmed of white space at both ends; empty when it is not UTF-8.
  std::string Text() const;
};

class CommandRunner {
public:
  virtual ~CommandRunner() = default;
  virtual CommandResult Run(const Command& command) = 0;
};

class PosixCommandRunner final : public CommandRunner {
public:
  CommandResult Run(const Command& command) override;
};

// Runs a tool and logs a non-zero status as "<tool> <first arg> exited <n>: <output>".
bool RunChecked(CommandRunner& runner, const std::string& tool, std::vector<std::string> args,
                std::string* output = nullptr);
std::string Trim(std::string_view text);
bool IsUtf8(std::string_view text);

} // namespace Quorvane::Kiosk
