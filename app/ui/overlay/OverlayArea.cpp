#include "app/ui/overlay/OverlayArea.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>

namespace Quorvane::Overlay {

namespace {
// Seconds between the animation clock's origin (1 January 2001) and the Unix epoch.
constexpr double kReferenceDateOffset = 978307200.0;
constexpr double kScrollStep = 40;
// The most pixels of the scene laid over each picture by the stream view (a 256 x 256 square).
constexpr int64_t kMaxLaidPixels = 256 * 256;

} // namespace

OverlayArea::OverlayArea(Platform::MainExecutor& main, OverlayHover& hover, Environment env)
    : main_(main), env_(std::move(env)), hover_(hover), painter_(env_.resources),
      area_(gtk_drawing_area_new()), motion_(facts_.tabStyle.fadeDuration) {
  g_object_ref_sink(area_);
  gtk_widget_set_name(area_, "quorvane.stream.overlay");
  gtk_widget_set_hexpand(area_, TRUE);
  gtk_widget_set_vexpand(area_, TRUE);
  gtk_widget_add_events(area_, GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK |
                                   GDK_BUTTON_RELEASE_MASK | GDK_SCROLL_MASK |
                                   GDK_SMOOTH_SCROLL_MASK | GDK_LEAVE_NOTIFY_MASK);
  facts_.hasLogo = painter_.HasLogo();
  facts_.logoAspect = painter_.LogoAspect();
  PublishDrawnRegion(); // nothing yet
  g_signal_connect(area_, "draw", G_CALLBACK(OnDraw), this);
  g_signal_connect(area_, "realize", G_CALLBACK(OnRealize), this);
  g_signal_connect(area_, "unrealize", G_CALLBACK(OnUnrealize), this);
  g_signal_connect_swapped(area_, "notify::scale-factor",
                           G_CALLBACK(+[](OverlayArea* self) { self->PublishDrawnRegion(); }),
                           this);
  g_signal_connect_swapped(area_, "map",
                           G_CALLBACK(+[](OverlayArea* self) { self->ShownChanged(); }), this);
  g_signal_connect_swapped(area_, "unmap",
                           G_CALLBACK(+[](OverlayArea* self) { self->ShownChanged(); }), this);
  g_signal_connect(area_, "size-allocate",
                   G_CALLBACK(+[](GtkWidget*, GdkRectangle* box, OverlayArea* self) {
                     if (self->facts_.width != box->width || self->facts_.height != box->height)
                       self->Update([box](WindowFacts& f) {
                         f.width = box->width;
                         f.height = box->height;
                       });
                   }),
                   this);
  g_signal_connect(area_, "motion-notify-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventMotion* e, OverlayArea* self) -> gboolean {
                     return self->PointerMoved(e->x, e->y);
                   }),
                   this);
  g_signal_connect(area_, "leave-notify-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventCrossing*, OverlayArea* self) -> gboolean {
                     self->PointerLeft();
                     return FALSE;
                   }),
                   this);
  g_signal_connect(area_, "button-press-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventButton* e, OverlayArea* self) -> gboolean {
                     return e->button == 1 ? self->PointerPressed(e->x, e->y)
                                           : HitTest(self->scene_, e->x, e->y).has_value();
                   }),
                   this);
  g_signal_connect(area_, "button-release-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventButton* e, OverlayArea* self) -> gboolean {
                     return e->button == 1 ? self->PointerReleased(e->x, e->y)
                                           : HitTest(self->scene_, e->x, e->y).has_value();
                   }),
                   this);
  g_signal_connect(area_, "scroll-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventScroll* e, OverlayArea* self) -> gboolean {
                     double dy = 0;
                     if (e->direction == GDK_SCROLL_SMOOTH)
                       dy = e->delta_y;
                     else if (e->direction == GDK_SCROLL_UP)
                       dy = -1;
                     else if (e->direction == GDK_SCROLL_DOWN)
                       dy = 1;
                     return self->Scrolled(e->x, e->y, dy);
                   }),
                   this);
  inputs_ = env_.inputs();
  Rebuild();
}

OverlayArea::~OverlayArea() {
  poll_.Cancel();
  if (tickId_)
    gtk_widget_remove_tick_callback(area_, tickId_);
  tickId_ = 0;
  if (keyWindow_ && keyHandler_)
    g_signal_handler_disconnect(keyWindow_, keyHandler_);
  if (keyWindow_ && stateHandler_)
    g_signal_handler_disconnect(keyWindow_, stateHandler_);
  SetHoverOwner("");
  g_signal_handlers_disconnect_by_data(area_, this);
  gtk_widget_destroy(area_);
  g_object_unref(area_);
}

