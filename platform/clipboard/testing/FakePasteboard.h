#pragma once

#include "platform/clipboard/Pasteboard.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Quorvane::Platform {

// In memory, for tests. "External" calls act as another application.
class FakePasteboard final : public Pasteboard {
public:
  int64_t ChangeCount() const override {
    ++countLooks_;
    return changeCount_.load();
  }
  // How often the count was read: each look of an owner's poll, done or not.
  int64_t CountLooks() const { return countLooks_.load(); }
  std::optional<std::vector<std::string>> ReadFilePaths() override;
  std::optional<std::vector<uint8_t>> ReadPng() override;
  std::optional<std::string> ReadText() override;
  void Clear() override;
  void WriteText(std::string_view utf8) override;
  void WritePng(std::span<const uint8_t> png) override;
  void WriteFilePaths(const std::vector<std::string>& paths) override;
  void OfferFiles(size_t count, FileProvider provide) override;

  void ExternalSetText(std::string text);
  void ExternalSetPng(std::vector<uint8_t> png);
  void ExternalSetTextAndPng(std::string text, std::vector<uint8_t> png);
  void ExternalSetFiles(std::vector<std::string> paths);
  void ExternalSetOther(); // a type the channel does not read (say, TIFF only)
  // Another application pastes item `index` of our offer: calls the provider.
  std::optional<std::string> ExternalPaste(size_t index);

  const std::optional<std::string>& Text() const { return text_; }
  const std::optional<std::vector<uint8_t>>& Png() const { return png_; }
  const std::optional<std::vector<std::string>>& Files() const { return files_; }
  size_t OfferedCount() const { return offeredCount_; }
  bool OwnOffer() const { return ownOffer_; }
  // Called at the start of each read of the file paths, the first thing a look at the clipboard
  // reads: what another application does while the owner is asked.
  std::function<void()> duringRead;

private:
  void Reset();

  std::atomic<int64_t> changeCount_{0};
  mutable std::atomic<int64_t> countLooks_{0};
  std::optional<std::string> text_;
  std::optional<std::vector<uint8_t>> png_;
  std::optional<std::vector<std::string>> files_;
  size_t offeredCount_ = 0;
  bool ownOffer_ = false;
  FileProvider provider_;
};

} // namespace Quorvane::Platform
