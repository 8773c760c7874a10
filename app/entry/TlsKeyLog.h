#pragma once
// SSLKEYLOGFILE names a file to which the TLS library under the program (GnuTLS, under both the
// HTTPS of the account service and the QUIC of the stream) appends every session secret of the
// run: whoever can read that file reads every request, token and picture of the run. A variable
// left in a shell profile, or set by another program, would hand them over without a word. So the
// program refuses it: the variable is taken out of its environment before any TLS starts, and
// the log says so. A build configured with QV_ALLOW_TLS_KEYLOG=ON (a developer's own, for reading
// captures) keeps it, and the log says that instead.
//
// Threads: Apply runs before the program starts any thread (it changes the environment).

#include <optional>
#include <string>

namespace Quorvane::Entry {

#ifdef QV_ALLOW_TLS_KEYLOG
inline constexpr bool kTlsKeyLogAllowed = true;
#else
inline constexpr bool kTlsKeyLogAllowed = false;
#endif

// Refuses (or, when allowed, keeps) SSLKEYLOGFILE; answers the line for the log, none when the
// variable is not set.
std::optional<std::string> ApplyTlsKeyLogPolicy(bool allowed = kTlsKeyLogAllowed);

} // namespace Quorvane::Entry
