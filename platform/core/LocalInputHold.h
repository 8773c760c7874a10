#pragma once
// Whether something local in front of the stream holds the user's input: while it does, the input
// handler sends nothing to the machine. The program makes one and hands it to its two writers
// (the overlays' hover, the stream settings panel) and to the input's host, which reads it.
//
// It keeps one hold per writer. With one shared flag, a hover that ended over the stream cleared
// the focused panel's hold, and the panel closing cleared a hover still held.
//
// Threads: any thread may set or read either hold.

#include <atomic>

namespace Quorvane::Platform {

class LocalInputHold {
public:
  LocalInputHold() = default;
  LocalInputHold(const LocalInputHold&) = delete;
  LocalInputHold& operator=(const LocalInputHold&) = delete;

  // The pointer rests on one of the overlays drawn over the stream.
  void SetOverlayHover(bool hovering) { overlay_.store(hovering); }
  // The stream settings panel is open and has the focus.
  void SetPanelFocus(bool focused) { panel_.store(focused); }

  bool OverlayHover() const { return overlay_.load(); }
  bool PanelFocus() const { return panel_.load(); }
  // Either holds: the input stays here.
  bool Held() const { return OverlayHover() || PanelFocus(); }

private:
  std::atomic<bool> overlay_{false};
  std::atomic<bool> panel_{false};
};

} // namespace Quorvane::Platform
