#pragma once
// The private URL scheme "quorvane-app": pages of the product UI from the client-ui folder, and
// cached branding photos by their SHA-256 name under the host "branding".
//
// Threads: main thread (WebKit asks there); every request is answered before Handle returns.

#include "platform/webview/WebView.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace Quorvane::Shell {

inline constexpr const char* kAppScheme = "quorvane-app";
inline constexpr const char* kAppOrigin = "quorvane-app://ui";
inline constexpr const char* kIndexUri = "quorvane-app://ui/index.html";

// Cached branding photos (the accounts side fills it).
class BrandingPhotoSource {
public:
  virtual ~BrandingPhotoSource() = default;
  virtual std::optional<std::string> CachedPhoto(const std::string& sha256) = 0;
};

struct SchemeUri {
  std::string scheme, host, path; // path still percent-encoded, without query and fragment
};
// Splits "scheme://host/path?query#fragment"; none when it is not of that form.
std::optional<SchemeUri> ParseSchemeUri(std::string_view uri);

// True when the URI is a page of the app's own origin, quorvane-app://ui (any path).
bool IsAppPageUri(std::string_view uri);

// Decodes %XX once; none for a bad escape, a NUL byte or a path over 4096 bytes.
std::optional<std::string> DecodePath(std::string_view encoded);

// The file under `root` that a request path names, or none. The path is decoded once; the file
// and the root are canonicalised (symlinks resolved) and the file must lie inside the root by
// whole path components and be a regular file.
std::optional<std::filesystem::path> ResolvePagePath(const std::filesystem::path& root,
                                                     std::string_view encodedPath);

// "Content-Type" by file extension, compared lower-cased.
std::string ContentTypeFor(const std::filesystem::path& file);

// Where the pages are installed: <executable's folder>/../share/quorvane/client-ui.
std::filesystem::path DefaultClientUIRoot();

class ClientUISchemeHandler {
public:
  ClientUISchemeHandler(std::filesystem::path root, BrandingPhotoSource* photos)
      : root_(std::move(root)), photos_(photos) {}
  Platform::SchemeResponse Handle(const std::string& uri) const;
  const std::filesystem::path& Root() const { return root_; }
  bool IndexBundled() const;

private:
  Platform::SchemeResponse Page(const SchemeUri& uri) const;
  Platform::SchemeResponse Photo(const SchemeUri& uri) const;

  std::filesystem::path root_;
  BrandingPhotoSource* photos_;
};

} // namespace Quorvane::Shell
