#pragma once
// A machine assigned to the signed-in user, decoded from the services' JSON (whose field names
// vary, so every field is read from an ordered list of keys), and the machine-state rule that
// turns its assignment status and liveness into what the user sees.
//
// Pure values: no I/O, no state, any thread.

#include "app/shell/MachineState.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Quorvane::Account {

enum class AmStatus {
  available,
  assigned,
  maintenance,
  pendingHandover,
  offline,
  decommissioned,
  unknown
};
const char* AmStatusRaw(AmStatus status);
std::optional<AmStatus> ParseAmStatus(std::string_view raw); // exact

// The state the rule below yields is the shell's, which hands it to the page.
using Shell::IsConnectable;
using Shell::MachineState;
using Shell::MachineStateRaw;
using Shell::MachineStateView;
using Shell::ParseMachineState;

struct Machine {
  std::string machineUuid;
  std::string recordId;
  std::string name;
  std::string amStatusRaw;
  AmStatus amStatus = AmStatus::unknown;
  std::string tenantId, siteId, siteName, powerState, maintenanceReason, cpuType, gpuType;
  int64_t ramGB = 0;
  int64_t storageTB = 0;
  std::string brokerEnrolState;
  bool brokerEnabled = true;
  bool fromCache = false;

  // As the services send it; none without a machine or record identifier.
  static std::optional<Machine> FromDictionary(const nlohmann::json& object);
  // The cache's own form (Dictionary()) read back whole: its own keys first, then the services'.
  static std::optional<Machine> FromStoredDictionary(const nlohmann::json& object);
  // Any machine-list answer: an array of objects, an envelope, or one machine. Never fails.
  static std::vector<Machine> Machines(const nlohmann::json& value);
  // The first key that yields a whole number (numbers truncated, decimal texts), else 0.
  static int64_t IntValue(const nlohmann::json& object, std::initializer_list<const char*> keys);

  nlohmann::json Dictionary() const; // eighteen entries
  bool operator==(const Machine&) const = default;
};

struct MachineStateInputs {
  AmStatus amStatus = AmStatus::unknown;
  bool registeredWithRendezvous = false;
  bool livenessKnown = false;
  bool activeSessionForThisUser = false;
  bool powerOnRequested = false;
  std::optional<double> powerOnRequestedAt; // seconds since 1970
  double now = 0;
  std::string maintenanceReason;
};

// The machine-state rule.
MachineStateView MachineStateViewOf(const MachineStateInputs& inputs);
// "59s", "1m 0s": how long a machine has been starting.
std::string MachineStartingText(int64_t ms);

} // namespace Quorvane::Account
