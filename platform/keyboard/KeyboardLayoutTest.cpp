/*
 * Checks named keymaps through XkbKeyboardLayout: the characters on each level, dead keys,
 * keyboard shapes, names that fail and calls to the change handler. Make builds a layout from a
 * layout name and a model, and Cp reduces a translation to one number to compare. The expected
 * characters depend on the installed xkeyboard-config data.
 */
#include "platform/keyboard/KeyboardLayout.h"

#include <gtest/gtest.h>

namespace Quorvane::Platform {
namespace {

// evdev codes
constexpr uint32_t kQ = 16, kY = 21, kA = 30, k3 = 4, k6 = 7, kGrave = 41, kLessGreater = 86;

std::unique_ptr<XkbKeyboardLayout> Make(const char* layout, const char* model = "pc105") {
  KeymapNames names;
  names.layout = layout;
  names.model = model;
  auto l = XkbKeyboardLayout::FromNames(names);
  EXPECT_NE(l, nullptr) << layout;
  return l;
}

// Codepoint 0 already means a key that types nothing, so a key the keymap lacks gives 0xFFFFFFFF
// instead, which lies above the last Unicode codepoint, 0x10FFFF.
uint32_t Cp(const KeyboardLayout& l, uint32_t code, KeyLevels levels = {}) {
  auto t = l.Translate(code, levels);
  return t ? t->codepoint : 0xFFFFFFFF;
}

TEST(KeyboardLayoutTest, NamedKeymapsTranslateWithShiftLockAndLevel3) {
  auto us = Make("us", "pc104");
  EXPECT_EQ(Cp(*us, kA), U'a');
  EXPECT_EQ(Cp(*us, kA, {.shift = true}), U'A');
  EXPECT_EQ(Cp(*us, kA, {.capsLock = true}), U'A');
  EXPECT_EQ(Cp(*us, k3, {.shift = true}), U'#');
  EXPECT_EQ(Cp(*us, kQ, {.level3 = true}), U'q'); // us has no third level
  EXPECT_EQ(us->Shape(), KeyboardShape::ansi);

  auto de = Make("de");
  EXPECT_EQ(Cp(*de, kY), U'z'); // QWERTZ
  EXPECT_EQ(Cp(*de, kQ, {.level3 = true}), U'@');
  EXPECT_EQ(Cp(*de, kLessGreater), U'<');
  // Translate is called directly because Cp drops the dead flag, which alone tells a dead key from
  // one that types nothing.
  auto circumflex = de->Translate(kGrave, {});
  ASSERT_TRUE(circumflex.has_value());
  EXPECT_TRUE(circumflex->dead);
  EXPECT_EQ(circumflex->codepoint, 0u);
  EXPECT_EQ(de->Shape(), KeyboardShape::iso);
  EXPECT_EQ(de->LayoutName(), "German");

  auto gb = Make("gb");
  EXPECT_EQ(Cp(*gb, k3, {.shift = true}), U'£');
  EXPECT_NE(Cp(*gb, k3, {.level3 = true}), Cp(*gb, k3)); // gb has a third level

  auto jp = Make("jp", "jp106");
  EXPECT_EQ(jp->Shape(), KeyboardShape::jis);
}

TEST(KeyboardLayoutTest, UnknownNamesAndKeysGiveNothing) {
  KeymapNames bad;
  bad.layout = "no-such-layout-xyz";
  EXPECT_EQ(XkbKeyboardLayout::FromNames(bad), nullptr);
  auto us = Make("us");
  EXPECT_FALSE(us->Translate(0xFFFF, {}).has_value());
}

TEST(KeyboardLayoutTest, ModelsMapToTheirShape) {
  EXPECT_EQ(KeyboardShapeForModel("pc105"), KeyboardShape::iso);
  EXPECT_EQ(KeyboardShapeForModel("pc102"), KeyboardShape::iso);
  EXPECT_EQ(KeyboardShapeForModel("jp106"), KeyboardShape::jis);
  EXPECT_EQ(KeyboardShapeForModel("pc104"), KeyboardShape::ansi);
  EXPECT_EQ(KeyboardShapeForModel(""), KeyboardShape::ansi);
}

TEST(KeyboardLayoutTest, ReloadAndGroupSwitchTellTheHandler) {
  auto l = Make("us");
  int changes = 0;
  l->SetChangedHandler([&] { ++changes; });
  KeymapNames de;
  de.layout = "de";
  de.model = "pc105";
  ASSERT_TRUE(l->Reload(de));
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(Cp(*l, kY), U'z');
  KeymapNames two;
  two.layout = "us,de";
  // This second change makes the first group, us, the active one, so the Y key types y until
  // SelectGroup(1) turns to de as the third change.
  ASSERT_TRUE(l->Reload(two));
  EXPECT_EQ(Cp(*l, kY), U'y');
  l->SelectGroup(1);
  EXPECT_EQ(changes, 3);
  EXPECT_EQ(Cp(*l, kY), U'z');
  l->SelectGroup(7); // no such group: nothing changes
  EXPECT_EQ(changes, 3);
}

} // namespace
} // namespace Quorvane::Platform
