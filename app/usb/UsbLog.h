#pragma once
// How the USB client writes its lines: the text and, where the line is a warning or an error, its
// level (none: the app log infers one from the words). CSLog in the app, a recorder in tests.

#include "app/logging/CSLevel.h"

#include <functional>
#include <optional>
#include <string_view>

namespace Quorvane::Usb {

using UsbLogFn = std::function<void(std::string_view, std::optional<CSLevel>)>;

// CSLog::Shared().Write.
UsbLogFn AppLog();

} // namespace Quorvane::Usb
