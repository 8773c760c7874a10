/*
 * Answers requests for the app's private scheme with bytes from disk or from the photo cache.
 * Handle splits the URI and picks a branch by host: pages go through path decoding, canonicalising
 * and a containment check before the file is read, while photos are looked up by name and never
 * touch the page folder. A request that fails at any step gets the same "does not exist" failure,
 * so the caller cannot tell which step refused it. The handler's methods are const and keep no
 * state between requests.
 */
#include "app/shell/ClientUIScheme.h"
#include "platform/core/BoundedFile.h"
#include "platform/core/HexDigits.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>
#include <unistd.h>

namespace Quorvane::Shell {
namespace fs = std::filesystem;
using Platform::SchemeResponse;
using Failure = Platform::SchemeResponse::Failure;

namespace {
constexpr size_t kMaxPathBytes = 4096;
constexpr uintmax_t kMaxFileBytes = 64ull * 1024 * 1024;

std::string Lower(std::string text) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which
  // bytes above 127 can be as plain char.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// True when every component of `root` begins `file`, and `file` has at least one more.
bool InsideByComponents(const fs::path& root, const fs::path& file) {
  // Comparing components rather than text keeps a sibling out: "/a/ui-old/x" starts with the
  // string "/a/ui", but "ui-old" differs from "ui".
  auto r = root.begin(), f = file.begin();
  for (; r != root.end(); ++r, ++f) {
    if (f == file.end() || *r != *f)
      return false;
  }
  return f != file.end();
}
} // namespace

std::optional<SchemeUri> ParseSchemeUri(std::string_view uri) {
  auto colon = uri.find("://");
  if (colon == std::string_view::npos || colon == 0)
    return std::nullopt;
  SchemeUri out;
  out.scheme = Lower(std::string(uri.substr(0, colon)));
  std::string_view rest = uri.substr(colon + 3);
  auto hostEnd = rest.find_first_of("/?#");
  out.host = Lower(std::string(rest.substr(0, hostEnd)));
  if (hostEnd == std::string_view::npos)
    return out;
  rest = rest.substr(hostEnd);
  auto pathEnd = rest.find_first_of("?#");
  out.path = std::string(rest.substr(0, pathEnd));
  return out;
}

bool IsAppPageUri(std::string_view uri) {
  auto parsed = ParseSchemeUri(uri);
  return parsed && parsed->scheme == kAppScheme && parsed->host == "ui";
}

std::optional<std::string> DecodePath(std::string_view encoded) {
  // The limit counts the bytes still encoded; decoding can only shorten them.
  if (encoded.size() > kMaxPathBytes)
    return std::nullopt;
  std::string out;
  out.reserve(encoded.size());
  for (size_t i = 0; i < encoded.size(); ++i) {
    char c = encoded[i];
    if (c == '%') {
      // Both digits must be present: "%4" has size 2, and 0 + 2 >= 2 refuses it before the reads
      // below run past the end.
      if (i + 2 >= encoded.size())
        return std::nullopt;
      int hi = Platform::HexDigitValue(encoded[i + 1]),
          lo = Platform::HexDigitValue(encoded[i + 2]);
      if (hi < 0 || lo < 0)
        return std::nullopt;
      // "%2F" gives 2 * 16 + 15 = 47, a slash. The result is not scanned again, so "%252e" ends as
      // the text "%2e".
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    // Tested after decoding, so it catches a raw NUL and "%00" alike; system calls would end the
    // path there.
    if (c == '\0')
      return std::nullopt;
    out.push_back(c);
  }
  return out;
}

std::optional<fs::path> ResolvePagePath(const fs::path& root, std::string_view encodedPath) {
  auto decoded = DecodePath(encodedPath);
  if (!decoded)
    return std::nullopt;
  std::string relative = *decoded;
  if (relative.empty() || relative == "/")
    relative = "/index.html";
  // Every leading slash goes, so the rest cannot replace the root as an absolute path.
  relative.erase(0, relative.find_first_not_of('/'));
  // A path of slashes alone, such as "//", ends up here: nothing but slashes is found, so the
  // erase clears it all.
  if (relative.empty())
    return std::nullopt;
  std::error_code ec;
  fs::path canonicalRoot = fs::canonical(root, ec);
  if (ec)
    return std::nullopt;
  // Canonicalising fails for a missing file and resolves "..", so the containment check judges the
  // real location, not the spelling requested.
  fs::path file = fs::canonical(canonicalRoot / fs::path(relative), ec);
  if (ec || !InsideByComponents(canonicalRoot, file))
    return std::nullopt;
  if (!fs::is_regular_file(file, ec))
    return std::nullopt;
  return file;
}

std::string ContentTypeFor(const fs::path& file) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {".html", "text/html"},        {".css", "text/css"},      {".js", "application/javascript"},
      {".json", "application/json"}, {".png", "image/png"},     {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},       {".svg", "image/svg+xml"}, {".otf", "font/otf"},
      {".ttf", "font/ttf"},          {".woff", "font/woff"},    {".woff2", "font/woff2"},
  };
  std::string ext = Lower(file.extension().string());
  for (const auto& [e, type] : kTypes)
    if (ext == e)
      return type;
  return "application/octet-stream";
}

