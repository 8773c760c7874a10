#pragma once
// Types text on the machine one character every 20 ms, through this computer's keys for the
// machine's layout, and tells how it went on the session's status line. One run at a time: a new
// one cancels the one before. A computer without keys to type with says typing is not available.
//
// Threads: main thread only. Lifetime: held by the session controller; its timers hold it weakly.

#include "platform/core/MainExecutor.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Quorvane::Stream {

// This computer's side of typing: a key for a character, Shift's state and the clipboard's text.
class TypingKeys {
public:
  virtual ~TypingKeys() = default;
  // Types one Unicode scalar on the machine's layout; false when it has no key for it.
  virtual bool TypeCharacter(char32_t scalar, bool shift) = 0;
  // Whether Shift is held on this computer now.
  virtual bool ShiftHeld() const = 0;
  // The plain text on the clipboard; none when it holds none (or no clipboard is reachable).
  virtual std::optional<std::string> ClipboardText() = 0;
};

// The session's side: whether it is up, and its status line.
class TypingSession {
public:
  virtual ~TypingSession() = default;
  virtual bool TypingConnected() const = 0;
  // Shown until it is replaced ("Typing…").
  virtual void TypingInProgress(const std::string& text) = 0;
  // Shown for a while, then cleared.
  virtual void TypingStatus(const std::string& text) = 0;
};

class TypingController : public std::enable_shared_from_this<TypingController> {
public:
  // keysIfEnabled: none when this computer has no keys to type with.
  static std::shared_ptr<TypingController>
  Create(Platform::MainExecutor& main, TypingKeys* keysIfEnabled, TypingSession& session);
  void TypeClipboard();
  void TypeText(const std::string& text);
  // Runs started so far (each new one cancels the one before).
  int Generation() const { return generation_; }

private:
  struct Task;
  TypingController(Platform::MainExecutor& main, TypingKeys* keysIfEnabled, TypingSession& session);
  void Step(const std::shared_ptr<Task>& task);
  void Finish(const Task& task);

  Platform::MainExecutor& main_;
  TypingKeys* keysIfEnabled_;
  TypingSession& session_;
  int generation_ = 0;
  std::shared_ptr<Task> task_;
};

} // namespace Quorvane::Stream
