/*
 * Looks a window up in the test's map and gives an empty string for one without an entry.
 */
#include "app/channels/testing/FakeInputHost.h"

#include <string>

namespace Quorvane::Channels {

std::string FakeInputHost::WindowIdentifier(WindowId w) const {
  auto it = identifiers.find(w);
  return it == identifiers.end() ? std::string() : it->second;
}

} // namespace Quorvane::Channels
