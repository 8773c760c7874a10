/*
 * Answers the stream windows' requests by reaching through the owner into its environment and its
 * shared parts. A per-monitor view must already be in headViews when its renderer is asked for;
 * making it adds a sink, refreshes the decoders and attaches input, and dropping it undoes these
 * before the view goes. The input calls do nothing while there is no input handler.
 */
#include "app/entry/ProgramWindowsHost.h"

#include "app/entry/ProgramWindowsParts.h"
#include "app/stream/session/StreamManager.h"

#include <gtk/gtk.h>

namespace Quorvane::Entry {

bool ProgramWindows::Host::VideoVisible() const {
  return owner_.env_.surface->FirstFrameShown();
}

void ProgramWindows::Host::RequestKeyframeAll() {
  // The manager is held weakly, so with none bound or alive the request is dropped.
  if (auto manager = owner_.manager_.lock())
    manager->RequestKeyframe();
}

void ProgramWindows::Host::TerminateApplication() {
  owner_.env_.terminate();
}

void ProgramWindows::Host::RestoreProductUi() {
  owner_.env_.restoreProductUi();
}

void ProgramWindows::Host::StoreUseAllScreens(bool on) {
  owner_.env_.settings.Set("useAllScreens", on);
}

std::optional<Windows::PixelSize> ProgramWindows::Host::MainViewSize() {
  auto size = owner_.env_.surface->DrawableSize();
  if (!size)
    return std::nullopt;
  return Windows::PixelSize{double(size->first), double(size->second)};
}

bool ProgramWindows::Host::MakeHeadRenderer(uint8_t monitorId, Windows::WindowRef) {
  auto& p = *owner_.parts_;
  auto it = p.headViews.find(monitorId);
  // Without a view for this monitor nothing is changed, and the caller learns it from false.
  if (it == p.headViews.end())
    return false;
  p.headSinks[monitorId] = it->second->Renderer();
  owner_.RefreshDecoders();
  // The input mapping names the window by its X id, which it has only once realised; the
  // window is shown only after every screen's window is made.
  if (GtkWidget* top = gtk_widget_get_toplevel(it->second->Widget()); GTK_IS_WINDOW(top))
    gtk_widget_realize(top);
  owner_.AttachHeadInput(monitorId);
  return true;
}

void ProgramWindows::Host::DropHeadRenderer(uint8_t monitorId) {
  auto& p = *owner_.parts_;
  // The totals are added first because the renderer is reached through the view, whose entry is
  // erased last; input is also detached while that entry still exists.
  if (auto it = p.headViews.find(monitorId); it != p.headViews.end())
    Stream::AddPictureTotals(p.retiredPictures, it->second->Renderer()->PresentTotals());
  p.headSinks.erase(monitorId);
  owner_.RefreshDecoders();
  owner_.DropHeadInput(monitorId);
  p.headLabels.erase(monitorId);
  p.headViews.erase(monitorId);
}

void ProgramWindows::Host::RestoreMainRenderer() {
  auto& p = *owner_.parts_;
  // Only the sinks go here: the views and labels stay in their maps until DropHeadRenderer takes
  // each one.
  p.headSinks.clear();
  owner_.RefreshDecoders();
  if (p.input)
    p.input->SetView(p.mainView);
}

bool ProgramWindows::Host::HasInputHandler() const {
  return owner_.parts_->input != nullptr;
}

void ProgramWindows::Host::SetMultiMonitor(
    const std::vector<Windows::HeadFacts>& heads,
    const std::vector<Stream::QuorvaneMonitorDesc>& monitors) {
  auto& p = *owner_.parts_;
  if (!p.input)
    return;
  std::vector<Channels::MonitorWindow> windows;
  for (const auto& head : heads) {
    Channels::MonitorWindow w;
    // A head without a view still gets an entry, with its id left at the default, so the list
    // keeps one entry per head in the same order.
    if (auto it = p.headViews.find(head.monitorId); it != p.headViews.end())
      w.id = it->second->Window();
    if (head.screen) {
      const auto& f = head.screen->frame;
      w.screenFrame = Channels::Rect{f.x, f.y, f.width, f.height};
      w.screenScale = head.screen->scale;
      // The window is taken to fill its screen: a 1920x1080 screen at x 1920 gives 1920, 0, 1920,
      // 1080 for both rectangles.
      w.frame = *w.screenFrame;
    }
    w.windowScale = head.windowScale;
    windows.push_back(w);
  }
  p.input->SetMultiMonitor(std::move(windows), monitors);
}

void ProgramWindows::Host::ClearMultiMonitor() {
  if (auto* input = owner_.Input())
    input->ClearMultiMonitor();
}

void ProgramWindows::Host::InputToHeadView(uint8_t monitorId, Windows::WindowRef) {
  auto& p = *owner_.parts_;
  if (auto it = p.headViews.find(monitorId); it != p.headViews.end() && p.input)
    p.input->SetView(it->second.get());
}

} // namespace Quorvane::Entry
