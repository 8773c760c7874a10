#pragma once
// Where a part writes its log lines: one line at a time, as text the part has finished. A part is
// handed a sink when it is made (the program's log writer, a recorder in tests), so none writes to
// the process's log behind its maker's back. Every layer may include base/, so every part that
// writes plain lines takes this one type and a sink made for one fits any other.
//
// The line is only lent for the call: a sink that keeps it copies it.
//
// Threads: as the part that writes; a sink shared between threads guards itself.

#include <functional>
#include <string_view>

namespace Quorvane::Base {

using LogSink = std::function<void(std::string_view line)>;

} // namespace Quorvane::Base
