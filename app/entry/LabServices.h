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
};

// None, with the reason in `error`, for text that is not a JSON object naming both, an origin
// that is not HTTPS on a loopback address, or a CA path that is not absolute.
std::optional<LabServices> ParseLabServices(const std::string& text, std::string* error);
// As ParseLabServices, and the CA file must exist.
std::optional<LabServices> ReadLabServices(const std::string& path, std::string* error);

} // namespace Quorvane::Entry
