#include "app/entry/TlsKeyLog.h"

#include <cstdlib>

namespace Quorvane::Entry {

std::optional<std::string> ApplyTlsKeyLogPolicy(bool allowed) {
  const char* named = std::getenv("SSLKEYLOGFILE");
  if (named == nullptr)
    return std::nullopt;
  if (allowed)
    return std::string("[Security] SSLKEYLOGFILE is set and this developer build honours it: "
                       "every TLS secret of this run is written to the file it names");
  // GnuTLS reads the variable once, at the first secret it would write: gone before any TLS, it
  // is never read. Child processes do not inherit it either.
  ::unsetenv("SSLKEYLOGFILE");
  return std::string("[Security] SSLKEYLOGFILE is set; ignored: no TLS secret is written");
}

} // namespace Quorvane::Entry