std::string OverlayArea::OwnerKey(const std::string& owner) const {
  return owner + "@" + (env_.monitorId ? std::to_string(*env_.monitorId) : std::string("main"));
}

double OverlayArea::AnimationTime() const {
  if (env_.optionalAnimationClock)
    return env_.optionalAnimationClock();
  return static_cast<double>(g_get_real_time()) / 1e6 - kReferenceDateOffset;
}

// Nothing the poll reads can be seen while the area is off the screen, and a minimised program
// should not wake for it: the poll stops then, and reads at once when the area shows again.
void OverlayArea::ShownChanged() {
  const bool shown = gtk_widget_get_mapped(area_) && !minimised_;
  if (shown == poll_.Active())
    return;
  if (!shown) {
    poll_.Cancel();
    return;
  }
  poll_ = main_.PostRepeating(std::chrono::milliseconds(std::max(10, env_.pollMilliseconds)),
                              [this] { Refresh(); });
  Refresh();
}

int OverlayArea::OnWindowState(GtkWidget*, GdkEventWindowState* event, OverlayArea* self) {
  self->minimised_ = event->new_window_state & GDK_WINDOW_STATE_ICONIFIED;
  self->ShownChanged();
  return FALSE;
}

void OverlayArea::Update(const std::function<void(WindowFacts&)>& change) {
  change(facts_);
  Rebuild();
}

void OverlayArea::Refresh() {
  OverlayInputs next = env_.inputs();
  if (next == inputs_)
    return;
  inputs_ = std::move(next);
  Rebuild();
}

void OverlayArea::Rebuild() {
  facts_.now = env_.now();
  const double t = AnimationTime();
  facts_.animationTime = t;
  // The timed changes head for the current states; the scene shows where they stand.
  auto applyMotion = [this, t] {
    motion_.tabHover.Retarget(facts_.tabHovered ? 1 : 0, t);
    motion_.tabDark.Retarget(facts_.tabDark ? 1 : 0, t);
    motion_.reconfigure.Retarget(inputs_.desktopReconfiguring ? 1 : 0, t);
    facts_.tabHoverMix = motion_.tabHover.At(t);
    facts_.tabDarkMix = motion_.tabDark.At(t);
    facts_.reconfigureMix = motion_.reconfigure.At(t);
  };
  applyMotion();
  auto build = [this] {
    switch (env_.kind) {
    case Kind::perMonitor:
      return PerMonitorScene(inputs_, facts_, painter_.Measure(), env_.monitorId.value_or(0));
    case Kind::connecting:
      return ConnectingScene(inputs_, facts_, painter_.Measure(), env_.monitorId);
    case Kind::mainWindow:
      break;
    }
    return MainWindowScene(inputs_, facts_, painter_.Measure());
  };
  Scene next = build();
  // The pointer may now rest on another owner's area, or on none (the banner went away).
  std::optional<Hit> hit;
  if (pointer_)
    hit = HitTest(next, pointer_->first, pointer_->second);
  SetHoverOwner(hit ? hit->owner : "");
  bool tabHover = hit && hit->owner == Names::kOwnerTab;
  if (tabHover != facts_.tabHovered) {
    facts_.tabHovered = tabHover;
    applyMotion();
    next = build();
  }
  fades_.Apply(next, t);
  const bool moving = next.animating || motion_.Moving(t) || fades_.Moving(t);
  LogJoinCard();
  LogReconnectWords(next);
  if (moving && !tickId_)
    tickId_ = gtk_widget_add_tick_callback(area_, OnTick, this, nullptr);
  if (next == scene_)
    return;
  scene_ = std::move(next);
  cache_.Invalidate();
  PublishDrawnRegion();
  gtk_widget_queue_draw(area_);
  ApplyInputShape();
  ReportTabFrame();
  if (!moving && tickId_) {
    gtk_widget_remove_tick_callback(area_, tickId_);
    tickId_ = 0;
  }
}

