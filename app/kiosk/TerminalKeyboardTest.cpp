// The keyboard operations on a scripted layout set, setxkbmap's lists, and xkb-data's catalogue.
#include "app/kiosk/TerminalKeyboard.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using namespace Quorvane::Kiosk;
using nlohmann::json;

namespace {

struct ScriptedKeyboard : KeyboardLayouts {
  // "fr" has an empty name, so the report is expected to show and sort it by its id. "braille"
  // carries false in the last field and is expected to be missing from the report.
  std::vector<KeyboardLayoutInfo> installed{{"us", "English (US)", true},
                                            {"de", "german", true},
                                            {"fr", "", true},
                                            {"braille", "Braille", false}};
  std::vector<std::string> enabled{"us"};
  std::optional<std::string> current = "us";
  std::optional<std::string> enableError, selectError;
  std::vector<std::string> calls;
  std::vector<KeyboardLayoutInfo> Installed() override { return installed; }
  std::vector<std::string> Enabled() override { return enabled; }
  std::optional<std::string> Current() override { return current; }
  // The returned text is the error, and none means success. The call is recorded first, so a
  // failed attempt still shows in calls while enabled stays as it was.
  std::optional<std::string> Enable(const std::string& id) override {
    calls.push_back("enable " + id);
    if (!enableError)
      enabled.push_back(id);
    return enableError;
  }
  std::optional<std::string> Select(const std::string& id) override {
    calls.push_back("select " + id);
    if (!selectError)
      current = id;
    return selectError;
  }
};

TEST(TerminalKeyboardTest, ReportSortsByNameIgnoringCaseAndLeavesOutUnselectableLayouts) {
  ScriptedKeyboard keyboard;
  EXPECT_EQ(KeyboardReport(keyboard), json::parse(R"J({"ok":true,"current":"us","layouts":[
    {"id":"us","name":"English (US)","enabled":true,"selected":true},
    {"id":"fr","name":"fr","enabled":false,"selected":false},
    {"id":"de","name":"german","enabled":false,"selected":false}]})J"));
  // With no current layout the report must still hold a "current" key, as empty text, and mark no
  // entry as selected.
  keyboard.current.reset();
  json report = KeyboardReport(keyboard);
  EXPECT_EQ(report["current"], "");
  for (const json& l : report["layouts"])
    EXPECT_FALSE(l["selected"].get<bool>());
}

// Each row gives the argument, the expected reply, the expected calls in order and the expected
// log line, with nullptr for none. 201 characters are "invalid", while 200 pass the length check
// and fail only as "unknown_layout". "us" is already enabled, so it is selected without an enable
// call.
TEST(TerminalKeyboardTest, SetKeyboardTable) {
  struct Case {
    json argument;
    const char* reply;
    std::vector<std::string> calls;
    const char* line;
  } cases[] = {
      {json(), R"({"ok":false,"error":"invalid"})", {}, nullptr},
      {json(7), R"({"ok":false,"error":"invalid"})", {}, nullptr},
      {json(true), R"({"ok":false,"error":"invalid"})", {}, nullptr},
      {json(""), R"({"ok":false,"error":"invalid"})", {}, nullptr},
      {json(std::string(201, 'a')), R"({"ok":false,"error":"invalid"})", {}, nullptr},
      {json(std::string(200, 'a')), R"({"ok":false,"error":"unknown_layout"})", {}, nullptr},
      {json("ibus-anthy"), R"({"ok":false,"error":"unknown_layout"})", {}, nullptr},
      {json("us"), R"({"ok":true})", {"select us"}, "[Terminal] keyboard layout: us"},
      {json("de"), R"({"ok":true})", {"enable de", "select de"}, "[Terminal] keyboard layout: de"},
      // Not listed, but still enabled and selected when asked for by id.
      {json("braille"),
       R"({"ok":true})",
       {"enable braille", "select braille"},
       "[Terminal] keyboard layout: braille"},
  };
  for (const Case& c : cases) {
    // A new keyboard for each row keeps one row's calls and enabled layouts out of the next.
    ScriptedKeyboard keyboard;
    std::vector<std::string> lines;
    json reply = SetKeyboard(
        keyboard, c.argument,
        [&](std::string_view t, std::optional<Quorvane::CSLevel>) { lines.emplace_back(t); });
    // The argument is cut to 20 characters so that the 200-character rows don't flood a failure
    // message.
    EXPECT_EQ(reply, json::parse(c.reply)) << c.argument.dump().substr(0, 20);
    EXPECT_EQ(keyboard.calls, c.calls);
    EXPECT_EQ(lines.size(), c.line ? 1u : 0u);
    // The count check above does not stop the test, so an empty list must not be indexed here.
    if (c.line && !lines.empty()) {
      EXPECT_EQ(lines[0], c.line);
    }
  }
  // From here one keyboard is used for both failures, so enableError has to be cleared before the
  // select failure can be reached.
  ScriptedKeyboard keyboard;
  keyboard.enableError = "setxkbmap: bad";
  std::vector<std::pair<std::string, std::optional<Quorvane::CSLevel>>> lines;
  auto log = [&](std::string_view t, std::optional<Quorvane::CSLevel> l) {
    lines.emplace_back(t, l);
  };
  EXPECT_EQ(SetKeyboard(keyboard, "de", log), json::parse(R"({"ok":false,"error":"failed"})"));
  EXPECT_EQ(lines.back().first, "[Terminal] keyboard de could not be enabled: setxkbmap: bad");
  EXPECT_EQ(lines.back().second, Quorvane::CSLevel::warning);
  keyboard.enableError.reset();
  keyboard.selectError = "refused";
  EXPECT_EQ(SetKeyboard(keyboard, "fr", log), json::parse(R"({"ok":false,"error":"failed"})"));
  EXPECT_EQ(lines.back().first, "[Terminal] keyboard fr could not be selected: refused");
  EXPECT_EQ(keyboard.enabled.back(), "fr") << "an enabled layout stays enabled";
}

