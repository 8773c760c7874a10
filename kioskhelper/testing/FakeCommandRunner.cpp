/*
 * Stands in for real commands in tests: Run logs the command, looks up the script for its tool
 * path and returns that script's result, with the log and the scripts shared under one mutex.
 */
#include "kioskhelper/testing/FakeCommandRunner.h"

#include <string>
#include <utility>
#include <vector>

namespace Quorvane::Kiosk {

void FakeCommandRunner::On(const std::string& tool, Script script) {
  Platform::MutexLock lock(mutex_);
  scripts_[tool] = std::move(script);
}

CommandResult FakeCommandRunner::Exit(int status, std::string output) {
  CommandResult result;
  result.started = true;
  result.status = status;
  result.output = std::move(output);
  return result;
}

CommandResult FakeCommandRunner::Run(const Command& command) {
  // The script is copied out under the lock and called after it is released, so a script may
  // itself use this runner.
  Script script;
  {
    Platform::MutexLock lock(mutex_);
    calls_.push_back(command);
    if (auto it = scripts_.find(command.tool); it != scripts_.end())
      script = it->second;
  }
  auto result = script ? script(command) : Exit(0);
  // The output arrives as one piece, before Run returns.
  if (command.onOutput && !result.output.empty())
    command.onOutput(result.output);
  return result;
}

std::vector<Command> FakeCommandRunner::Calls() const {
  Platform::MutexLock lock(mutex_);
  return calls_;
}

std::vector<std::string> FakeCommandRunner::CallLines() const {
  std::vector<std::string> lines;
  // Calls takes the lock and returns a copy, so this method must not lock as well.
  for (const auto& call : Calls()) {
    std::string line = call.tool;
    for (const auto& arg : call.args)
      line += " " + arg;
    lines.push_back(line);
  }
  return lines;
}

void FakeCommandRunner::ClearCalls() {
  Platform::MutexLock lock(mutex_);
  calls_.clear();
}

} // namespace Quorvane::Kiosk
