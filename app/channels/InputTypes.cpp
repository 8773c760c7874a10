/*
 * Translates system modifier flag words into the channel's own bits and prints wire keys as text.
 */
#include "app/channels/InputTypes.h"

#include <cstdio>

namespace Quorvane::Channels {

// Unlisted bits are dropped: 0x120000 gives shift | command, 0x09.
KeyModifiers KeyModifiers::FromSystemFlags(uint64_t flags) {
  KeyModifiers m;
  if (flags & 0x20000)
    m.rawValue |= shift;
  if (flags & 0x40000)
    m.rawValue |= control;
  if (flags & 0x80000)
    m.rawValue |= option;
  if (flags & 0x100000)
    m.rawValue |= command;
  if (flags & 0x10000)
    m.rawValue |= capsLock;
  return m;
}

std::string ToString(const WireKey& k) {
  // Hex widths are minimums; the longest text, with four-digit fields, is 36 characters and fits.
  char buf[64];
  std::snprintf(buf, sizeof buf, "{vk=%02X scan=%02X ch=%04X flags=%02X}", k.vk, k.scan, k.ch,
                k.flags);
  return buf;
}

} // namespace Quorvane::Channels
