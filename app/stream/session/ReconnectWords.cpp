/*
 * Tests the possible causes in a fixed order and returns the words of the first that holds.
 * ReconnectTitle and ReconnectDetail must keep the same order, or the title would name one cause
 * and the detail explain another.
 */
#include "app/stream/session/ReconnectWords.h"

#include "app/health/NetworkHealth.h"
#include "app/stream/session/SessionStatus.h"

namespace Quorvane::Stream {
namespace {

Health::NetworkHealthState StateOf(const Health::NetworkHealth* health) {
  return health ? health->State() : Health::NetworkHealthState::good;
}

bool ServiceDown(const Health::NetworkHealth* health) {
  // True only with a non-null health, which lets ReconnectTitle call Banner() after it without a
  // null check of its own.
  return health && health->ServiceDown();
}

} // namespace

std::string ReconnectTitle(const SessionStatus& status, const Health::NetworkHealth* health) {
  using Health::NetworkHealthState;
  const auto state = StateOf(health);
  // A reboot outranks the rest: the reconnect loop sets hostUnreachable from its fourth attempt
  // on, and a slow restart would otherwise be told as a machine that can't be reached.
  if (status.hostRebooting)
    return "Machine rebooting\u2026";
  if (state == NetworkHealthState::unstable)
    return "This device's network connection dropped\u2026";
  if (state == NetworkHealthState::offline)
    return "This device is offline\u2026";
  // With the service gone on a working network the machine is not what fails to answer: the
  // overlay says what the page's banner says.
  if (ServiceDown(health))
    return health->Banner().value("title", std::string()) + "\u2026";
  if (status.hostUnreachable)
    return "Can't reach the machine\u2026";
  return "Reconnecting\u2026";
}

std::string ReconnectDetail(const SessionStatus& status, const Health::NetworkHealth* health) {
  if (status.hostRebooting)
    return "Waiting for the machine to come back online \u2014 this can take a minute.";
  // Covers unstable and offline together, which the title words separately.
  if (StateOf(health) != Health::NetworkHealthState::good)
    return "Your stream will resume when this device's connection is back.";
  if (ServiceDown(health))
    return "This device's network is working. Your stream will resume when the service answers "
           "again.";
  if (status.hostUnreachable)
    return "Still trying to re-establish the session. Cancel to go back to your machines.";
  return "Your stream will resume automatically.";
}

} // namespace Quorvane::Stream
