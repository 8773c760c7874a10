/*
 * Keeps the clipboard's contents in plain members. Our writes and the External calls alike start
 * with Reset, so each replaces all earlier contents and raises the change count by one. Reads only
 * look at what the last change left, and an offer's provider is kept until ExternalPaste asks it
 * for a path.
 */
#include "platform/clipboard/testing/FakePasteboard.h"

namespace Quorvane::Platform {

void FakePasteboard::Reset() {
  text_.reset();
  png_.reset();
  files_.reset();
  offeredCount_ = 0;
  ownOffer_ = false;
  provider_ = nullptr;
  ++changeCount_;
}

std::optional<std::vector<std::string>> FakePasteboard::ReadFilePaths() {
  // Runs before the offer is checked, so a change the hook makes is what this same read returns.
  if (duringRead)
    duringRead();
  if (ownOffer_)
    return std::nullopt;
  return files_.value_or(std::vector<std::string>{});
}

std::optional<std::vector<uint8_t>> FakePasteboard::ReadPng() {
  return png_;
}
std::optional<std::string> FakePasteboard::ReadText() {
  return text_;
}

void FakePasteboard::Clear() {
  Reset();
}

void FakePasteboard::WriteText(std::string_view utf8) {
  Reset();
  text_ = std::string(utf8);
}

void FakePasteboard::WritePng(std::span<const uint8_t> png) {
  Reset();
  png_ = std::vector<uint8_t>(png.begin(), png.end());
}

void FakePasteboard::WriteFilePaths(const std::vector<std::string>& paths) {
  Reset();
  files_ = paths;
}

void FakePasteboard::OfferFiles(size_t count, FileProvider provide) {
  Reset();
  // Reset has already emptied the board and counted the change, so a zero offer acts as Clear.
  if (count == 0)
    return;
  offeredCount_ = count;
  ownOffer_ = true;
  provider_ = std::move(provide);
}

void FakePasteboard::ExternalSetText(std::string text) {
  Reset();
  text_ = std::move(text);
}

void FakePasteboard::ExternalSetPng(std::vector<uint8_t> png) {
  Reset();
  png_ = std::move(png);
}

// One Reset for both forms: setting them by two separate calls would drop the text and count two
// changes.
void FakePasteboard::ExternalSetTextAndPng(std::string text, std::vector<uint8_t> png) {
  Reset();
  text_ = std::move(text);
  png_ = std::move(png);
}

void FakePasteboard::ExternalSetFiles(std::vector<std::string> paths) {
  Reset();
  files_ = std::move(paths);
}

void FakePasteboard::ExternalSetOther() {
  Reset();
}

std::optional<std::string> FakePasteboard::ExternalPaste(size_t index) {
  if (!ownOffer_ || index >= offeredCount_ || !provider_)
    return std::nullopt;
  FileProvider provide = provider_; // the provider may replace the offer while it runs
  return provide(index);
}

} // namespace Quorvane::Platform
