/*
 * Turns evdev key codes into the character or dead key they produce under an xkb keymap, and
 * classes the keyboard's physical shape by model name. A keymap arrives either compiled from names
 * (FromNames, Reload) or handed over ready-made (Adopt); both paths replace the keymap, its state
 * and the shape, then read the modifier masks again. Translate depends on those masks and on the
 * selected group. Reload, Adopt and SelectGroup call changed_, when one is set, after the new
 * values are in place, so the callback can query the layout at once.
 */
#include "platform/keyboard/KeyboardLayout.h"

#include <xkbcommon/xkbcommon.h>

#include <array>

namespace Quorvane::Platform {

KeyboardShape KeyboardShapeForModel(const std::string& model) {
  if (model == "jp106")
    return KeyboardShape::jis;
  // The ISO models of xkeyboard-config: the 102/105-key PC boards and their vendor variants.
  static constexpr std::array<const char*, 6> kIso = {"pc102",      "pc105",     "abnt2",
                                                      "pc105+inet", "macintosh", "chromebook"};
  for (const char* m : kIso)
    if (model == m)
      return KeyboardShape::iso;
  // A prefix test, so a model with a suffix after pc105 or pc102 still counts as ISO, while
  // "pc104" falls through to ANSI.
  if (model.rfind("pc105", 0) == 0 || model.rfind("pc102", 0) == 0)
    return KeyboardShape::iso;
  return KeyboardShape::ansi;
}

std::unique_ptr<XkbKeyboardLayout> XkbKeyboardLayout::FromNames(const KeymapNames& names) {
  std::unique_ptr<XkbKeyboardLayout> layout(new XkbKeyboardLayout());
  // The flag keeps XKB_DEFAULT_* environment variables from altering which keymap the names give.
  layout->context_ = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
  if (!layout->context_)
    return nullptr;
  // A name that does not compile is reported to the caller; libxkbcommon's own lines add nothing.
  xkb_context_set_log_level(layout->context_, XKB_LOG_LEVEL_CRITICAL);
  if (!layout->Compile(names))
    return nullptr;
  return layout;
}

XkbKeyboardLayout::~XkbKeyboardLayout() {
  xkb_state_unref(state_);
  xkb_keymap_unref(keymap_);
  xkb_context_unref(context_);
}

bool XkbKeyboardLayout::Compile(const KeymapNames& names) {
  // A layout from Empty has no context until its first compile.
  if (!context_) {
    context_ = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
    if (!context_)
      return false;
    xkb_context_set_log_level(context_, XKB_LOG_LEVEL_CRITICAL);
  }
  xkb_rule_names rmlvo{};
  rmlvo.rules = names.rules.c_str();
  rmlvo.model = names.model.c_str();
  rmlvo.layout = names.layout.c_str();
  rmlvo.variant = names.variant.c_str();
  rmlvo.options = names.options.c_str();
  xkb_keymap* keymap = xkb_keymap_new_from_names(context_, &rmlvo, XKB_KEYMAP_COMPILE_NO_FLAGS);
  if (!keymap)
    return false;
  xkb_state* state = xkb_state_new(keymap);
  if (!state) {
    xkb_keymap_unref(keymap);
    return false;
  }
  // The old pair is released only once the new keymap and state both exist, so a failed compile
  // leaves the previous layout working.
  xkb_state_unref(state_);
  xkb_keymap_unref(keymap_);
  keymap_ = keymap;
  state_ = state;
  shape_ = KeyboardShapeForModel(names.model);
  group_ = 0;
  FindModifiers();
  return true;
}

// The third level is whatever real modifier the key carrying ISO_Level3_Shift sets; Mod5 in the
// stock keymaps, but read from the keymap rather than assumed.
void XkbKeyboardLayout::FindModifiers() {
  auto mask = [&](const char* name) -> uint32_t {
    xkb_mod_index_t i = xkb_keymap_mod_get_index(keymap_, name);
    // Turns an index into a bit: index 0 gives 0x01, index 7 gives 0x80. An absent modifier gives
    // 0, which has no effect when combined.
    return i == XKB_MOD_INVALID ? 0 : (1u << i);
  };
  shiftMask_ = mask(XKB_MOD_NAME_SHIFT);
  lockMask_ = mask(XKB_MOD_NAME_CAPS);
  level3Mask_ = 0;
  xkb_keycode_t min = xkb_keymap_min_keycode(keymap_), max = xkb_keymap_max_keycode(keymap_);
  for (xkb_keycode_t kc = min; kc <= max && !level3Mask_; ++kc) {
    const xkb_keysym_t* syms = nullptr;
    int n = xkb_keymap_key_get_syms_by_level(keymap_, kc, 0, 0, &syms);
    if (n != 1 || syms[0] != XKB_KEY_ISO_Level3_Shift)
      continue;
    // Pressing the key in a scratch state shows which modifiers it sets, without disturbing
    // state_.
    xkb_state* probe = xkb_state_new(keymap_);
    xkb_state_update_key(probe, kc, XKB_KEY_DOWN);
    level3Mask_ = static_cast<uint32_t>(xkb_state_serialize_mods(probe, XKB_STATE_MODS_DEPRESSED));
    xkb_state_unref(probe);
  }
  if (!level3Mask_)
    level3Mask_ = mask("Mod5");
}

std::string XkbKeyboardLayout::LayoutName() const {
  const char* name = keymap_ ? xkb_keymap_layout_get_name(keymap_, group_) : nullptr;
  return name ? name : "";
}

std::optional<KeyTranslation> XkbKeyboardLayout::Translate(uint32_t evdevCode,
                                                           KeyLevels levels) const {
  if (!keymap_)
    return std::nullopt;
  xkb_keycode_t kc = evdevCode + 8; // X11 and xkb keycodes are evdev codes offset by 8
  if (kc < xkb_keymap_min_keycode(keymap_) || kc > xkb_keymap_max_keycode(keymap_) ||
      xkb_keymap_num_layouts_for_key(keymap_, kc) == 0)
    return std::nullopt;
  uint32_t depressed = (levels.shift ? shiftMask_ : 0) | (levels.level3 ? level3Mask_ : 0);
  uint32_t locked = levels.capsLock ? lockMask_ : 0;
  // Caps Lock goes in as locked and Shift as depressed, as on a real keyboard. Although the method
  // is const, this writes the shared state_, so calls on one layout must not overlap.
  xkb_state_update_mask(state_, depressed, 0, locked, 0, 0, group_);
  KeyTranslation out;
  xkb_keysym_t sym = xkb_state_key_get_one_sym(state_, kc);
  // dead_grave .. dead_longsolidusoverlay: the whole dead-key block.
  if (sym >= 0xfe50 && sym <= 0xfe93) {
    out.dead = true;
  } else {
    out.codepoint = xkb_state_key_get_utf32(state_, kc);
  }
  xkb_state_update_mask(state_, 0, 0, 0, 0, 0, group_);
  return out;
}

std::unique_ptr<XkbKeyboardLayout> XkbKeyboardLayout::Empty() {
  std::unique_ptr<XkbKeyboardLayout> layout(new XkbKeyboardLayout());
  return layout;
}

// Takes over the caller's reference to keymap, even on failure, when the old layout stays and
// changed_ is not called. A null keymap clears the layout, after which Translate returns none.
void XkbKeyboardLayout::Adopt(xkb_keymap* keymap, KeyboardShape shape, uint32_t group) {
  xkb_state* state = keymap ? xkb_state_new(keymap) : nullptr;
  if (keymap && !state) {
    xkb_keymap_unref(keymap);
    return;
  }
  xkb_state_unref(state_);
  xkb_keymap_unref(keymap_);
  keymap_ = state ? keymap : nullptr;
  state_ = state;
  shape_ = shape;
  // A group the keymap lacks becomes 0: with two layouts, 1 is kept and 2 turns into 0.
  group_ = keymap_ && group < xkb_keymap_num_layouts(keymap_) ? group : 0;
  if (keymap_)
    FindModifiers();
  if (changed_)
    changed_();
}

bool XkbKeyboardLayout::Reload(const KeymapNames& names) {
  if (!Compile(names))
    return false;
  if (changed_)
    changed_();
  return true;
}

void XkbKeyboardLayout::SelectGroup(uint32_t group) {
  if (!keymap_ || group >= xkb_keymap_num_layouts(keymap_) || group == group_)
    return;
  group_ = group;
  if (changed_)
    changed_();
}

} // namespace Quorvane::Platform
