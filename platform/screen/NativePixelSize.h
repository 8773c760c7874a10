#pragma once
// The display's native pixel size: the preferred mode of the RandR output that shows the window
// (the one with the largest overlap), else its current mode; 1920 x 1080 without an X screen or
// output. Sizes beyond 65535 pixels are cut to 65535.
//
// Threads: main thread (GDK).

#include <cstdint>
#include <optional>
#include <utility>

typedef struct _GtkWidget GtkWidget;

namespace Quorvane::Platform {

inline constexpr std::pair<uint16_t, uint16_t> kFallbackPixelSize{1920, 1080};
std::pair<uint16_t, uint16_t> NativePixelSize(GtkWidget* window = nullptr);

struct PixelArea {
  int x = 0, y = 0, width = 1, height = 1; // root-window coordinates
};
// The RandR answer alone for an X display (an Xlib Display*): none without the extension or a
// connected output.
std::optional<std::pair<uint16_t, uint16_t>> RandrNativeSize(void* xdisplay, PixelArea area);

} // namespace Quorvane::Platform
