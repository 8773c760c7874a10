/*
 * Adapts the shared app log to the UsbLogFn signature, capturing nothing.
 */
#include "app/usb/UsbLog.h"

#include "app/logging/CSLog.h"

namespace Quorvane::Usb {

UsbLogFn AppLog() {
  return [](std::string_view line, std::optional<CSLevel> level) {
    CSLog::Shared().Write(line, level);
  };
}

} // namespace Quorvane::Usb