TEST(TerminalKeyboardTest, SetxkbmapListsAndTheInstalledCatalogue) {
  // Layouts and variants pair up by position: the empty text before the comma belongs to "us", and
  // "nodeadkeys" to "de".
  EXPECT_EQ(LayoutIds("us,de", ",nodeadkeys"), (std::vector<std::string>{"us", "de(nodeadkeys)"}));
  EXPECT_EQ(LayoutIds("us", ""), std::vector<std::string>{"us"});
  EXPECT_EQ(LayoutIds("", ""), std::vector<std::string>{});
  EXPECT_EQ(ReadXkbCatalogue("<xkbConfigRegistry><layoutList>"), std::vector<KeyboardLayoutInfo>{})
      << "a broken catalogue lists nothing";

  // This part reads the machine's own catalogue, so the test fails where xkb-data is not
  // installed.
  std::ifstream in("/usr/share/X11/xkb/rules/evdev.xml");
  ASSERT_TRUE(in) << "xkb-data's catalogue";
  std::stringstream text;
  text << in.rdbuf();
  std::vector<KeyboardLayoutInfo> installed = ReadXkbCatalogue(text.str());
  // The pointer leads into installed, so that vector must not change while a result is in use.
  // Null means not found, hence the ASSERT_NE before each dereference.
  auto find = [&](const std::string& id) -> const KeyboardLayoutInfo* {
    for (const auto& l : installed)
      if (l.id == id)
        return &l;
    return nullptr;
  };
  ASSERT_NE(find("us"), nullptr);
  EXPECT_EQ(find("us")->name, "English (US)");
  ASSERT_NE(find("de(nodeadkeys)"), nullptr);
  EXPECT_EQ(find("de(nodeadkeys)")->name, "German (no dead keys)");
  // A lower bound, because the number of layouts differs between xkb-data versions.
  EXPECT_GT(installed.size(), 300u);
}

TEST(TerminalKeyboardTest, ChoicesAreSavedAndAppliedAgainAtTheNextStart) {
  Quorvane::Platform::MemorySettings settings;
  auto inner = std::make_shared<ScriptedKeyboard>();
  // The wrapper passes calls on to inner and stores the outcome in settings. The saved list holds
  // "us" too, which was enabled before the choice was made.
  SavedKeyboardLayouts saved(inner, settings);
  EXPECT_EQ(SetKeyboard(saved, "de", {}), json::parse(R"({"ok":true})"));
  EXPECT_EQ(settings.Get(kKeyboardSettingsKey),
            json::parse(R"({"enabled":["us","de"],"current":"de"})"));

  ScriptedKeyboard fresh; // the next session starts with the system's layout
  RestoreKeyboard(fresh, settings, {});
  // "us" is saved as enabled but is already enabled in the new session, so only "de" needs a call,
  // and it is enabled before it is selected.
  EXPECT_EQ(fresh.calls, (std::vector<std::string>{"enable de", "select de"}));
  EXPECT_EQ(fresh.current, "de");

  // A tampered file: unknown ids and other types are skipped, never passed on.
  settings.Set(kKeyboardSettingsKey,
               json::parse(R"({"enabled":["us","-rules evil",7,"fr"],"current":"x;y"})"));
  ScriptedKeyboard third;
  std::vector<std::string> lines;
  RestoreKeyboard(third, settings, [&](std::string_view t, std::optional<Quorvane::CSLevel>) {
    lines.emplace_back(t);
  });
  // "us" is already enabled, and the second and third entries are skipped. That leaves "fr" to
  // enable, and the unknown current id leads to no select call.
  EXPECT_EQ(third.calls, std::vector<std::string>{"enable fr"});
  EXPECT_TRUE(lines.empty());
  // A saved value that is not an object at all must lead to no calls.
  settings.Set(kKeyboardSettingsKey, json("garbage"));
  ScriptedKeyboard fourth;
  RestoreKeyboard(fourth, settings, {});
  EXPECT_TRUE(fourth.calls.empty());
}

} // namespace
