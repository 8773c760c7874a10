#pragma once
// What the user can do with a machine. The accounts' machine-state rule and connect flow judge
// it; the shell's machine directory hands it to the page. It lives here, the lower of the two
// folders, and only in a header, so that the accounts' value library shares it without linking
// the shell.
//
// Two spellings leave the program and each has readers that rely on it:
//  - the raw value, the connect outcome's "state" ("inUseByYou");
//  - the page word, a machine record's "state", which the product page compares and turns into
//    a style class ("in-use-by-you").
// Both come from the one table below, so a new state cannot get one spelling and miss the other.
//
// Pure values: any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Quorvane::Shell {

enum class MachineState { ready, inUseByYou, starting, offline, maintenance };

struct MachineStateWords {
  MachineState state;
  const char* raw;
  const char* page;
};

inline constexpr std::array<MachineStateWords, 5> kMachineStateWords{{
    {MachineState::ready, "ready", "ready"},
    {MachineState::inUseByYou, "inUseByYou", "in-use-by-you"},
    {MachineState::starting, "starting", "starting"},
    {MachineState::offline, "offline", "offline"},
    {MachineState::maintenance, "maintenance", "maintenance"},
}};

// A value outside the enumeration reads as offline: the state that offers no connect.
constexpr const MachineStateWords& MachineStateWordsOf(MachineState state) {
  for (const MachineStateWords& words : kMachineStateWords)
    if (words.state == state)
      return words;
  return kMachineStateWords[3];
}

constexpr const char* MachineStateRaw(MachineState state) {
  return MachineStateWordsOf(state).raw;
}

// Exact and case-sensitive: only a raw value parses, never a page word.
constexpr std::optional<MachineState> ParseMachineState(std::string_view raw) {
  for (const MachineStateWords& words : kMachineStateWords)
    if (raw == words.raw)
      return words.state;
  return std::nullopt;
}

constexpr const char* MachineStatePageWord(MachineState state) {
  return MachineStateWordsOf(state).page;
}

constexpr bool IsConnectable(MachineState state) {
  return state == MachineState::ready || state == MachineState::inUseByYou;
}

// What the accounts' machine-state rule makes of a machine; the page shows the first five.
struct MachineStateView {
  MachineState state = MachineState::offline;
  std::string label, detail, primaryAction;
  bool connectable = false;
  bool isError = false;
  bool showsElapsed = false;
  int64_t elapsedMs = 0;
};

} // namespace Quorvane::Shell
