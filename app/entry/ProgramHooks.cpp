/*
 * Lists the members of the shell's environment with whether each is set, and compares such lists
 * with the hooks left unset on purpose. HooksOf describes each member as an entry, and Listed
 * checks their number at build time and repeats at run time before flattening them into name and
 * flag pairs. HookFaults then reads those pairs through UnsetNames, in both directions: unset but
 * not excused, and excused but not unset.
 */
#include "app/entry/ProgramHooks.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <set>
#include <type_traits>
#include <utility>

namespace Quorvane::Entry {
namespace {

// One entry of a struct's list: a member by name and address, whether it is set, and for a
// struct member the entries of its own list.
struct Entry {
  std::string name;
  // The member's address inside the caller's struct, compared but not read through; it exposes a
  // member listed twice under different names.
  const void* at = nullptr;
  bool set = false;
  // Empty for a plain member. When filled, these entries stand in for the member itself in the
  // final list.
  HookMembers nested;
};

// The member is taken by reference because a copy would have another address and defeat the repeat
// check. The cast also admits types whose conversion to bool is explicit, such as std::function,
// which is false when empty.
template <class T> Entry Set(const char* name, const T& member) {
  return {name, &member, static_cast<bool>(member), {}};
}
// A setting whose every value is one the program may run with (its default is the program's).
template <class T> Entry Value(const char* name, const T& member) {
  return {name, &member, true, {}};
}

// The list of `Struct`'s members: it must name each of them (the build counts them), each once.
template <class Struct, std::size_t N> HookMembers Listed(const Struct&, Entry (&&entries)[N]) {
  static_assert(std::is_aggregate_v<Struct>, "a hook set is checked member by member: make it an "
                                             "aggregate (public members, no constructors)");
  // The count alone can't catch a list that repeats one member and omits another, since the total
  // still matches; the sets below cover that case.
  static_assert(HookCount::CountIs<Struct, N>(),
                "this struct's HooksOf list does not name each of its members: a member was "
                "added to (or removed from) the struct and not to its list");
  HookMembers members;
  std::set<const void*> seen;
  std::set<std::string> names;
  for (auto& entry : entries) {
    // The repeat is added as an unset member, so it surfaces through UnsetNames like a forgotten
    // hook. Listing "main" twice yields "main (named twice in its list)" with false.
    if (!seen.insert(entry.at).second || !names.insert(entry.name).second)
      members.emplace_back(entry.name + " (named twice in its list)", false);
    // Moving the name out is harmless, because the loop below has nothing to visit when the nested
    // list is empty.
    if (entry.nested.empty())
      members.emplace_back(std::move(entry.name), entry.set);
    for (auto& [name, set] : entry.nested)
      members.emplace_back(entry.name + "." + name, set);
  }
  return members;
}

} // namespace

HookMembers HooksOf(const Shell::AppShell::Environment& e) {
  // The flags are a snapshot taken at this call, so hooks filled in later need a new one. The
  // names are also the keys the list of excused hooks must use after "shell." or whatever the part
  // is called.
  return Listed(e, {Set("main", e.main),
                    Set("clock", e.clock),
                    Set("stream", e.stream),
                    Set("kiosk", e.kiosk),
                    Set("surface", e.surface),
                    Set("presentation", e.presentation),
                    Set("networkHealth", e.networkHealth),
                    Set("clientView", e.clientView),
                    Set("panel", e.panel),
                    Set("revealer", e.revealer),
                    Set("screens", e.screens),
                    Value("probes", e.probes),
                    Set("cameras", e.cameras),
                    Set("log", e.log),
                    Set("clearRemoteSession", e.clearRemoteSession),
                    Set("logFilePath", e.logFilePath),
                    Set("clearStoredSession", e.clearStoredSession),
                    Value("clientUIBundled", e.clientUIBundled),
                    Set("accounts", e.accounts),
                    Set("branding", e.branding),
                    Set("machines", e.machines),
                    Set("api", e.api),
                    Set("makeConnectFlow", e.makeConnectFlow),
                    Set("controls", e.controls),
                    Set("support", e.support),
                    Set("diagnostics", e.diagnostics),
                    Set("updates", e.updates),
                    Set("terminal", e.terminal),
                    Set("quit", e.quit),
                    Set("links", e.links),
                    Set("pasteboard", e.pasteboard),
                    Set("settings", e.settings),
                    Set("setRemoteSession", e.setRemoteSession),
                    Set("truncateLog", e.truncateLog),
                    Set("resetMicPermission", e.resetMicPermission),
                    Set("supportCodeSource", e.supportCodeSource),
                    Set("newTraceId", e.newTraceId)});
}

std::vector<std::string> UnsetNames(const HookMembers& members) {
  std::vector<std::string> unset;
  for (const auto& [name, set] : members)
    if (!set)
      unset.push_back(name);
  return unset;
}

std::vector<std::string> HookFaults(const std::map<std::string, HookMembers>& parts,
                                    const std::map<std::string, std::string>& leftUnset) {
  std::vector<std::string> faults;
  // Faults follow the map's order of parts, then list order within a part: "panel.files" comes
  // before "shell.panel" and "shell.links".
  for (const auto& [part, members] : parts)
    for (const auto& name : UnsetNames(members))
      if (!leftUnset.count(part + "." + name))
        faults.push_back(part + "." + name + ": unset");
  for (const auto& [hook, why] : leftUnset) {
    // Only the first dot separates part from member, so a nested "shell.a.b" looks up "a.b" in
    // "shell".
    const auto dot = hook.find('.');
    const auto found = parts.find(hook.substr(0, dot));
    if (found == parts.end()) {
      faults.push_back(hook + ": listed as left unset (" + why + "), but its part was not made");
      // There is no member list to search for a part that was not noted, so the iterator must not
      // be used below.
      continue;
    }
    const auto unset = UnsetNames(found->second);
    if (std::find(unset.begin(), unset.end(), hook.substr(dot + 1)) == unset.end())
      faults.push_back(hook + ": set, but listed as left unset (" + why + ")");
  }
  return faults;
}

} // namespace Quorvane::Entry
