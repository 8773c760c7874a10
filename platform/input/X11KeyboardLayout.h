#pragma once
// The desktop's keyboard layout on X11: the server's keymap read with xkbcommon-x11 on a
// connection of our own, the physical kind from the model in _XKB_RULES_NAMES, the active layout
// from the server's state; re-read when GDK reports the keymap changed (setxkbmap, a layout
// switch) and when the root window's rules' names name another model.
//
// Threads: the GTK main thread only.

#include "platform/keyboard/KeyboardLayout.h"

#include <memory>

typedef struct xcb_connection_t xcb_connection_t;
typedef struct _GdkKeymap GdkKeymap;
typedef struct _GdkWindow GdkWindow;
typedef struct _GdkDisplay GdkDisplay;

namespace Quorvane::Platform {

class X11KeyboardLayout final : public KeyboardLayout {
public:
  // None when GDK's display is not X11 or the server has no XKB.
  static std::unique_ptr<X11KeyboardLayout> ForDefaultDisplay();
  ~X11KeyboardLayout() override;

  bool HasKeymap() const override { return inner_->HasKeymap(); }
  std::string LayoutName() const override { return inner_->LayoutName(); }
  KeyboardShape Shape() const override { return inner_->Shape(); }
  std::optional<KeyTranslation> Translate(uint32_t evdevCode, KeyLevels levels) const override {
    return inner_->Translate(evdevCode, levels);
  }
  void SetChangedHandler(std::function<void()> handler) override {
    inner_->SetChangedHandler(std::move(handler));
  }

  void Refresh();      // re-reads the keymap, model and active layout
  void RefreshGroup(); // re-reads only the active layout
  // A property of the root window changed (told by GDK's root filter).
  void RootPropertyChanged(unsigned long atom);
  std::string Model() const { return model_; }

private:
  X11KeyboardLayout() = default;
  void WatchRulesNames(GdkDisplay* display);
  std::string ReadModel() const;
  uint32_t ReadGroup() const;

  xcb_connection_t* conn_ = nullptr;
  int32_t deviceId_ = -1;
  struct xkb_context* context_ = nullptr;
  std::unique_ptr<XkbKeyboardLayout> inner_ = XkbKeyboardLayout::Empty();
  std::string model_;
  GdkKeymap* gdkKeymap_ = nullptr;
  unsigned long keysChanged_ = 0, stateChanged_ = 0;
  unsigned long rulesAtom_ = 0; // _XKB_RULES_NAMES
  GdkWindow* root_ = nullptr;   // filtered for its property changes
};

} // namespace Quorvane::Platform