// The stream view beneath puts pictures straight on the window around what this area draws:
// it reads the region under "quorvane-drawn-region" (widget coordinates), and the whole area
// while none is set. Where what is drawn is small (the full-screen menu tab, a pill), the scene
// as drawn there is also set under "quorvane-drawn-pixels": an ARGB image at the widget's scale
// whose device offset places it in widget pixels. The view lays it over each picture before the
// put, so that no picture needs a GTK paint of the area after it.
void OverlayArea::PublishDrawnRegion() {
  cairo_region_t* region = cairo_region_create();
  for (const auto& layer : scene_.layers) {
    for (const auto& node : layer.nodes) {
      if (node.opacity <= 0)
        continue; // faded out: it draws nothing
      const double margin =
          2 + node.strokeWidth + (node.shadow ? node.shadowBlur * 2 : 0) + std::abs(node.shadowDy);
      double x0 = std::floor(node.frame.x - margin), y0 = std::floor(node.frame.y - margin);
      double x1 = std::ceil(node.frame.MaxX() + margin);
      double y1 = std::ceil(node.frame.MaxY() + margin + std::max(0.0, node.shadowDy));
      if (node.clip) { // nothing of the node shows outside its clip
        x0 = std::max(x0, std::floor(node.clip->x));
        y0 = std::max(y0, std::floor(node.clip->y));
        x1 = std::min(x1, std::ceil(node.clip->MaxX()));
        y1 = std::min(y1, std::ceil(node.clip->MaxY()));
      }
      x0 = std::max(x0, 0.0);
      y0 = std::max(y0, 0.0);
      if (x1 <= x0 || y1 <= y0)
        continue;
      cairo_rectangle_int_t box{int(x0), int(y0), int(x1 - x0), int(y1 - y0)};
      cairo_region_union_rectangle(region, &box);
    }
  }
  cairo_surface_t* pixels = DrawnPixels(region);
  g_object_set_data_full(G_OBJECT(area_), "quorvane-drawn-region", region,
                         reinterpret_cast<GDestroyNotify>(cairo_region_destroy));
  g_object_set_data_full(G_OBJECT(area_), "quorvane-drawn-pixels", pixels,
                         reinterpret_cast<GDestroyNotify>(cairo_surface_destroy));
}

cairo_surface_t* OverlayArea::DrawnPixels(const cairo_region_t* region) {
  if (cairo_region_is_empty(region))
    return nullptr;
  cairo_rectangle_int_t box;
  cairo_region_get_extents(region, &box);
  const int scale = gtk_widget_get_scale_factor(area_);
  const int width = box.width * scale, height = box.height * scale;
  if (int64_t(width) * height > kMaxLaidPixels)
    return nullptr; // too large to lay over every picture: GTK paints it
  cairo_surface_t* pixels = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  cairo_t* cr = cairo_create(pixels);
  cairo_scale(cr, scale, scale);
  cairo_translate(cr, -box.x, -box.y);
  painter_.Paint(cr, scene_);
  cairo_destroy(cr);
  cairo_surface_flush(pixels);
  cairo_surface_set_device_offset(pixels, -box.x * scale, -box.y * scale);
  return pixels;
}

void OverlayArea::SetHoverOwner(const std::string& owner) {
  // The shared state may have let go behind our back (the menu reveal clears every owner): a
  // pointer still resting on our control takes it again.
  if (owner == heldOwner_ && (owner.empty() || hover_.Holds(OwnerKey(owner))))
    return;
  if (!heldOwner_.empty())
    hover_.Set(OwnerKey(heldOwner_), false);
  heldOwner_ = owner;
  if (!heldOwner_.empty())
    hover_.Set(OwnerKey(heldOwner_), true);
}

void OverlayArea::ApplyInputShape() {
  // Until realized there is no window to shape; realizing applies the shape of the day.
  GdkWindow* own = gtk_widget_get_window(area_);
  if (!own || !gtk_widget_get_realized(area_))
    return;
  std::vector<std::array<int, 4>> shape = InputShapeRects(scene_);
  // A fresh window takes every pointer event: even an empty shape must be applied to it.
  if (shape_ && shape == *shape_)
    return;
  shape_ = std::move(shape);
  cairo_region_t* region = cairo_region_create();
  for (const auto& [x, y, w, h] : *shape_) {
    cairo_rectangle_int_t rect{x, y, w, h};
    cairo_region_union_rectangle(region, &rect);
  }
  gdk_window_input_shape_combine_region(own, region, 0, 0);
  // GtkOverlay gives each overlay child a window of its own: it must let the rest through too.
  GdkWindow* holder = gdk_window_get_parent(own);
  gpointer owner = nullptr;
  if (holder)
    gdk_window_get_user_data(holder, &owner);
  if (holder && owner && owner == gtk_widget_get_parent(area_) && GTK_IS_OVERLAY(owner))
    gdk_window_input_shape_combine_region(holder, region, 0, 0);
  cairo_region_destroy(region);
}

