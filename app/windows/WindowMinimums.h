#pragma once
// The app's windows keep a minimum size of 640 x 360, set at launch and again whenever the app
// becomes the active one (a window of another application had the focus, now one of ours has it),
// except a window in kiosk full screen, which keeps its own.
//
// Threads: the GTK main thread only.

#include <functional>
#include <vector>

typedef struct _GtkApplication GtkApplication;
typedef struct _GtkWindow GtkWindow;

namespace Quorvane::Entry {

inline constexpr int kMinimumWindowWidth = 640;
inline constexpr int kMinimumWindowHeight = 360;

// `keepsOwn` answers for a window in kiosk full screen; none: no window is.
void ApplyMinimumWindowSizes(const std::vector<GtkWindow*>& windows,
                             const std::function<bool(GtkWindow*)>& keepsOwn);
std::vector<GtkWindow*> ApplicationWindows(GtkApplication* app);
// Whether a window of the application other than `except` is showing.
bool OtherWindowShowing(GtkApplication* app, GtkWindow* except);

// Calls `becameActive` when one of the application's windows gains the focus while none of them
// had it, and `resignedActive` (when given) when the last of them loses it. Windows added later
// are watched too.
class AppActivationWatch {
public:
  AppActivationWatch(GtkApplication* app, std::function<void()> becameActive,
                     std::function<void()> resignedActive = nullptr);
  ~AppActivationWatch();
  AppActivationWatch(const AppActivationWatch&) = delete;
  AppActivationWatch& operator=(const AppActivationWatch&) = delete;

private:
  void Watch(GtkWindow* window);
  void Changed();

  GtkApplication* app_;
  std::function<void()> becameActive_;
  std::function<void()> resignedActive_;
  unsigned long addedHandler_ = 0;
  std::vector<std::pair<GtkWindow*, unsigned long>> watched_;
  bool active_ = false;
};

} // namespace Quorvane::Entry
