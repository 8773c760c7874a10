#pragma once
// Which members of the shell's environment the program's graph filled in, by name, so one check
// can tell a hook the graph forgot (the shell then runs with that piece silently missing) from
// one it leaves unset on purpose. Every other part's environment holds its required members by
// type (Platform::Required, references), so the compiler refuses a graph that leaves one out; the
// shell's, filled in turn by the account and support sides, is the one still checked here. The
// list names every member of its struct: the build counts the struct's members and stops when
// the list is shorter or longer, so a member added to the struct cannot go unchecked (a member
// named twice in the list shows as a fault).
//
// Threads: any (the list only reads the struct).

#include "app/shell/AppShell.h"

#include <cstddef>
#include <map>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace Quorvane::Entry {

namespace HookCount {
// Converts to a reference of any member's type, so braces of N of these make a struct of at
// least N members (the members past the last brace keep their defaults).
struct AnyMember {
  template <class T> operator T&() const&&;
};
template <class Struct, std::size_t... I> constexpr bool BracedBy(std::index_sequence<I...>) {
  return requires {
    Struct{(void(I), AnyMember{})...};
  };
}
// The count of a struct's members: the most braces it can be made from (fewer may not do, when
// a later member is a reference). A member the braces cannot make (a move-only one; no hook set
// has one) counts short, which HooksOf's check then reports rather than passes.
template <class Struct, std::size_t... N>
constexpr std::size_t MostBraces(std::index_sequence<N...>) {
  std::size_t most = 0;
  ((most = BracedBy<Struct>(std::make_index_sequence<N>{}) ? N : most), ...);
  return most;
}
template <class Struct> constexpr std::size_t MemberCount() {
  return MostBraces<Struct>(std::make_index_sequence<48>{});
}
// Whether the struct has exactly N members, as MemberCount would count them, for two brace
// checks rather than MemberCount's 48: the counts braces can make a struct from run without a
// gap up to its member count (the smallest is one past its last member without a default).
template <class Struct, std::size_t N> constexpr bool CountIs() {
  return BracedBy<Struct>(std::make_index_sequence<N>{}) &&
         !BracedBy<Struct>(std::make_index_sequence<N + 1>{});
}
} // namespace HookCount

// Each member's name and whether it is set.
using HookMembers = std::vector<std::pair<std::string, bool>>;

HookMembers HooksOf(const Shell::AppShell::Environment& env);
// The session controller's features that may be off (it checks its required parts itself, as it
// is made).
// USB sharing's options with the takeover question MakeAppUsb is given beside them.

// The unset members' names.
std::vector<std::string> UnsetNames(const HookMembers& members);

// The unset hooks of every part noted, as "part.member", against the one list of those left
// unset on purpose ("part.member" → why): each unset one not listed is a fault, and so is a
// listed one that is set after all or whose part was never noted (the list is stale).
std::vector<std::string> HookFaults(const std::map<std::string, HookMembers>& parts,
                                    const std::map<std::string, std::string>& leftUnset);

} // namespace Quorvane::Entry
