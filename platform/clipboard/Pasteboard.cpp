/*
 * Converts between local paths and the two text forms of a copied file list, leaving URI escaping
 * to GLib. Both writers go through FileUri and leave out a path it cannot convert, while the
 * reader skips any line that does not yield a local path.
 */
#include "platform/clipboard/Pasteboard.h"

#include <glib.h>

namespace Quorvane::Platform {

namespace {

// Empty when GLib refuses the path, as it does a relative one.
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
    // Moved on before the skips below, so a skipped line cannot be read again.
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

} // namespace Quorvane::Platform
