/*
 * Finds the pixel size of the monitor that shows the largest part of a window. Each connected
 * output with a CRTC is measured against the window's frame, and the winner gives the size of its
 * preferred mode, not of the CRTC's rectangle. NativePixelSize supplies the display and the frame,
 * and puts the fallback size in place of a missing answer.
 */
#include "platform/screen/NativePixelSize.h"

#include <X11/extensions/Xrandr.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <optional>

namespace Quorvane::Platform {
namespace {

// Caps instead of wrapping: 70000 becomes 65535, where a bare cast would give 4464.
uint16_t Cut(unsigned value) {
  return static_cast<uint16_t>(std::min(value, 65535u));
}

const XRRModeInfo* ModeById(XRRScreenResources* resources, RRMode id) {
  for (int i = 0; i < resources->nmode; ++i)
    if (resources->modes[i].id == id)
      return &resources->modes[i];
  return nullptr;
}

// Overlap of the CRTC with the window's rectangle (root coordinates).
long Overlap(const XRRCrtcInfo* crtc, const PixelArea& area) {
  const long x0 = std::max<long>(crtc->x, area.x), y0 = std::max<long>(crtc->y, area.y);
  const long x1 = std::min<long>(long(crtc->x) + crtc->width, long(area.x) + area.width);
  const long y1 = std::min<long>(long(crtc->y) + crtc->height, long(area.y) + area.height);
  // Both sides are tested because two negative differences would multiply to a positive area. A
  // window 400 wide at x = 1800 has 120 columns on a CRTC spanning 0 to 1920 and 280 on its right
  // neighbour, which wins at equal heights.
  return x1 > x0 && y1 > y0 ? (x1 - x0) * (y1 - y0) : 0;
}

} // namespace

std::pair<uint16_t, uint16_t> NativePixelSize(GtkWidget* window) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display))
    return kFallbackPixelSize;
  PixelArea area;
  if (window && gtk_widget_get_window(window)) {
    GdkRectangle frame;
    gdk_window_get_frame_extents(gtk_widget_get_window(window), &frame);
    area = {frame.x, frame.y, frame.width, frame.height};
  }
  return RandrNativeSize(gdk_x11_display_get_xdisplay(display), area).value_or(kFallbackPixelSize);
}

std::optional<std::pair<uint16_t, uint16_t>> RandrNativeSize(void* xdisplay, PixelArea area) {
  auto* x = static_cast<Display*>(xdisplay);
  if (!x)
    return std::nullopt;
  int eventBase = 0, errorBase = 0;
  if (!XRRQueryExtension(x, &eventBase, &errorBase))
    return std::nullopt;
  // The Current variant returns what the server already knows, without the slow probing of the
  // outputs.
  XRRScreenResources* resources = XRRGetScreenResourcesCurrent(x, DefaultRootWindow(x));
  if (!resources)
    return std::nullopt;
  std::optional<std::pair<uint16_t, uint16_t>> best;
  // Starting below zero lets an output with no overlap be chosen, so a window outside every CRTC
  // still gets a size. Ties keep the earlier output.
  long bestOverlap = -1;
  for (int i = 0; i < resources->noutput; ++i) {
    XRROutputInfo* output = XRRGetOutputInfo(x, resources, resources->outputs[i]);
    if (!output)
      continue;
    if (output->connection == RR_Connected && output->crtc) {
      XRRCrtcInfo* crtc = XRRGetCrtcInfo(x, resources, output->crtc);
      if (crtc) {
        const long overlap = Overlap(crtc, area);
        if (overlap > bestOverlap) {
          // The preferred modes come first in the output's list.
          const XRRModeInfo* mode =
              output->npreferred > 0 ? ModeById(resources, output->modes[0]) : nullptr;
          // Without a usable preferred mode, the mode the CRTC is running now is taken.
          if (!mode)
            mode = ModeById(resources, crtc->mode);
          if (mode) {
            best = std::pair{Cut(mode->width), Cut(mode->height)};
            // Raised only together with best, so an output whose mode is not found cannot shut out
            // a later one.
            bestOverlap = overlap;
          }
        }
        XRRFreeCrtcInfo(crtc);
      }
    }
    XRRFreeOutputInfo(output);
  }
  XRRFreeScreenResources(resources);
  return best;
}

} // namespace Quorvane::Platform
