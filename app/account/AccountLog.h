#pragma once
// Where the accounts code writes its log lines: a sink every part is given when it is made (the
// app's log writer in the program, a recorder in tests). A part refuses to be made without one,
// so none writes to the process's log behind its maker's back.

#include <functional>
#include <string_view>

namespace Quorvane::Account {

using LogSink = std::function<void(std::string_view)>;

} // namespace Quorvane::Account
