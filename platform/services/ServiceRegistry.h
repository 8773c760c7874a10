#pragma once
// Whether a system service's units are installed and enabled, read from systemd's unit files
// rather than asked of the service manager, so an unprivileged app can tell without D-Bus
// policy and tests can point it at a temporary root. The app never changes them: enabling a
// root service is an administrator's act.
//
// Threads: const and stateless; any thread.

#include <map>
#include <string>
#include <vector>

namespace Quorvane::Platform {

enum class UnitFileState {
  notFound, // no unit file of that name in any unit directory
  disabled, // installed, not linked into any target
  enabled,  // linked into a target's .wants or .requires
  masked,   // linked to /dev/null by an administrator
};

class ServiceRegistry {
public:
  virtual ~ServiceRegistry() = default;
  virtual UnitFileState State(const std::string& unit) const = 0;
};

class UnitFileRegistry final : public ServiceRegistry {
public:
  // All unit directories are read under root ("/" on a running system).
  explicit UnitFileRegistry(std::string root = "/");
  UnitFileState State(const std::string& unit) const override;

  static const std::vector<std::string>& UnitDirectories();

private:
  std::string root_;
};

} // namespace Quorvane::Platform
