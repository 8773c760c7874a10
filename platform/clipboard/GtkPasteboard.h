#pragma once
// The CLIPBOARD selection through GtkClipboard. Another application's changes are counted from
// the clipboard's "owner-change" signal (XFixes on X11); our own writes are counted when they are
// made, and the signal they cause later is recognised by ownership and not counted again. Our
// own file offer is recognised the same way: while we still own the clipboard with it, it is not
// read back as files.
//
// Threads: main thread only, except ChangeCount().

#include "platform/clipboard/Pasteboard.h"

#include <memory>

namespace Quorvane::Platform {

class GtkPasteboard final : public Pasteboard {
public:
  // Needs an initialised GTK with a display.
  GtkPasteboard();
  ~GtkPasteboard() override;
  GtkPasteboard(const GtkPasteboard&) = delete;
  GtkPasteboard& operator=(const GtkPasteboard&) = delete;

  int64_t ChangeCount() const override;
  std::optional<std::vector<std::string>> ReadFilePaths() override;
  std::optional<std::vector<uint8_t>> ReadPng() override;
  std::optional<std::string> ReadText() override;
  void Clear() override;
  void WriteText(std::string_view utf8) override;
  void WritePng(std::span<const uint8_t> png) override;
  void WriteFilePaths(const std::vector<std::string>& paths) override;
  void OfferFiles(size_t count, FileProvider provide) override;

  struct State;

private:
  std::unique_ptr<State> state_;
};

} // namespace Quorvane::Platform
