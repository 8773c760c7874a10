// The program's check of its wiring: an unset hook is a fault unless the one list names it, and
// the list itself goes stale when what it names is set or never made.
#include "app/entry/ProgramHooks.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace Quorvane::Entry {
namespace {

// The member count each HooksOf list is held to, over the kinds of member the hook sets have.
struct Executor {
  virtual ~Executor() = default;
  virtual void Run() = 0;
};
struct Plain {
  int* main = nullptr;
  std::function<void(std::string_view)> log;
  std::string root;
};
struct WithValues {
  std::optional<std::string> userName;
  std::filesystem::path folder = "/tmp";
  std::array<uint8_t, 16> id{};
  Plain nested; // one member, not its three
  std::map<std::string, int> table;
  bool flag = true;
  std::shared_ptr<int> shared;
};
// References without defaults: no fewer braces than members make it.
struct WithReferences {
  Executor& main;
  std::string& text;
  std::function<void()> done;
};
struct OneAfterAnother {
  std::function<bool()> first, second, third;
};

TEST(ProgramHooks, EachHookSetsMembersAreCountedWhateverTheirKind) {
  EXPECT_EQ(HookCount::MemberCount<Plain>(), 3u);
  EXPECT_EQ(HookCount::MemberCount<WithValues>(), 7u);
  EXPECT_EQ(HookCount::MemberCount<WithReferences>(), 3u);
  EXPECT_EQ(HookCount::MemberCount<OneAfterAnother>(), 3u);
}

// The build's own check holds each list to one count with two brace checks, which must agree
// with the count above on either side of it.
template <class Struct> void ExpectCountIsOnlyItsCount() {
  constexpr std::size_t count = HookCount::MemberCount<Struct>();
  EXPECT_TRUE((HookCount::CountIs<Struct, count>()));
  EXPECT_FALSE((HookCount::CountIs<Struct, count - 1>()));
  EXPECT_FALSE((HookCount::CountIs<Struct, count + 1>()));
  EXPECT_FALSE((HookCount::CountIs<Struct, 0>()));
}

TEST(ProgramHooks, TheBuildsCheckAcceptsOnlyEachHookSetsCount) {
  ExpectCountIsOnlyItsCount<Plain>();
  ExpectCountIsOnlyItsCount<WithValues>();
  ExpectCountIsOnlyItsCount<WithReferences>();
  ExpectCountIsOnlyItsCount<OneAfterAnother>();
}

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
