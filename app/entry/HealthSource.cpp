/*
 * Converts the tracker's health states into the shell's own enumeration, in a direct call and
 * inside the change callback, so that the shell's handler needs no support type.
 */
#include "app/entry/HealthSource.h"

namespace Quorvane::Entry {

Shell::NetworkHealthState SupportHealthSource::Mirror(Support::NetworkHealthState state) {
  switch (state) {
  case Support::NetworkHealthState::good:
    return Shell::NetworkHealthState::good;
  case Support::NetworkHealthState::unstable:
    return Shell::NetworkHealthState::unstable;
  case Support::NetworkHealthState::offline:
    return Shell::NetworkHealthState::offline;
  }
  // Reached only by a value outside the three enumerators above; it counts as good.
  return Shell::NetworkHealthState::good;
}

void SupportHealthSource::SetOnChange(std::function<void(Shell::NetworkHealthState)> onChange) {
  health_.SetOnChange([onChange = std::move(onChange)](Support::NetworkHealthState state) {
    if (onChange)
      onChange(Mirror(state));
  });
}

} // namespace Quorvane::Entry
