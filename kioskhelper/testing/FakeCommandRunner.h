#pragma once

#include "kioskhelper/CommandRunner.h"
#include "platform/core/Mutex.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace Quorvane::Kiosk {

// Records every command and answers from scripts, keyed by the tool path. A script may also act
// on a temporary root (for example write the passwd file as useradd would).
class FakeCommandRunner final : public CommandRunner {
public:
  using Script = std::function<CommandResult(const Command&)>;
  void On(const std::string& tool, Script script);
  static CommandResult Exit(int status, std::string output = {});
  CommandResult Run(const Command& command) override; // unscripted tools exit 0 silently

  std::vector<Command> Calls() const;
  // "tool arg1 arg2 ..." of each call, in order; for readable expectations.
  std::vector<std::string> CallLines() const;
  void ClearCalls();

private:
  mutable Platform::Mutex mutex_; // not held while a script runs
  std::map<std::string, Script> scripts_ QV_GUARDED_BY(mutex_);
  std::vector<Command> calls_ QV_GUARDED_BY(mutex_);
};

} // namespace Quorvane::Kiosk
