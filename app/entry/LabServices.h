#pragma once
// Where a lab build finds the lab's services: the file `quorvane-lab up --config-out` writes names
// the HTTPS origin of the account, machine-management and portal routes and the certificate
// authority that vouches for every lab service (HTTPS and the rendezvous). Nothing else in it is
// read: the user signs in on the pages and connects through the real connect flow.
//
// Threads: pure functions.

#include <optional>
#include <string>

namespace Quorvane::Entry {

struct LabServices {
  std::string origin; // https://127.0.0.1:<port>, no trailing slash
  std::string caFile; // absolute path of a PEM file
  // The identity provider the sign-in window opens (login and profile at one origin, vouched
  // for by the same authority); an empty origin: the lab runs none.
  std::string identityOrigin, identityClientId;
};

// None, with the reason in `error`, for text that is not a JSON object naming both, an origin
// (the account service's or the identity provider's) that is not HTTPS on a loopback address,
// an identity provider without its client id, or a CA path that is not absolute.
std::optional<LabServices> ParseLabServices(const std::string& text, std::string* error);
// As ParseLabServices, and the CA file must exist.
std::optional<LabServices> ReadLabServices(const std::string& path, std::string* error);

} // namespace Quorvane::Entry
