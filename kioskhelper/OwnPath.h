#pragma once
// The daemon refuses to run from a place another user could change: every directory from "/"
// down to its own executable must be root's, not a link, and writable only by root.

#include <optional>
#include <string>

namespace Quorvane::Kiosk {

// Lexically normalised absolute path ("//", "/./" and ".." resolved); nothing for a relative one.
std::optional<std::string> NormalisePath(const std::string& path);
// Nothing when the path is safe, else the refusal line (without the "refusing to run: " start).
// `rootUid` is the owner every component must have (0 outside tests).
std::optional<std::string> UnsafePathReason(const std::string& normalisedPath, unsigned rootUid);

// The name the application program is installed under, in the helper's own directory.
inline constexpr char kAppProgramName[] = "quorvane";
// The application beside the helper at `helperPath`: a regular file (no link) owned by `rootUid`
// and writable by nobody else; empty when there is none such.
std::string AppBesideHelper(const std::string& helperPath, unsigned rootUid);

} // namespace Quorvane::Kiosk