void OverlayArea::ReportTabFrame() {
  if (!env_.tabFrameIfAny)
    return;
  std::optional<Rect> tab;
  if (const Layer* layer = scene_.Find("menuTab"); layer && !layer->hits.empty())
    tab = layer->hits.front().frame;
  std::pair<std::optional<Rect>, Rect> now{tab, Rect{0, 0, facts_.width, facts_.height}};
  if (reportedTab_ == now)
    return;
  reportedTab_ = now;
  env_.tabFrameIfAny(now.first, now.second);
}

void OverlayArea::LogJoinCard() {
  bool showsPrompt = env_.kind == Kind::mainWindow ||
                     (env_.kind == Kind::perMonitor && env_.monitorId.value_or(0) == 0);
  auto card = env_.kind == Kind::connecting ? std::nullopt
                                            : ActiveJoinCard(inputs_, showsPrompt, facts_.now);
  std::string title = card ? card->title : "";
  if (title == shownCard_)
    return;
  shownCard_ = title;
  if (title.empty())
    return;
  std::string line = "[SessionJoin] card shown: " + title;
  env_.log(line);
}

// The words the reconnect pill draws, told once each time they change: what the person is told
// is failing (the device's network, the service or the machine) is then on the record.
void OverlayArea::LogReconnectWords(const Scene& next) {
  bool showsPrompt = env_.kind == Kind::mainWindow ||
                     (env_.kind == Kind::perMonitor && env_.monitorId.value_or(0) == 0);
  std::string words;
  if (const Layer* layer = showsPrompt ? next.Find("reconnect") : nullptr)
    for (const Node& node : layer->nodes)
      if (node.kind == NodeKind::text && !node.text.empty())
        words += (words.empty() ? "" : " | ") + node.text;
  if (words == shownReconnect_)
    return;
  shownReconnect_ = words;
  env_.log(words.empty() ? std::string("[Overlay] reconnect pill gone")
                         : "[Overlay] reconnect pill shows: " + words);
}

bool OverlayArea::PointerMoved(double x, double y) {
  pointer_ = {x, y};
  auto hit = HitTest(scene_, x, y);
  SetHoverOwner(hit ? hit->owner : "");
  bool tabHover = hit && hit->owner == Names::kOwnerTab;
  if (tabHover != facts_.tabHovered)
    Update([tabHover](WindowFacts& f) { f.tabHovered = tabHover; });
  return hit.has_value();
}

void OverlayArea::PointerLeft() {
  pointer_.reset();
  SetHoverOwner("");
  if (facts_.tabHovered || !facts_.pressed.empty())
    Update([](WindowFacts& f) {
      f.tabHovered = false;
      f.pressed.clear();
    });
}

bool OverlayArea::PointerPressed(double x, double y) {
  auto hit = HitTest(scene_, x, y);
  if (!hit)
    return false;
  if (!hit->action.empty())
    Update([&](WindowFacts& f) { f.pressed = hit->action; });
  return true;
}

bool OverlayArea::PointerReleased(double x, double y) {
  auto hit = HitTest(scene_, x, y);
  std::string pressed = facts_.pressed;
  if (!pressed.empty())
    Update([](WindowFacts& f) { f.pressed.clear(); });
  if (hit && !pressed.empty() && hit->action == pressed)
    Run(pressed);
  return hit.has_value() || !pressed.empty();
}

bool OverlayArea::Scrolled(double x, double y, double dy) {
  auto hit = HitTest(scene_, x, y);
  if (!hit)
    return false;
  if (hit->owner == Names::kOwnerHud) {
    const Hud::HudFrame* frame = HudFrameFor(
        inputs_, env_.kind == Kind::perMonitor ? env_.monitorId : std::optional<uint8_t>());
    if (frame) {
      auto [content, visible] = DeveloperPanelExtent(*frame);
      double limit = std::max(0.0, content - visible);
      Update([&](WindowFacts& f) {
        f.devScroll = std::clamp(f.devScroll + dy * kScrollStep, 0.0, limit);
      });
    }
  }
  return true;
}

bool OverlayArea::EscapePressed() {
  // A reconnect pill fading out (no hit areas left) is gone already: the key is not ours.
  const Layer* reconnect = scene_.Find("reconnect");
  if (!reconnect || reconnect->hits.empty())
    return false;
  if (env_.actions.cancelReconnect)
    env_.actions.cancelReconnect();
  return true;
}

