#pragma once
// The unit file states a test sets; a unit not listed is not found.

#include "platform/services/ServiceRegistry.h"

#include <map>
#include <string>

namespace Quorvane::Platform {

class FakeServiceRegistry final : public ServiceRegistry {
public:
  UnitFileState State(const std::string& unit) const override {
    auto it = units.find(unit);
    return it == units.end() ? UnitFileState::notFound : it->second;
  }
  std::map<std::string, UnitFileState> units;
};

} // namespace Quorvane::Platform
