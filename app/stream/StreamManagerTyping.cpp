// Typing the clipboard's text on the machine, one character every 20 ms, with its status line.
#include "app/stream/StreamManager.h"

#include "app/stream/TypingText.h"
#include "platform/clipboard/Pasteboard.h"

#include <chrono>

namespace Quorvane::Stream {

namespace {
constexpr auto kKeyPause = std::chrono::milliseconds(20);
} // namespace

// State of one typing run. typingTask_ owns it, while posted work and timers hold weak pointers,
// so a replaced run is not kept alive by its own callbacks.
struct StreamManager::TypingTask {
  int generation = 0;
  std::vector<std::u32string> characters;
  size_t next = 0;
  int typed = 0, skipped = 0;
  bool cancelled = false;
  Platform::TimerHandle pause;
};

void StreamManager::typeClipboard() {
  // The clipboardText hook takes precedence; the pasteboard is read only if no hook is set.
  auto text = env_.clipboardText ? env_.clipboardText()
              : env_.pasteboard  ? env_.pasteboard->ReadText()
                                 : std::nullopt;
  if (!text || text->empty())
    return showStatusText("Clipboard has no text");
  typeText(*text);
}

void StreamManager::typeText(const std::string& text) {
  if (connectionState().kind != ConnectionState::Kind::connected)
    return;
  auto characters = SplitTypingText(text);
  if (characters.empty())
    return showStatusText("Nothing to type");
  // A new text replaces the running one. The flag is needed besides cancelling the timer, because
  // the first step may still be waiting in post with no timer yet.
  if (typingTask_) {
    typingTask_->cancelled = true;
    typingTask_->pause.Cancel();
  }
  auto task = std::make_shared<TypingTask>();
  task->generation = ++typingGen;
  task->characters = std::move(characters);
  typingTask_ = task;
  std::weak_ptr<TypingTask> weakTask = task;
  post([weakTask](StreamManager& self) {
    auto task = weakTask.lock();
    if (!task || task->cancelled)
      return;
    self.clipboardStatus = "Typing\u2026";
    self.typingStep(task);
  });
}

// Handles one character and schedules itself again, so 100 characters take at least 2 seconds.
// Connection and cancellation are checked anew at each step.
void StreamManager::typingStep(const std::shared_ptr<TypingTask>& task) {
  const bool connected = connectionState().kind == ConnectionState::Kind::connected;
  if (!task->cancelled && connected && task->next < task->characters.size()) {
    const auto& character = task->characters[task->next++];
    const bool shift = env_.shiftHeld && env_.shiftHeld();
    // Only a character of one scalar has a key; a sequence of several has none to press.
    if (character.size() == 1 && env_.typeCharacter && env_.typeCharacter(character[0], shift))
      ++task->typed;
    else
      ++task->skipped;
    std::weak_ptr<StreamManager> weak = weak_from_this();
    std::weak_ptr<TypingTask> weakTask = task;
    task->pause = env_.main->PostAfter(kKeyPause, [weak, weakTask] {
      auto self = weak.lock();
      auto task = weakTask.lock();
      if (self && task)
        self->typingStep(task);
    });
    return;
  }
  // The slot may already belong to a newer run, which must not be cleared.
  if (typingTask_ == task)
    typingTask_.reset();
  // A replaced run ends silently, leaving the status line to its successor.
  if (task->cancelled || typingGen != task->generation)
    return;
  const int total = static_cast<int>(task->characters.size());
  // A complete run has typed plus skipped equal to the total. With 4 typed and 1 skipped of 10, 4
  // is below 9, so the connection was lost midway.
  if (task->typed < total - task->skipped)
    showStatusText("Typing stopped after " + std::to_string(task->typed) + " of " +
                   std::to_string(total) + " characters");
  else if (task->skipped == 0)
    showStatusText("Typed " + std::to_string(task->typed) + " characters");
  else
    showStatusText("Typed " + std::to_string(task->typed) + ", skipped " +
                   std::to_string(task->skipped) + " unsupported");
}

} // namespace Quorvane::Stream
