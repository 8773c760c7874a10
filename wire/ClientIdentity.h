#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace Quorvane::Stream {

inline constexpr std::string_view kClientInstanceIdKey = "quorvane.clientInstanceId";

// The client's build tag, shipped as the client version of log records and shown in the banner.
const std::string& AppBuildTag();

using Uuid = std::array<uint8_t, 16>;

std::optional<Uuid> ParseUuid(std::string_view text); // canonical 8-4-4-4-12 hexadecimal
std::string UuidText(const Uuid& uuid);               // upper-case canonical text
Uuid RandomUuid();                                    // version 4

// Access to the user defaults that hold the instance id.
struct IdentityDefaults {
  std::function<std::optional<std::string>(std::string_view key)> read;
  std::function<void(std::string_view key, const std::string& value)> write;
};

// The stored id when it parses; otherwise a new random one, stored in place of what was there.
Uuid LoadOrCreateClientInstanceId(const IdentityDefaults& defaults);

// The device name the machine is told in the identity message: PRETTY_HOSTNAME of machine-info
// (a shell-style assignment, quoted or not), else the host name; "Linux" when neither is set.
std::string DeviceNameFrom(std::string_view machineInfo, std::string_view hostName);
std::string LocalDeviceName(); // /etc/machine-info and gethostname()

// LoadOrCreateClientInstanceId once per process; later calls return the same value.
Uuid ClientInstanceId(const IdentityDefaults& defaults);

} // namespace Quorvane::Stream
