/*
 * Decodes machine records from loosely shaped JSON, writes them back out in one fixed shape, and
 * derives the state a user sees for a machine. Machines unwraps lists and wrapper objects and
 * passes each record to Decode, which tries several spellings for most fields and rejects a record
 * without any id. Dictionary writes the form that FromStoredDictionary reads, so key changes in
 * one must be matched in the other. MachineStateViewOf is separate from the decoding and works
 * only from the inputs it is given.
 */
#include "app/account/Machine.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>

namespace Quorvane::Account {

namespace {
using nlohmann::json;

// The result points into the given object, so it is valid only while that object lives unchanged.
// A key whose value is JSON null still gives a non-null pointer, which is why callers check the
// type as well.
const json* Find(const json& object, const char* key) {
  if (!object.is_object())
    return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The first key whose value is a non-empty text.
std::string Text(const json& object, std::initializer_list<const char*> keys) {
  // An empty or non-text value does not end the search: {"name": "", "hostname": "ws-4"} gives
  // "ws-4".
  for (const char* key : keys)
    if (const json* v = Find(object, key);
        v && v->is_string() && !v->get_ref<const std::string&>().empty())
      return v->get<std::string>();
  return "";
}

std::optional<int64_t> WholeNumber(const json& v) {
  if (v.is_number_integer()) {
    // Without this check a value above INT64_MAX would wrap to a negative number.
    if (v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(INT64_MAX))
      return std::nullopt;
    return v.get<int64_t>();
  }
  if (v.is_number_float()) {
    // Drops the fraction towards zero, so 31.9 becomes 31. The upper bound below is exclusive
    // because 2^63 is exact as a double but does not fit in int64_t.
    double d = std::trunc(v.get<double>());
    // Outside the signed 64-bit range (or not finite) yields nothing.
    if (!std::isfinite(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
      return std::nullopt;
    return static_cast<int64_t>(d);
  }
  // The whole text must be a number: "32" and "+32" give 32, while "32GB", "32.5", " 32" and
  // values too large for 64 bits give nothing.
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    const char* begin = s.data();
    const char* end = s.data() + s.size();
    if (begin != end && *begin == '+')
      ++begin; // from_chars takes a minus but not a plus
    // Rejects a lone "+" and a second sign after it. Without the last test "+-5" would be read as
    // -5.
    if (begin == end || *begin == '+' || (*begin == '-' && s[0] == '+'))
      return std::nullopt;
    int64_t value = 0;
    auto [ptr, ec] = std::from_chars(begin, end, value);
    if (ec != std::errc() || ptr != end)
      return std::nullopt;
    return value;
  }
  return std::nullopt;
}

std::string Lower(std::string text) {
  // The lambda takes unsigned char because passing a negative char to tolower is undefined.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return text;
}

// An empty array passes too, so Machines accepts {"machines": []} as an answer and does not go on
// to the next key.
bool IsArrayOfObjects(const json& v) {
  return v.is_array() &&
         std::all_of(v.begin(), v.end(), [](const json& e) { return e.is_object(); });
}

// Elements that have no usable id are left out, so the result can be shorter than the array.
std::vector<Machine> DecodeArray(const json& array) {
  std::vector<Machine> out;
  for (const auto& element : array)
    if (auto m = Machine::FromDictionary(element))
      out.push_back(std::move(*m));
  return out;
}

std::optional<Machine> Decode(const json& object, bool stored) {
  if (!object.is_object())
    return std::nullopt;
  Machine m;
  m.machineUuid = Text(object, {"machineUuid", "machine_uuid", "uuid", "machineId"});
  // Dictionary writes the id under "recordId", so only the stored form looks there first.
  m.recordId = stored ? Text(object, {"recordId", "id", "_id"}) : Text(object, {"id", "_id"});
  // At least one id is required, which also guarantees that the name fallback below is never
  // empty.
  if (m.machineUuid.empty() && m.recordId.empty())
    return std::nullopt;
  m.name = Text(object, {"name", "friendlyName", "machineName", "hostname", "displayName"});
  if (m.name.empty())
    m.name = m.machineUuid.empty() ? m.recordId : m.machineUuid;
  // The stored form keeps the status as received under "status" and the parsed one under
  // "amStatus"; the services' order would read the parsed one back.
  const json* storedStatus = stored ? Find(object, "status") : nullptr;
  // For a received status of "Paused" the stored form holds "Paused" and "unknown"; reading
  // "amStatus" first would lose the original word. A stored empty status is also kept as it is.
  m.amStatusRaw = storedStatus && storedStatus->is_string()
                      ? storedStatus->get<std::string>()
                      : Text(object, {"amStatus", "status", "machineStatus", "state"});
  // Only the lowered copy is parsed, so "Assigned" is recognised while amStatusRaw keeps its
  // capital.
  m.amStatus = ParseAmStatus(Lower(m.amStatusRaw)).value_or(AmStatus::unknown);
  m.tenantId = Text(object, {"tenantId", "tenant_id", "tenant"});
  m.siteId = Text(object, {"siteId", "site_id", "site"});
  m.siteName = Text(object, {"siteName", "location", "datacenter"});
  m.powerState = Text(object, {"powerState", "power_state"});
  m.maintenanceReason =
      Text(object, {"maintenanceReason", "maintenance_reason", "statusReason", "reason"});
  m.cpuType = Text(object, {"cpuType", "cpu"});
  m.gpuType = Text(object, {"gpuType", "gpu"});
  m.ramGB = Machine::IntValue(object, {"ramGB", "ram", "memory"});
  m.storageTB = Machine::IntValue(object, {"storageTB", "storage"});
  if (const json* broker = Find(object, "broker"); broker && broker->is_object()) {
    m.brokerEnrolState = Text(*broker, {"enrolState", "enrol_state"});
    if (const json* enabled = Find(*broker, "enabled"); enabled && enabled->is_boolean())
      m.brokerEnabled = enabled->get<bool>();
  }
  // Dictionary writes these two values at the top level instead of under "broker". They are read
  // last, so they win over a nested object.
  if (stored) {
    if (const json* state = Find(object, "brokerEnrolState"); state && state->is_string())
      m.brokerEnrolState = state->get<std::string>();
    if (const json* enabled = Find(object, "brokerEnabled"); enabled && enabled->is_boolean())
      m.brokerEnabled = enabled->get<bool>();
  }
  return m;
}
} // namespace

const char* AmStatusRaw(AmStatus status) {
  switch (status) {
  case AmStatus::available:
    return "available";
  case AmStatus::assigned:
    return "assigned";
  case AmStatus::maintenance:
    return "maintenance";
  case AmStatus::pendingHandover:
    return "pending_handover";
  case AmStatus::offline:
    return "offline";
  case AmStatus::decommissioned:
    return "decommissioned";
  case AmStatus::unknown:
    return "unknown";
  }
  return "unknown";
}

// The match is exact, so callers must lower the text first, as Decode does.
std::optional<AmStatus> ParseAmStatus(std::string_view raw) {
  for (auto s :
       {AmStatus::available, AmStatus::assigned, AmStatus::maintenance, AmStatus::pendingHandover,
        AmStatus::offline, AmStatus::decommissioned, AmStatus::unknown})
    if (raw == AmStatusRaw(s))
      return s;
  return std::nullopt;
}

// A key whose value cannot be converted is passed over: {"ramGB": "32GB", "ram": 32} gives 32. The
// result 0 means either a real zero or no usable value.
int64_t Machine::IntValue(const json& object, std::initializer_list<const char*> keys) {
  for (const char* key : keys)
    if (const json* v = Find(object, key))
      if (auto n = WholeNumber(*v))
        return *n;
  return 0;
}

std::optional<Machine> Machine::FromDictionary(const json& object) {
  return Decode(object, false);
}

std::optional<Machine> Machine::FromStoredDictionary(const json& object) {
  return Decode(object, true);
}

std::vector<Machine> Machine::Machines(const json& value) {
  // One element that is not an object makes the whole array count as empty, rather than being
  // skipped.
  if (value.is_array())
    return IsArrayOfObjects(value) ? DecodeArray(value) : std::vector<Machine>{};
  if (!value.is_object())
    return {};
  // The keys are tried in this order and the first usable one wins. A key may hold an array, an
  // object with its own "machines" array, or a single machine.
  for (const char* key : {"machines", "data", "results", "items"}) {
    const json* v = Find(value, key);
    if (!v)
      continue;
    if (IsArrayOfObjects(*v))
      return DecodeArray(*v);
    if (v->is_object()) {
      if (const json* inner = Find(*v, "machines"); inner && IsArrayOfObjects(*inner))
        return DecodeArray(*inner);
      if (auto one = FromDictionary(*v))
        return {std::move(*one)};
    }
  }
  // Reached when no wrapper key gave a result; the object may itself be a machine, as in {"uuid":
  // "m1"}.
  if (auto one = FromDictionary(value))
    return {std::move(*one)};
  return {};
}

json Machine::Dictionary() const {
  json d = json::object();
  d["machineUuid"] = machineUuid;
  d["recordId"] = recordId;
  // Means only that there is a machineUuid; it is not the connectable value of MachineStateView.
  // Decode reads back neither this nor fromCache.
  d["connectable"] = !machineUuid.empty();
  d["name"] = name;
  d["status"] = amStatusRaw;
  d["amStatus"] = AmStatusRaw(amStatus);
  d["tenantId"] = tenantId;
  d["siteId"] = siteId;
  d["siteName"] = siteName;
  d["powerState"] = powerState;
  d["maintenanceReason"] = maintenanceReason;
  d["cpuType"] = cpuType;
  d["gpuType"] = gpuType;
  d["ramGB"] = ramGB;
  d["storageTB"] = storageTB;
  d["brokerEnrolState"] = brokerEnrolState;
  d["brokerEnabled"] = brokerEnabled;
  d["fromCache"] = fromCache;
  return d;
}

std::string MachineStartingText(int64_t ms) {
  // Negative times count as zero. 59999 gives "59s", 60000 gives "1m 0s", and an hour gives "60m
  // 0s", as there is no hours part.
  int64_t s = std::max<int64_t>(0, ms / 1000);
  if (ms < 60000)
    return std::to_string(s) + "s";
  return std::to_string(s / 60) + "m " + std::to_string(s % 60) + "s";
}

MachineStateView MachineStateViewOf(const MachineStateInputs& in) {
  MachineStateView v;
  // Tested first, so these three statuses win even when the machine is registered or the user has
  // a session on it.
  if (in.amStatus == AmStatus::maintenance || in.amStatus == AmStatus::pendingHandover ||
      in.amStatus == AmStatus::decommissioned) {
    v.state = MachineState::maintenance;
    v.label = "Maintenance";
    if (!in.maintenanceReason.empty())
      v.detail = in.maintenanceReason;
    else if (in.amStatus == AmStatus::maintenance)
      v.detail = "This machine is under maintenance.";
    else if (in.amStatus == AmStatus::pendingHandover)
      v.detail = "This machine is being handed over and is not connectable.";
    else
      v.detail = "This machine has been decommissioned.";
  } else if (in.registeredWithRendezvous && in.activeSessionForThisUser) {
    v.state = MachineState::inUseByYou;
    v.label = "In use by you";
    v.primaryAction = "Reconnect";
    v.detail = "You have a session open on this machine.";
  } else if (in.registeredWithRendezvous) {
    v.state = MachineState::ready;
    v.label = "Powered on";
    v.primaryAction = "Connect";
    v.detail = "Registered and ready to connect.";
  } else if (in.powerOnRequested) {
    v.state = MachineState::starting;
    v.label = "Starting";
    v.primaryAction = "Starting\u2026";
    // Times are in seconds. Without a request time the elapsed time is zero.
    double since = in.powerOnRequestedAt.value_or(in.now);
    double ms = std::trunc((in.now - since) * 1000.0);
    // A clock that moved backwards, or a result that is not finite, gives 0. Very large values are
    // capped before the cast, which would otherwise be undefined.
    v.elapsedMs = std::isfinite(ms) && ms > 0 ? (ms > 9.2e18 ? INT64_MAX : int64_t(ms)) : 0;
    v.showsElapsed = true;
    v.detail = "Starting for " + MachineStartingText(v.elapsedMs) +
               " \u2014 this usually takes a minute or two.";
  } else {
    // Also covers amStatus values such as available or unknown when the machine is neither
    // registered nor starting.
    v.state = MachineState::offline;
    v.label = "Powered off";
    v.primaryAction = "Power on and connect";
    v.detail = "This machine is powered off.";
  }
  // Maintenance is decided by amStatus alone, so unconfirmed liveness does not matter there.
  if (!in.livenessKnown && v.state != MachineState::maintenance)
    v.detail += " Liveness not yet confirmed.";
  v.connectable = IsConnectable(v.state);
  return v;
}

} // namespace Quorvane::Account
