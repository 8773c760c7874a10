/*
 * Converts file paths to and from clipboard text with GLib, and keeps a clipboard in memory for
 * tests. Writes, whether the program's own or the External ones standing for another application,
 * go through Reset, so new content replaces the old and advances the change count. An offer stores
 * a provider instead of paths, and ExternalPaste calls it when a file is wanted.
 */
#include "platform/clipboard/Pasteboard.h"

#include <glib.h>

namespace Quorvane::Platform {

namespace {

// GLib refuses a path that is not absolute; the empty result makes both list builders skip it.
std::string FileUri(const std::string& path) {
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  if (uri == nullptr)
    return {};
  std::string out = uri;
  g_free(uri);
  return out;
}

} // namespace

std::string UriListFromPaths(const std::vector<std::string>& paths) {
  std::string out;
  for (const auto& path : paths) {
    std::string uri = FileUri(path);
    if (!uri.empty())
      out += uri + "\r\n";
  }
  return out;
}

std::string GnomeCopiedFilesFromPaths(const std::vector<std::string>& paths) {
  std::string out = "copy";
  for (const auto& path : paths) {
    std::string uri = FileUri(path);
    if (!uri.empty())
      out += "\n" + uri;
  }
  return out;
}

std::vector<std::string> PathsFromUriList(std::string_view uriList) {
  std::vector<std::string> paths;
  size_t at = 0;
  while (at < uriList.size()) {
    size_t end = uriList.find('\n', at);
    if (end == std::string_view::npos)
      end = uriList.size();
    std::string line(uriList.substr(at, end - at));
    // On a last line without a break this lands one past the size, which ends the loop.
    at = end + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == '\0'))
      line.pop_back();
    if (line.empty() || line[0] == '#')
      continue;
    gchar* host = nullptr;
    gchar* path = g_filename_from_uri(line.c_str(), &host, nullptr); // file: URIs only
    bool local = host == nullptr || g_strcmp0(host, "localhost") == 0;
    g_free(host);
    if (path == nullptr || !local) {
      g_free(path);
      continue;
    }
    paths.emplace_back(path);
    g_free(path);
  }
  return paths;
}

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
  // The hook runs before the checks, so a change it makes to the clipboard shows in this read's
  // result.
  if (duringRead)
    duringRead();
  // No value means our own offer is on the clipboard; an empty list means there are no files.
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
  // Offering no files still empties the clipboard and counts as a change, but leaves no offer of
  // ours.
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
  // Stands for content of a kind none of the reads return: only the change count shows it.
  Reset();
}

std::optional<std::string> FakePasteboard::ExternalPaste(size_t index) {
  if (!ownOffer_ || index >= offeredCount_ || !provider_)
    return std::nullopt;
  FileProvider provide = provider_; // the provider may replace the offer while it runs
  return provide(index);
}

} // namespace Quorvane::Platform
