#pragma once
// Where the accounts code writes its log lines: the app's log writer (no level, not verbose) unless
// a test hands in a sink of its own.

#include <functional>
#include <string_view>

namespace Quorvane::Account {

using LogSink = std::function<void(std::string_view)>;

// The app's shared log writer, level inferred from the words.
LogSink AppLog();

// `sink` when it is set, else the app's writer.
inline LogSink OrAppLog(LogSink sink) {
  return sink ? std::move(sink) : AppLog();
}

} // namespace Quorvane::Account
