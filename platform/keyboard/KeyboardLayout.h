#pragma once
// The user's keyboard layout: what character a key types with Shift, Caps Lock and the third
// level, what kind of physical keyboard it is laid out for, and when it changes. Built on
// libxkbcommon; XkbKeyboardLayout::FromNames makes a fixed named keymap (us, de, gb/pc105,
// jp/jp106 from xkeyboard-config) and is what tests use in place of the desktop's keymap.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

struct xkb_context;
struct xkb_keymap;
struct xkb_state;

namespace Quorvane::Platform {

enum class KeyboardShape : uint8_t { ansi = 0, iso = 1, jis = 2 };
// pc102, pc105 and the other ISO models → iso, jp106 → jis, everything else ansi.
KeyboardShape KeyboardShapeForModel(const std::string& model);

struct KeyLevels {
  bool shift = false;
  bool capsLock = false;
  bool level3 = false;
};

struct KeyTranslation {
  uint32_t codepoint = 0; // 0: none (a dead key, or a key that types nothing here)
  bool dead = false;      // a dead_* keysym
};

class KeyboardLayout {
public:
  virtual ~KeyboardLayout() = default;
  virtual bool HasKeymap() const = 0;
  virtual std::string LayoutName() const = 0; // the active layout's name ("English (US)")
  virtual KeyboardShape Shape() const = 0;
  // None when the key does not exist in the keymap.
  virtual std::optional<KeyTranslation> Translate(uint32_t evdevCode, KeyLevels levels) const = 0;
  // Called on the main thread after the keymap or the active layout changed.
  virtual void SetChangedHandler(std::function<void()> handler) = 0;
};

struct KeymapNames {
  std::string rules = "evdev";
  std::string model = "pc104";
  std::string layout = "us";
  std::string variant;
  std::string options;
};

class XkbKeyboardLayout final : public KeyboardLayout {
public:
  // None when xkeyboard-config cannot compile the names.
  static std::unique_ptr<XkbKeyboardLayout> FromNames(const KeymapNames& names);
  ~XkbKeyboardLayout() override;

  bool HasKeymap() const override { return keymap_ != nullptr; }
  std::string LayoutName() const override;
  KeyboardShape Shape() const override { return shape_; }
  std::optional<KeyTranslation> Translate(uint32_t evdevCode, KeyLevels levels) const override;
  void SetChangedHandler(std::function<void()> handler) override { changed_ = std::move(handler); }

  // Replaces the keymap (a layout switch) and tells the handler; false when the names fail.
  bool Reload(const KeymapNames& names);
  // Takes over a keymap made elsewhere (the display server's), with its shape and active layout,
  // and tells the handler. Takes one reference of `keymap`.
  void Adopt(xkb_keymap* keymap, KeyboardShape shape, uint32_t group);
  // An empty layout that adopts its keymaps (the display server's).
  static std::unique_ptr<XkbKeyboardLayout> Empty();
  void SelectGroup(uint32_t group); // the active layout of a multi-layout keymap

private:
  XkbKeyboardLayout() = default;
  bool Compile(const KeymapNames& names);
  void FindModifiers();

  xkb_context* context_ = nullptr;
  xkb_keymap* keymap_ = nullptr;
  xkb_state* state_ = nullptr; // scratch state, reset for each translation
  KeyboardShape shape_ = KeyboardShape::ansi;
  uint32_t group_ = 0;
  uint32_t shiftMask_ = 0, lockMask_ = 0, level3Mask_ = 0;
  std::function<void()> changed_;
};

} // namespace Quorvane::Platform
