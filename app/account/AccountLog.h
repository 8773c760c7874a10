#pragma once
// Where the accounts code writes its log lines: a sink every part is given when it is made (the
// app's log writer in the program, a recorder in tests). A part refuses to be made without one,
// so none writes to the process's log behind its maker's back.

#include "base/LogSink.h"

namespace Quorvane::Account {

using Base::LogSink;

} // namespace Quorvane::Account