fs::path DefaultClientUIRoot() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec)
    return {};
  // An executable at /opt/q/bin/app gives /opt/q/share/quorvane/client-ui.
  return exe.parent_path().parent_path() / "share" / "quorvane" / "client-ui";
}

bool ClientUISchemeHandler::IndexBundled() const {
  std::error_code ec;
  return fs::is_regular_file(root_ / "index.html", ec);
}

SchemeResponse ClientUISchemeHandler::Handle(const std::string& uri) const {
  auto parsed = ParseSchemeUri(uri);
  if (!parsed)
    return SchemeResponse::Fail(Failure::fileDoesNotExist);
  return parsed->host == "branding" ? Photo(*parsed) : Page(*parsed);
}

SchemeResponse ClientUISchemeHandler::Page(const SchemeUri& uri) const {
  auto file = ResolvePagePath(root_, uri.path);
  if (!file)
    return SchemeResponse::Fail(Failure::fileDoesNotExist);
  auto read = Platform::ReadBoundedFile(*file, {kMaxFileBytes, true});
  if (!read.Ok())
    return SchemeResponse::Fail(Failure::fileDoesNotExist);
  SchemeResponse response;
  response.body = std::move(read.text);
  response.headers = {{"Content-Type", ContentTypeFor(*file)},
                      {"Content-Length", std::to_string(response.body.size())},
                      {"Cache-Control", "no-store"}};
  return response;
}

SchemeResponse ClientUISchemeHandler::Photo(const SchemeUri& uri) const {
  // Drops the leading slash. The name is not percent-decoded, so any escape fails the hex check on
  // its "%".
  std::string name = uri.path.empty() ? std::string() : uri.path.substr(1);
  bool valid = name.size() == 64 && std::all_of(name.begin(), name.end(), [](char c) {
                 return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
               });
  // Without a photo source every photo request is answered as not found.
  if (!valid || !photos_)
    return SchemeResponse::Fail(Failure::fileDoesNotExist);
  auto bytes = photos_->CachedPhoto(name);
  if (!bytes)
    return SchemeResponse::Fail(Failure::fileDoesNotExist);
  SchemeResponse response;
  response.body = std::move(*bytes);
  // The name is a hash of the content, so a changed photo gets a new name and a copy may be kept
  // for a year (31536000 seconds); pages keep their names and are sent with no-store.
  response.headers = {{"Content-Type", "image/jpeg"},
                      {"Content-Length", std::to_string(response.body.size())},
                      {"Cache-Control", "private, max-age=31536000, immutable"}};
  return response;
}

} // namespace Quorvane::Shell
