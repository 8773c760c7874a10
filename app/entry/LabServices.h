#pragma once
// Where a lab build finds the lab's services: the file `quorvane-lab up --config-out` writes names
// the HTTPS origin of the account, machine-management and portal routes, the certificate
// authority that vouches for every lab service (HTTPS and the rendezvous), and the addresses of
// the diagnostics' endpoint list, the update service (which also answers the log configuration)
// and the log-ingest service. Nothing else in it is read: the user
// signs in on the pages and connects through the real connect flow. A lab with a kiosk helper
// names its socket.
//
// Threads: pure functions.

#include <optional>
#include <string>
#include <vector>

namespace Quorvane::Entry {

struct LabServices {
  std::string origin; // https://127.0.0.1:<port>, no trailing slash
  std::string caFile; // absolute path of a PEM file
  // The identity provider the sign-in window opens (login and profile at one origin, vouched
  // for by the same authority); an empty origin: the lab runs none.
  std::string identityOrigin, identityClientId;
  // The download host's endpoint list the diagnostics read; empty: the config names none.
  std::string diagnosticsList;
  // The update service and its three witness stores; an empty base: the config names none.
  std::string updateBase;
  std::vector<std::string> witnessBases;
  // The log-ingest service the remote log ships to ("logs": {"ingest"}); empty: the config names
  // none.
  std::string logIngest;
  // The lab's kiosk helper: its socket and the unit file that marks it installed (absolute
  // paths); empty: the installed system helper, if any. Its answers are still taken only from a
  // server run by root.
  std::string kioskHelperSocket, kioskHelperUnit;
  // The config as read, for the parts that read more of it (the health probes' addresses).
  std::string text;
};

// None, with the reason in `error`, for text that is not a JSON object naming both, an address
// (the account service's, the identity provider's, the endpoint list's, the update service's, a
// witness store's or the log ingest's) that is not HTTPS on a loopback address, an identity
// provider without its client id, an update service without exactly three witness stores, a kiosk
// helper without both absolute paths, or a CA path that is not absolute.
std::optional<LabServices> ParseLabServices(const std::string& text, std::string* error);
// As ParseLabServices, and the CA file must exist.
std::optional<LabServices> ReadLabServices(const std::string& path, std::string* error);

} // namespace Quorvane::Entry
