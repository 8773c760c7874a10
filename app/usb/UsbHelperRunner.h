#pragma once
// Runs the user-level USB helper (QuorvaneUSBServer beside the app): a long-running --serve
// process whose standard error is copied into the app log, and one-shot --enumerate --json
// listings. UsbProcessRunner is the real one (posix_spawn, a pipe, waitpid); tests use fakes.
//
// Threads: launch, terminate and enumerate from any thread (enumerate blocks up to its limit).
// Each launched process has one thread ("qv-usb-helper") that reads its standard error to the
// end and then reaps it; onLine and onExit run there. The destructor terminates what still runs
// and joins those threads.

#include "app/usb/UsbLog.h"
#include "platform/core/Mutex.h"
#include "platform/core/Required.h"

#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace Quorvane::Usb {

struct HelperExit {
  int status = 0; // the exit status, or the signal number
  bool bySignal = false;
};

class UsbHelperRunner {
public:
  virtual ~UsbHelperRunner() = default;
  // Starts the executable with args; standard output to /dev/null. Gives the pid, or nothing
  // with `error` set.
  virtual std::optional<pid_t> SpawnHelper(const std::string& executable,
                                           const std::vector<std::string>& args,
                                           std::function<void(std::string)> onLine,
                                           std::function<void(HelperExit)> onExit,
                                           std::string* error) = 0;
  // SIGTERM, only while that process has not been reaped (its pid cannot have been reused).
  virtual void Terminate(pid_t pid) = 0;
  // Runs the executable with args and gives its standard output; nothing (logged) when it cannot
  // start, runs past the limit (then it is terminated) or exits non-zero.
  virtual std::optional<std::string> Enumerate(const std::string& executable,
                                               const std::vector<std::string>& args,
                                               std::chrono::milliseconds limit) = 0;
};

class UsbProcessRunner final : public UsbHelperRunner {
public:
  // `log` is required.
  explicit UsbProcessRunner(Platform::Required<UsbLogFn> log);
  ~UsbProcessRunner() override;

  std::optional<pid_t> SpawnHelper(const std::string& executable,
                                   const std::vector<std::string>& args,
                                   std::function<void(std::string)> onLine,
                                   std::function<void(HelperExit)> onExit,
                                   std::string* error) override;
  void Terminate(pid_t pid) override;
  std::optional<std::string> Enumerate(const std::string& executable,
                                       const std::vector<std::string>& args,
                                       std::chrono::milliseconds limit) override;

private:
  struct Child {
    std::thread thread;
    std::shared_ptr<bool> done; // under mutex_
  };
  Platform::Required<UsbLogFn> log_;
  Platform::Mutex mutex_; // guards live_ and children_ (leaf; never held while waiting on a child)
  std::set<pid_t> live_ QV_GUARDED_BY(mutex_);
  std::list<Child> children_ QV_GUARDED_BY(mutex_);
};

// Splits a helper's standard error into lines: complete lines are handed on, a partial one is
// kept for the next read (at most 4 KiB of it), empty lines are dropped and invalid UTF-8 is
// repaired.
class HelperLineSplitter {
public:
  void Feed(std::string_view bytes, const std::function<void(std::string)>& onLine);
  void Finish(const std::function<void(std::string)>& onLine);

private:
  std::string partial_;
};

} // namespace Quorvane::Usb