void OverlayArea::Run(const std::string& action) {
  const Actions& a = env_.actions;
  if (action == Names::kCancelReconnect) {
    if (a.cancelReconnect)
      a.cancelReconnect();
  } else if (action == Names::kAudioReclaim) {
    if (a.audioReclaim)
      a.audioReclaim();
  } else if (action == Names::kAudioClose) {
    if (a.audioClose)
      a.audioClose();
  } else if (action == Names::kUsbConnect || action == Names::kUsbNotNow) {
    if (a.usbAnswer)
      a.usbAnswer(action == Names::kUsbConnect);
  } else if (action == Names::kMenuTab) {
    if (a.menuTab)
      a.menuTab();
  } else if (action == Names::kJoinPrimary || action == Names::kJoinSecondary) {
    bool showsPrompt = env_.kind == Kind::mainWindow || env_.monitorId.value_or(0) == 0;
    auto card = ActiveJoinCard(inputs_, showsPrompt, facts_.now);
    if (!card)
      return;
    bool primary = action == Names::kJoinPrimary;
    std::string line =
        "[SessionJoin] card tapped: " + (primary ? card->primary.value_or("") : card->secondary);
    env_.log(line);
    if (a.joinAnswer)
      a.joinAnswer(card->kind, primary);
  }
}

int OverlayArea::OnDraw(GtkWidget* widget, void* cr, OverlayArea* self) {
  // GtkOverlay's holder window is drawn with the area's own: paint once, into the area's.
  if (!gtk_cairo_should_draw_window(static_cast<cairo_t*>(cr), gtk_widget_get_window(widget)))
    return FALSE;
  ++self->paints_;
  // Nothing over the stream: nothing to lay over it either.
  const auto& layers = self->scene_.layers;
  if (std::all_of(layers.begin(), layers.end(), [](const Layer& l) { return l.nodes.empty(); }))
    return FALSE;
  auto draw = [self](cairo_t* into) { self->painter_.Paint(into, self->scene_); };
  if (!self->cache_.Paint(static_cast<cairo_t*>(cr), widget, draw))
    draw(static_cast<cairo_t*>(cr));
  return FALSE;
}

bool OverlayArea::Tick() {
  Rebuild();
  const double t = AnimationTime();
  return scene_.animating || motion_.Moving(t) || fades_.Moving(t);
}

int OverlayArea::OnTick(GtkWidget*, GdkFrameClock*, void* data) {
  auto* self = static_cast<OverlayArea*>(data);
  if (!self->Tick()) {
    if (self->tickId_)
      gtk_widget_remove_tick_callback(self->area_, self->tickId_);
    self->tickId_ = 0;
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

void OverlayArea::OnRealize(GtkWidget* widget, OverlayArea* self) {
  self->shape_.reset();
  self->ApplyInputShape();
  GtkWidget* top = gtk_widget_get_toplevel(widget);
  if (GTK_IS_WINDOW(top)) {
    self->keyWindow_ = top;
    self->keyHandler_ = g_signal_connect(
        top, "key-press-event",
        G_CALLBACK(+[](GtkWidget*, GdkEventKey* e, OverlayArea* me) -> gboolean {
          const auto modifiers = e->state & gtk_accelerator_get_default_mod_mask();
          return e->keyval == GDK_KEY_Escape && modifiers == 0 && me->EscapePressed();
        }),
        self);
    self->stateHandler_ =
        g_signal_connect(top, "window-state-event", G_CALLBACK(OnWindowState), self);
    GdkWindow* own = gtk_widget_get_window(top);
    self->minimised_ = own && (gdk_window_get_state(own) & GDK_WINDOW_STATE_ICONIFIED);
  }
}

void OverlayArea::OnUnrealize(GtkWidget*, OverlayArea* self) {
  if (self->keyWindow_ && self->keyHandler_)
    g_signal_handler_disconnect(self->keyWindow_, self->keyHandler_);
  if (self->keyWindow_ && self->stateHandler_)
    g_signal_handler_disconnect(self->keyWindow_, self->stateHandler_);
  self->keyWindow_ = nullptr;
  self->keyHandler_ = 0;
  self->stateHandler_ = 0;
  self->minimised_ = false;
  // Gone from the screen: whatever it held lets go.
  self->cache_.Drop();
  self->pointer_.reset();
  self->SetHoverOwner("");
}

} // namespace Quorvane::Overlay
