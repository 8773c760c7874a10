#pragma once
// Parsers and checks of outside input that have no daemon state: numbers, addresses, the power
// and update policies, the network and proxy requests, and tool output.
//
// Threads: pure functions.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <set>
#include <string>

namespace Quorvane::Kiosk {

using nlohmann::json;

// True for a JSON boolean true or the number 1.
bool IsTrue(const json& value);
// A JSON number (not a boolean) that is whole and lies in [min, max]; the range is checked on
// the double before any conversion, so 1e300 is refused rather than converted.
std::optional<int64_t> WholeNumber(const json& value, int64_t min, int64_t max);
std::optional<uint32_t> ParseQuad(const json& value);
std::string QuadString(uint32_t address);
bool UsableUnicast(uint32_t address);
// "HH:MM" -> minutes since midnight.
std::optional<int> ClockMinutes(const json& value);
// At most 7 whole numbers 0..6 -> distinct, ascending.
std::optional<json> Days(const json& value);
bool Absent(const json& object, const char* key);

json PowerDefault();
std::optional<json> PowerParse(const json& value);
json UpdatesDefault();
// The date (local time zone) on which the open window began, or nothing while it is closed.
std::optional<std::string> UpdateWindowKey(const json& window, double wallSeconds);
std::optional<json> UpdatesParse(const json& value);

// {adapter, dhcp, dns, [ip, prefix, mask, gateway]}.
std::optional<json> NetParse(const json& request);
bool HostnameValid(const std::string& host);
// {mode: none} | {mode: auto, pacUrl} | {mode: manual, host, port, bypass, excludeSimple}.
std::optional<json> ProxyParse(const json& request);

// Zone names from tzdata.zi ("Z name" lines and the names of "L target name" links).
std::set<std::string> ZoneNamesFromTzdata(const std::string& text);
// The clock offset in milliseconds from `ntpdig -j` output.
std::optional<double> NtpdigOffsetMs(const std::string& output);

// Power policy as files: the systemd calendar day list, the Xorg blanking drop-in and the logind
// idle drop-in.
std::string CalendarDays(const json& days);
std::string PowerXorgText(const json& policy);
std::string PowerLogindText(const json& policy);

} // namespace Quorvane::Kiosk
