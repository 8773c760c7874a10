#pragma once
// The keyboard capture of every stream window at once: a capture is a grab on one window, and
// the window that holds the keyboard changes (the main stream window, or one of the per-monitor
// windows while every screen has its own, the main one then hidden, where a grab cannot be
// made). Installing grabs on the window that has the keyboard, else on the first other one that
// takes it; the rest follow the window it was made on.
//
// Threads: the GTK main thread only.

#include "platform/keyboard/KeyCapture.h"

#include <functional>
#include <optional>
#include <vector>

namespace Quorvane::Channels {

class StreamKeyCapture final : public Platform::KeyCapture {
public:
  struct Candidate {
    Platform::KeyCapture* capture = nullptr;
    uint64_t window = 0; // its window's X id (0: not made yet)
  };
  // Both asked afresh at every install: the stream windows' captures, the main window's first,
  // and the window that has the keyboard now (none: another application has it).
  StreamKeyCapture(std::function<std::vector<Candidate>()> candidates,
                   std::function<std::optional<uint64_t>()> keyWindow)
      : candidates_(std::move(candidates)), keyWindow_(std::move(keyWindow)) {}
  ~StreamKeyCapture() override { Remove(); }

  bool Install(Handler handler) override;
  void Remove() override;
  bool Installed() const override { return active_ && active_->Installed(); }
  bool Enabled() const override { return active_ && active_->Enabled(); }
  void Reenable() override;
  // A window's capture is going away: if it holds the keyboard it lets go first.
  void Forget(Platform::KeyCapture* capture);

private:
  std::function<std::vector<Candidate>()> candidates_;
  std::function<std::optional<uint64_t>()> keyWindow_;
  Platform::KeyCapture* active_ = nullptr;
};

} // namespace Quorvane::Channels
