#pragma once
// The desktop clipboard as the clipboard channel sees it: a change count, text, PNG bytes and file
// lists both ways, and files offered on demand, whose paths are produced only when another
// application pastes them.
//
// Threads: ChangeCount() may be called from any thread; everything else on the main thread (the
// one that runs the GLib main loop). Reads of another application's clipboard turn the main loop
// while they wait for its answer.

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

class Pasteboard {
public:
  // Gives the local path of the offered file at `index`, or none (the paste then gets nothing).
  using FileProvider = std::function<std::optional<std::string>(size_t index)>;

  virtual ~Pasteboard() = default;

  // Grows by at least one at every change of the clipboard's owner or contents, ours included.
  // After one of our writes it already counts that write when the write returns.
  virtual int64_t ChangeCount() const = 0;

  // Local files another application copied, in its order (an empty list when it holds none).
  // None while the clipboard still holds our own on-demand offer, or when the read fails.
  virtual std::optional<std::vector<std::string>> ReadFilePaths() = 0;
  // The image/png bytes as another application offered them (never decoded), if any.
  virtual std::optional<std::vector<uint8_t>> ReadPng() = 0;
  // The plain text as UTF-8, if any.
  virtual std::optional<std::string> ReadText() = 0;

  // Each write replaces the whole clipboard.
  virtual void Clear() = 0;
  virtual void WriteText(std::string_view utf8) = 0;
  virtual void WritePng(std::span<const uint8_t> png) = 0;
  virtual void WriteFilePaths(const std::vector<std::string>& paths) = 0;
  // Offers `count` files whose paths `provide` gives when they are pasted. A count of 0 clears
  // the clipboard. The provider is kept until the next offer or write.
  virtual void OfferFiles(size_t count, FileProvider provide) = 0;
};

// The file list forms other applications read: "text/uri-list" (RFC 2483, CRLF-terminated lines)
// and "x-special/gnome-copied-files" ("copy" then one URI a line).
std::string UriListFromPaths(const std::vector<std::string>& paths);
std::string GnomeCopiedFilesFromPaths(const std::vector<std::string>& paths);
// Local paths of the file: URIs of a text/uri-list, in order; comments and other schemes skipped.
std::vector<std::string> PathsFromUriList(std::string_view uriList);

} // namespace Quorvane::Platform
