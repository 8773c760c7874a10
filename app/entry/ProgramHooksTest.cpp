// The program's check of its wiring: an unset hook is a fault unless the one list names it, and
// the list itself goes stale when what it names is set or never made.
#include "app/entry/ProgramHooks.h"

#include <gtest/gtest.h>

namespace Quorvane::Entry {
namespace {

TEST(ProgramHooks, UnsetHooksAreFaultsUnlessListedAndTheListMustBeCurrent) {
  const std::map<std::string, HookMembers> parts = {
      {"shell", {{"revealer", true}, {"panel", false}, {"links", false}}},
      {"panel", {{"files", false}, {"photos", true}}},
  };
  struct Case {
    const char* what;
    std::map<std::string, std::string> listed;
    std::vector<std::string> faults;
  };
  const Case cases[] = {
      {"nothing listed: every unset hook",
       {},
       {"panel.files: unset", "shell.panel: unset", "shell.links: unset"}},
      {"all listed: whole", {{"panel.files", "a"}, {"shell.links", "b"}, {"shell.panel", "c"}}, {}},
      {"a listed hook that is set",
       {{"panel.files", "a"}, {"shell.links", "b"}, {"shell.panel", "c"}, {"panel.photos", "d"}},
       {"panel.photos: set, but listed as left unset (d)"}},
      {"a listed hook of a part never made",
       {{"panel.files", "a"}, {"shell.links", "b"}, {"shell.panel", "c"}, {"input.view", "e"}},
       {"input.view: listed as left unset (e), but its part was not made"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(HookFaults(parts, c.listed), c.faults) << c.what;
}

} // namespace
} // namespace Quorvane::Entry
