#pragma once
// Who a failed attempt is blamed on, once, from the network-health evidence gathered while it ran:
// this device (offline, or its network carrying nothing), the service (the network carries
// replies but the service's own sources went unanswered), or the machine (the network and the
// service answer, the machine does not). The connect flow shows the code this gives; the banner
// and the reconnect overlay read the same evidence, so they cannot blame another party.

#include "app/health/NetworkHealth.h"

#include <string>
#include <string_view>

namespace Quorvane::Health {

enum class BlamedParty {
  code,          // the failure's own code says what happened (a refusal, a certificate, ...)
  deviceOffline, // this device has no network path
  deviceNetwork, // this device's network carried nothing while the attempt ran
  service,       // the network works, the service did not answer
  machine,       // the network and the service answer, the machine did not
};
const char* RawValue(BlamedParty party);

struct FailureBlame {
  BlamedParty party = BlamedParty::code;
  std::string code; // the code to show: a replacement naming the party, else the one given

  // `code` is the failure's code ("" and "unknown" read as "internal"); `since` is when the
  // attempt started and `now` when it failed, wall-clock seconds as the tracker keeps them.
  static FailureBlame For(std::string_view code, const NetworkHealthTracker& evidence, double since,
                          double now);
};

} // namespace Quorvane::Health
