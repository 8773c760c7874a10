/*
 * Runs a text as a chain of short main-thread steps. TypeClipboard hands its text to TypeText,
 * which splits it, cancels the run under way and posts the first Step; Step handles one character
 * and schedules itself again until the text or the connection ends, then Finish words the result.
 * task_ owns the current run, while the queued callbacks hold run and controller weakly.
 */
#include "app/stream/session/TypingController.h"

#include "app/stream/session/TypingText.h"

#include <chrono>

namespace Quorvane::Stream {

namespace {
constexpr auto kKeyPause = std::chrono::milliseconds(20);
constexpr const char* kNotAvailable = "Typing is not available";
} // namespace

// One run's state. After a step has handled its character, typed + skipped equals next, which lets
// Finish tell a run that stopped early from a complete one.
struct TypingController::Task {
  int generation = 0;
  std::vector<std::u32string> characters;
  size_t next = 0;
  int typed = 0, skipped = 0;
  bool cancelled = false;
  Platform::TimerHandle pause;
};

std::shared_ptr<TypingController> TypingController::Create(Platform::MainExecutor& main,
                                                           TypingKeys* keysIfEnabled,
                                                           TypingSession& session) {
  return std::shared_ptr<TypingController>(new TypingController(main, keysIfEnabled, session));
}

TypingController::TypingController(Platform::MainExecutor& main, TypingKeys* keysIfEnabled,
                                   TypingSession& session)
    : main_(main), keysIfEnabled_(keysIfEnabled), session_(session) {}

void TypingController::TypeClipboard() {
  Platform::CheckMainThread(main_);
  if (!keysIfEnabled_)
    return session_.TypingStatus(kNotAvailable);
  auto text = keysIfEnabled_->ClipboardText();
  if (!text || text->empty())
    return session_.TypingStatus("Clipboard has no text");
  TypeText(*text);
}

void TypingController::TypeText(const std::string& text) {
  Platform::CheckMainThread(main_);
  if (!keysIfEnabled_)
    return session_.TypingStatus(kNotAvailable);
  if (!session_.TypingConnected())
    return;
  auto characters = SplitTypingText(text);
  if (characters.empty())
    return session_.TypingStatus("Nothing to type");
  // Text with nothing to type, or a lost connection, has returned above, so neither disturbs the
  // run under way.
  if (task_) {
    task_->cancelled = true;
    task_->pause.Cancel();
  }
  auto task = std::make_shared<Task>();
  task->generation = ++generation_;
  task->characters = std::move(characters);
  task_ = task;
  std::weak_ptr<TypingController> weak = weak_from_this();
  std::weak_ptr<Task> weakTask = task;
  main_.Post([weak, weakTask] {
    auto self = weak.lock();
    auto task = weakTask.lock();
    if (!self || !task || task->cancelled)
      return;
    self->session_.TypingInProgress("Typing\u2026");
    self->Step(task);
  });
}

void TypingController::Step(const std::shared_ptr<Task>& task) {
  if (!task->cancelled && session_.TypingConnected() && task->next < task->characters.size()) {
    // next advances before the key is tried, so a character without a key is skipped, not tried
    // again.
    const auto& character = task->characters[task->next++];
    // Only a character of one scalar has a key; a sequence of several has none to press.
    if (character.size() == 1 &&
        keysIfEnabled_->TypeCharacter(character[0], keysIfEnabled_->ShiftHeld()))
      ++task->typed;
    else
      ++task->skipped;
    std::weak_ptr<TypingController> weak = weak_from_this();
    std::weak_ptr<Task> weakTask = task;
    // Scheduled after the last character too: with two characters, the steps at about 0 and 20 ms
    // handle them, and the one at 40 ms finds next == 2 and finishes.
    task->pause = main_.PostAfter(kKeyPause, [weak, weakTask] {
      auto self = weak.lock();
      auto task = weakTask.lock();
      if (self && task)
        self->Step(task);
    });
    return;
  }
  if (task_ == task)
    task_.reset();
  // A cancelled or replaced run ends silently, so its result can't overwrite the newer run's
  // status.
  if (task->cancelled || generation_ != task->generation)
    return;
  Finish(*task);
}

// With 10 characters, 4 typed and 1 skipped, 4 < 9 means the run stopped early; with 9 typed and 1
// skipped, 9 < 9 fails and the skipped wording is used.
void TypingController::Finish(const Task& task) {
  const int total = static_cast<int>(task.characters.size());
  if (task.typed < total - task.skipped)
    session_.TypingStatus("Typing stopped after " + std::to_string(task.typed) + " of " +
                          std::to_string(total) + " characters");
  else if (task.skipped == 0)
    session_.TypingStatus("Typed " + std::to_string(task.typed) + " characters");
  else
    session_.TypingStatus("Typed " + std::to_string(task.typed) + ", skipped " +
                          std::to_string(task.skipped) + " unsupported");
}

} // namespace Quorvane::Stream
