#pragma once
// Lab builds: drives the in-stream settings panel from a file of bridge calls, made by the
// panel's own page through its bridge exactly as its controls make them. Once the stream shows,
// the panel opens; when its page has loaded, the calls run one after another, each answer logged
// as "[PanelCalls] <method> <args> -> <answer>", then "[PanelCalls] done" and `finished`.
// ["wait", ms] pauses between calls; ["click", selector] and ["value", selector] click or read a
// control of the page, ["choose", selector, value] picks in a list; ["stay"] ends the calls
// without the finish (the program runs on).
//
// Threads: main thread only; the waits are executor timers.

#include "app/shell/StreamSettingsPanel.h"
#include "platform/core/MainExecutor.h"
#include "platform/core/Observable.h"
#include "platform/core/Required.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace Quorvane::Shell {

class PanelCalls {
public:
  struct Environment {
    Platform::MainExecutor& main;
    Platform::RequiredFn<StreamSettingsPanel*()> panel; // answers none until the shell exists
    Platform::RequiredFn<bool()> streaming;             // the first picture is up
    Platform::RequiredFn<void(std::string_view)> log;
    std::function<void()> optionalFinished; // none: the program runs on after the calls
  };
  static constexpr std::chrono::milliseconds kPoll{250};
  // Gives up waiting for the stream or the page after this long.
  static constexpr std::chrono::seconds kGiveUp{90};

  explicit PanelCalls(Environment env);
  // Reads the calls (a JSON array of [method, args...]); false, logged, when it cannot.
  bool Start(const std::string& file);

private:
  void Poll();
  void Next();
  void Finish(const std::string& why);
  // Whether the answer holds every key of `wanted` with its value (objects compared in part).
  static bool Holds(const std::string& answer, const Json& wanted);

  Environment env_;
  Json calls_ = Json::array();
  size_t next_ = 0;
  std::optional<Json> until_; // what the next call's answer is waited for to hold
  int triesLeft_ = 0;
  std::chrono::milliseconds waited_{0};
  Platform::TimerHandle poll_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

} // namespace Quorvane::Shell
