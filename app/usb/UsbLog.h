#pragma once
// How the USB client writes its lines: the text and, where the line is a warning or an error, its
// level (none: the app log infers one from the words). Every part is given one when it is made
// (the app's log in the program, a recorder in tests); none falls back to the process's log.

#include "app/logging/CSLevel.h"

#include <functional>
#include <optional>
#include <string_view>

namespace Quorvane::Usb {

using UsbLogFn = std::function<void(std::string_view, std::optional<CSLevel>)>;

} // namespace Quorvane::Usb
