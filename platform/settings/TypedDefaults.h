#pragma once
// Typed reads of the settings store under the keys the app has always used: a plain Bool (absent
// or another type reads false), a stored Bool with a default (only a stored Bool counts), an
// integer (a JSON integer, else 0) and a text (a JSON string, else empty).
//
// Threads: as the Settings object given.

#include "platform/settings/Settings.h"

#include <cstdint>
#include <string>

namespace Quorvane::Platform {

inline bool PlainBool(const Settings& settings, const std::string& key) {
  auto value = settings.Get(key);
  return value && value->is_boolean() && value->get<bool>();
}

inline bool StoredBool(const Settings& settings, const std::string& key, bool fallback) {
  auto value = settings.Get(key);
  return value && value->is_boolean() ? value->get<bool>() : fallback;
}

inline int64_t Integer(const Settings& settings, const std::string& key) {
  auto value = settings.Get(key);
  if (!value)
    return 0;
  if (value->is_number_integer())
    return value->get<int64_t>();
  if (value->is_number_unsigned()) {
    const auto u = value->get<uint64_t>();
    return u > static_cast<uint64_t>(INT64_MAX) ? 0 : static_cast<int64_t>(u);
  }
  return 0;
}

inline std::string Text(const Settings& settings, const std::string& key) {
  auto value = settings.Get(key);
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

} // namespace Quorvane::Platform
