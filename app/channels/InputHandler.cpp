/*
 * Pointer events come in through the view and local entry points, are checked against the stream's
 * windows, mapped to a 0..65535 position and turned into button, move, scroll or pen records.
 * Those records and the keyboard module's share one queue, which a flush packs into batches and
 * hands to the link. Batches wait in a deque until the link takes them, so their order survives a
 * full link. The set of forwarded buttons pairs each release with a press that was sent, and the
 * last mapped position serves events that carry no usable one. Everything runs on the constructing
 * thread, timers included.
 */
#include "app/channels/InputHandler.h"

#include <algorithm>
#include <cassert>
#include <cmath>

namespace Quorvane::Channels {

namespace {

// The least time between two batches of records that do not go at once: half a frame at 60 Hz, in
// the executor's whole milliseconds. A pointer that keeps moving has each move wait up to this long
// for the batch it goes in; a whole frame (16 ms) put a moving pointer's p95 over one frame.
constexpr auto kBatchInterval = std::chrono::milliseconds(1000 / 120);
constexpr auto kHealthInterval = std::chrono::seconds(3);
constexpr auto kReconcileInterval = std::chrono::milliseconds(500);

// The negated test also catches NaN, which would fail a plain v <= 0 test and reach the cast. Both
// limits are handled before the cast because converting an out-of-range double to an integer is
// undefined.
uint16_t ToUnit(double v) {
  // Clamped into [0, 65535] and truncated toward zero.
  if (!(v > 0))
    return 0;
  if (v >= 65535)
    return 65535;
  return static_cast<uint16_t>(v);
}

int16_t ClampI16(double v) {
  if (!(v > -32768))
    return v != v ? 0 : -32768; // NaN gives 0
  if (v > 32767)
    return 32767;
  return static_cast<int16_t>(v);
}

int64_t RoundHalfAway(double v) {
  return static_cast<int64_t>(std::llround(v));
}

} // namespace

// The handler keeps references to the host, capture, clock, executor and keyboard module, so they
// must outlive it. The timers and the keyboard hook capture this.
InputHandler::InputHandler(Environment env, KeyboardModule& keyboard)
    : view_(env.view), link_(std::move(env.linkIfAny)), host_(*env.host), capture_(*env.capture),
      permissions_(*env.permissions), clock_(*env.clock), executor_(*env.executor),
      log_(env.log.Get()), keyboard_(keyboard) {
  // Letter keys, chosen at build time: W M R K and H U D.
  hiddenSequences_.push_back({{13, 46, 15, 40}, "QuorvaneToggleWatermark", 0, std::nullopt});
  hiddenSequences_.push_back({{4, 32, 2}, "QuorvaneToggleDevOverlay", 0, std::nullopt});
  pending_.reserve(maxBatchSize);
  keyboard_.enqueue = [this](const std::vector<QuorvaneInputEvent>& records) {
    EnqueueKeyRecords(records);
  };
  healthCheckTimer_ = executor_.PostRepeating(kHealthInterval, [this] { CheckHookHealth(); });
  modifierReconcileTimer_ =
      executor_.PostRepeating(kReconcileInterval, [this] { ReconcileModifiers(); });
  // The capture is made when the stream takes the keyboard (focusGained, refreshCapture): a
  // keyboard grab made before that would take keys from every other window.
}

InputHandler::~InputHandler() {
  batchTimer_.Cancel();
  healthCheckTimer_.Cancel();
  modifierReconcileTimer_.Cancel();
  detachTimer_.Cancel();
  RemoveCapture(true);
  // Cleared last, so that key records produced while the capture is removed still find the queue.
  // The hook captures this and must not stay in the module once the handler is gone.
  keyboard_.enqueue = nullptr;
}

void InputHandler::CheckThread() const {
  assert(std::this_thread::get_id() == owner_ && "InputHandler used off its main thread");
}

void InputHandler::Log(const std::string& line) const {
  log_(line);
}

// ---- Queue ----

void InputHandler::AppendEvent(const QuorvaneInputEvent& e) {
  CheckThread();
  pending_.push_back(e);
  // A flush empties pending_ whether or not the link takes the batch, so no batch exceeds
  // maxBatchSize. A full batch does not wait for a running interval.
  if (pending_.size() >= maxBatchSize) {
    FlushEvents();
  } else if (!batchTimer_.Active()) {
    // Nothing went in the last interval: this batch leaves once the work that queued it is done
    // (so that a pen point and its tilt, or a key shortcut's records, still go as one message),
    // and waits for no tick.
    batchTimer_ = executor_.PostAfter(std::chrono::milliseconds(0), [this] { FlushEvents(); });
  }
}

// The flush comes after the whole list is queued, so a release leaves behind the records that
// precede it. A list without a release waits for the batch timer.
void InputHandler::EnqueueKeyRecords(const std::vector<QuorvaneInputEvent>& records) {
  bool release = false;
  for (const auto& r : records) {
    AppendEvent(r);
    release = release || (r.flags & WireKeyFlags::release);
  }
  if (release)
    FlushEvents();
}

void InputHandler::FlushEvents() {
  CheckThread();
  // Held batches count as work too: the flush at an interval's end retries them even when no new
  // record has come.
  if (pending_.empty() && held_.empty())
    return;
  std::shared_ptr<Stream::LinkInputSender> link = link_.lock();
  if (!link) {
    size_t n = pending_.size();
    for (const auto& b : held_)
      n += b.size();
    pending_.clear();
    held_.clear();
    Log("[InputHandler] flushEvents: networkClient is NIL — " + std::to_string(n) +
        " events dropped");
    return;
  }
  // New records join the back of held_ rather than going straight to the link, so they cannot
  // overtake a batch refused earlier.
  if (!pending_.empty()) {
    held_.push_back(std::move(pending_));
    pending_ = {};
    pending_.reserve(maxBatchSize);
  }
  // The loop stops at the first refusal to keep the order. A batch is popped only after SendBatch
  // returns, since SendBatch works on the front element in place.
  while (!held_.empty()) {
    if (!SendBatch(*link, held_.front()))
      break;
    held_.pop_front();
  }
  while (held_.size() > maxHeldBatches) {
    Log("[InputHandler] flushEvents: link queue full — " + std::to_string(held_.front().size()) +
        " events dropped");
    held_.pop_front();
  }
  // A batch went (or waits for room on the link): what comes within the interval after it waits
  // for the interval's end, so that moves never make more than one message per interval. An
  // interval already running keeps its end.
  if (!batchIntervalRunning_) {
    batchIntervalRunning_ = true;
    batchTimer_ = executor_.PostAfter(kBatchInterval, [this] {
      // Cleared before the flush so that the flush can start the next interval. With nothing to
      // send it returns early and no interval runs, so the next record can leave without waiting.
      batchIntervalRunning_ = false;
      FlushEvents();
    });
  }
}

// False when the batch must be kept for the next flush.
bool InputHandler::SendBatch(Stream::LinkInputSender& link,
                             std::vector<QuorvaneInputEvent>& batch) {
  // The batch passed in must be held_.front(). A true result means the caller may pop it, either
  // because it was queued or because it is given up.
  SendResult r = link.Send(Stream::MakeInputMessage(batch));
  switch (r) {
  case SendResult::queued:
    return true;
  case SendResult::queueFull:
    return false;
  case SendResult::badMessage:
    Log("[InputHandler] flushEvents: message refused (" + std::string(SendResultName(r)) + ") — " +
        std::to_string(batch.size()) + " events dropped");
    // Keeping a refused message would block the batches behind it, as the flush loop stops at a
    // batch that is not done.
    return true;
  case SendResult::notEstablished:
  case SendResult::closed:
  case SendResult::failed: {
    // The session is gone and the machine's input state with it: what is kept is dropped too.
    size_t n = 0;
    // The batch being sent is still in held_, so this total includes it.
    for (const auto& b : held_)
      n += b.size();
    Log("[InputHandler] flushEvents: link " + std::string(SendResultName(r)) + " — " +
        std::to_string(n) + " events dropped");
    // The front element stays because batch refers to it and the caller pops it on true. With
    // three batches held, two are erased here and the caller removes the third; clearing them all
    // would make that pop run on an empty deque.
    held_.erase(held_.begin() + 1, held_.end());
    return true;
  }
  }
  return true;
}

// ---- Pointer ----

bool InputHandler::InsideStream(const PointerEvent& e) const {
  if (host_.InputSuspendedForJoin() || host_.LocalOverlayActive())
    return false;
  // With a window per screen, the window alone decides; the view's bounds are tested only in the
  // single-view case.
  if (multiMonitor_) {
    const auto& w = multiMonitor_->windows;
    return std::any_of(w.begin(), w.end(),
                       [&](const MonitorWindow& m) { return m.id == e.window; });
  }
  return view_ && view_->Window() != 0 && view_->Window() == e.window &&
         view_->Bounds().Contains(e.x, e.y);
}

// Takes presses for the single view only. LocalMouseEvent takes them only in multi-monitor mode,
// so a press reported to both is sent once. A button already forwarded is ignored until its
// release.
void InputHandler::ViewMouseDown(const PointerEvent& e) {
  CheckThread();
  if (multiMonitor_ || (view_ && view_->InLiveResize()) || !InsideStream(e) ||
      forwardedButtons_.contains(e.button))
    return;
  forwardedButtons_.insert(e.button);
  HandlePointer(e);
}

void InputHandler::ViewScrollWheel(const PointerEvent& e) {
  CheckThread();
  if (multiMonitor_ || !view_ || !InsideStream(e))
    return;
  auto pos = MapSingleView(e);
  if (!pos)
    return;
  // Scroll puts the last position in its record, and this path bypasses HandlePointer, so the
  // position is stored here first.
  lastMouseX_ = pos->first;
  lastMouseY_ = pos->second;
  Scroll(e);
}

void InputHandler::LocalMouseEvent(const PointerEvent& e) {
  CheckThread();
  switch (e.kind) {
  case PointerKind::release:
    // No test of position, overlay or resize here: a button whose press was forwarded must be
    // released wherever the pointer is now. A release without a forwarded press is ignored.
    if (forwardedButtons_.erase(e.button)) {
      HandlePointer(e);
      FlushEvents();
    }
    return;
  case PointerKind::press:
    if (!multiMonitor_ || e.windowInLiveResize)
      return;
    if (InsideStream(e) && !forwardedButtons_.contains(e.button)) {
      forwardedButtons_.insert(e.button);
      HandlePointer(e);
    }
    return;
  case PointerKind::scroll:
    if (multiMonitor_ && !e.windowInLiveResize && InsideStream(e))
      HandlePointer(e);
    return;
  case PointerKind::move:
  case PointerKind::drag:
  case PointerKind::tabletPoint:
  case PointerKind::tabletProximity:
    if (e.windowInLiveResize)
      return;
    // A drag that began in the stream goes on outside it while a forwarded button is held; the
    // mapping clamps its position to the edge.
    if (InsideStream(e) || (e.kind == PointerKind::drag && !forwardedButtons_.empty()))
      HandlePointer(e);
    return;
  }
}

void InputHandler::HandlePointer(const PointerEvent& e) {
  auto pos = MapPosition(e);
  if (!pos) {
    if (e.kind != PointerKind::release)
      return;
    // A release that cannot be mapped still goes out, at the last known position, so the button
    // does not stay down on the machine.
    pos = {lastMouseX_, lastMouseY_};
  }
  // Ordinary mouse events with a tablet subtype also take the pen path. They leave before the
  // unchanged-position test below, so a change of pressure alone is still sent.
  if (e.kind == PointerKind::tabletPoint || e.kind == PointerKind::tabletProximity ||
      e.subtype != TabletSubtype::none) {
    lastMouseX_ = pos->first;
    lastMouseY_ = pos->second;
    // A forwarded press of the pen reaches the machine as pen contact, not as a button.
    if (e.kind == PointerKind::press)
      penContacts_.insert(e.button);
    else if (e.kind == PointerKind::release)
      penContacts_.erase(e.button);
    Pen(e);
    return;
  }
  bool moving = e.kind == PointerKind::move || e.kind == PointerKind::drag;
  // Compared after mapping, so movements too small to change the 16-bit position send nothing.
  if (moving && pos->first == lastMouseX_ && pos->second == lastMouseY_)
    return;
  lastMouseX_ = pos->first;
  lastMouseY_ = pos->second;
  switch (e.kind) {
  case PointerKind::press:
  case PointerKind::release:
    QueueButton(e.button, e.kind == PointerKind::press);
    break;
  case PointerKind::move:
  case PointerKind::drag:
    AppendEvent({InputRecordType::move, currentButtons_, lastMouseX_, lastMouseY_, 0});
    break;
  case PointerKind::scroll:
    Scroll(e);
    break;
  default:
    break;
  }
}

void InputHandler::QueueButton(int n, bool press) {
  // The flags carry the button state after the change, and the data holds the number plus one,
  // with 0x100 added on release. Pressing button 1 while 0 is held gives flags 3 and data 2;
  // releasing it gives flags 1 and data 0x102.
  if (n >= 0 && n <= 4) {
    uint8_t bit = static_cast<uint8_t>(1u << n);
    currentButtons_ = press ? (currentButtons_ | bit) : (currentButtons_ & ~bit);
    uint16_t data = static_cast<uint16_t>((n + 1) | (press ? 0 : 0x100));
    AppendEvent({InputRecordType::button, currentButtons_, lastMouseX_, lastMouseY_, data});
  } else if (n >= 5 && n <= 31) {
    // These buttons have no bit in currentButtons_, so the flags carry just pressed or released.
    // Numbers outside 0..31 produce no record.
    AppendEvent({InputRecordType::extraButton, static_cast<uint8_t>(press ? 1 : 0), lastMouseX_,
                 lastMouseY_, static_cast<uint16_t>(n)});
  }
}

std::optional<std::pair<uint16_t, uint16_t>>
InputHandler::MapPosition(const PointerEvent& e) const {
  return multiMonitor_ ? MapMultiMonitor(e) : MapSingleView(e);
}

std::optional<std::pair<uint16_t, uint16_t>>
InputHandler::MapSingleView(const PointerEvent& e) const {
  if (!view_ || view_->Window() == 0 || view_->Window() != e.window)
    return std::nullopt;
  double s = view_->ScaleFactor();
  Rect r = view_->VideoRect();
  // An empty video rectangle maps to the origin, which avoids dividing by zero and still counts as
  // a mapped position.
  if (!(r.width > 0) || !(r.height > 0))
    return std::pair<uint16_t, uint16_t>{0, 0};
  // The event is in points and the video rectangle in scaled units, hence the factor. With scale
  // 2, x = 500 becomes 1000; in a rectangle from 100 with width 1800 that is 900 / 1800, or 32767.
  // Points beside the video clamp to its edge.
  double px = std::clamp(s * e.x, r.x, r.MaxX());
  double py = std::clamp(s * e.y, r.y, r.MaxY());
  return std::pair{ToUnit((px - r.x) / r.width * 65535), ToUnit((py - r.y) / r.height * 65535)};
}

std::optional<std::pair<uint16_t, uint16_t>>
InputHandler::MapMultiMonitor(const PointerEvent& e) const {
  const auto& mm = *multiMonitor_;
  auto k = std::find_if(mm.windows.begin(), mm.windows.end(),
                        [&](const MonitorWindow& w) { return w.id == e.window; });
  if (k == mm.windows.end())
    return std::nullopt;
  size_t j = static_cast<size_t>(k - mm.windows.begin());
  // The screen under the pointer takes precedence over the event's own window, so a drag that
  // crosses to another screen maps to that screen's monitor. If no screen contains the pointer,
  // the event's window decides.
  for (size_t i = 0; i < mm.windows.size(); ++i) {
    const auto& sf = mm.windows[i].screenFrame;
    if (sf && sf->Contains(e.globalX, e.globalY)) {
      j = i;
      break;
    }
  }
  const MonitorWindow& w = mm.windows[j];
  // Frame and scale must come from the same source: the screen's pair if it is known, otherwise
  // the window's.
  Rect f = w.screenFrame ? *w.screenFrame : w.frame;
  double s = w.screenFrame ? w.screenScale : w.windowScale;
  const auto& d = mm.monitors[j];
  // A frame smaller than its monitor is stretched to cover it: 1280 scaled units on a 2560-wide
  // monitor give a factor of 2, so 640 lands at 1280. An equal or larger frame keeps a factor of
  // 1.
  double sx = (s * f.width > 0 && s * f.width < d.width) ? d.width / (s * f.width) : 1;
  double sy = (s * f.height > 0 && s * f.height < d.height) ? d.height / (s * f.height) : 1;
  int64_t xd = d.left + RoundHalfAway(s * (e.globalX - f.x) * sx);
  int64_t yd = d.top + RoundHalfAway(s * (e.globalY - f.y) * sy);
  // 64-bit: (Xd - bbLeft) * 65535 passes 2^31 on desktops wider than 32767 pixels.
  int64_t x = (xd - mm.bbLeft) * 65535 / mm.bbWidth;
  int64_t y = (yd - mm.bbTop) * 65535 / mm.bbHeight;
  return std::pair{static_cast<uint16_t>(std::clamp<int64_t>(x, 0, 65535)),
                   static_cast<uint16_t>(std::clamp<int64_t>(y, 0, 65535))};
}

void InputHandler::SetMultiMonitor(std::vector<MonitorWindow> windows,
                                   std::vector<Stream::QuorvaneMonitorDesc> monitors) {
  // MapMultiMonitor uses one index for both lists, so they must be the same length; otherwise the
  // mode is switched off.
  if (windows.empty() || windows.size() != monitors.size()) {
    multiMonitor_.reset();
    return;
  }
  // The extremes let the first monitor set all four edges. Monitors at left -1920 with width 1920
  // and at left 0 with width 2560 give a box from -1920 with width 4480.
  int32_t left = INT32_MAX, top = INT32_MAX, right = INT32_MIN, bottom = INT32_MIN;
  for (const auto& m : monitors) {
    left = std::min<int32_t>(left, m.left);
    top = std::min<int32_t>(top, m.top);
    right = std::max<int32_t>(right, int32_t{m.left} + m.width);
    bottom = std::max<int32_t>(bottom, int32_t{m.top} + m.height);
  }
  // Width and height are at least 1 because the mapping divides by them.
  MultiMonitor mm{std::move(windows),        std::move(monitors),      left, top,
                  std::max(right - left, 1), std::max(bottom - top, 1)};
  Log("[InputHandler] multi-monitor enabled: " + std::to_string(mm.monitors.size()) +
      " monitors, bb=" + std::to_string(mm.bbLeft) + "," + std::to_string(mm.bbTop) + " " +
      std::to_string(mm.bbWidth) + "x" + std::to_string(mm.bbHeight));
  multiMonitor_ = std::move(mm);
}

void InputHandler::ClearMultiMonitor() {
  multiMonitor_.reset();
  Log("[InputHandler] multi-monitor disabled");
}

void InputHandler::Scroll(const PointerEvent& e) {
  double d = invertScroll ? e.scrollDeltaY : -e.scrollDeltaY;
  int16_t v = 0;
  if (e.preciseScroll) {
    // Small precise deltas add up until they make a whole unit. Three deltas of 0.04 without
    // inversion reach -0.4, -0.8 and -1.2; the third sends -1 and keeps -0.2.
    scrollAccumY_ += d * 10;
    if (e.scrollEnded) {
      // The remainder is dropped with the gesture, this event's delta included, so it cannot leak
      // into the next one.
      scrollAccumY_ = 0;
      return;
    }
    double whole = std::trunc(scrollAccumY_);
    if (whole == 0)
      return;
    scrollAccumY_ -= whole;
    v = ClampI16(whole);
  } else {
    // One line makes 120 units. Line deltas are not accumulated, so one below 1/120 of a line
    // sends nothing.
    v = ClampI16(std::trunc(d * 120));
    if (v == 0)
      return;
  }
  // The cast keeps the signed value's bit pattern: -120 travels as 65416.
  AppendEvent({InputRecordType::scroll, 0, lastMouseX_, lastMouseY_, static_cast<uint16_t>(v)});
}

void InputHandler::Pen(const PointerEvent& e) {
  if (e.kind == PointerKind::tabletProximity || e.subtype == TabletSubtype::proximity) {
    // Both values outlast this event: the eraser state is added to later contact records, which do
    // not read it from their own event.
    penInRange_ = e.enteringProximity;
    penIsEraser_ = e.eraser;
    uint8_t flags = static_cast<uint8_t>((penInRange_ ? PenFlags::inRange : 0) |
                                         (penIsEraser_ ? PenFlags::eraser : 0));
    AppendEvent({InputRecordType::pen, flags, lastMouseX_, lastMouseY_, 0});
  } else {
    bool leftContact =
        (e.kind == PointerKind::press || e.kind == PointerKind::drag) && e.button == 0;
    // Press and drag of button 0 count as contact whatever the pressure; a bare tablet point needs
    // pressure above the threshold.
    bool touching = leftContact || (e.kind == PointerKind::tabletPoint && e.pressure > 0.001);
    uint8_t flags = static_cast<uint8_t>(PenFlags::inRange | (touching ? PenFlags::touching : 0) |
                                         ((e.buttonMask & 0x6) ? PenFlags::barrel : 0) |
                                         (penIsEraser_ ? PenFlags::eraser : 0));
    double p = std::clamp(e.pressure, 0.0, 1.0);
    // clamp lets NaN through because its comparisons are all false, and casting NaN to an integer
    // is undefined.
    if (p != p)
      p = 0;
    auto pressure = static_cast<uint16_t>(p * 65535);
    std::pair<int16_t, int16_t> tilt{ClampI16(std::trunc(e.tiltX * 90)),
                                     ClampI16(std::trunc(e.tiltY * 90))};
    // Tilt is sent only when its whole-degree value changes, and ahead of the pen record it
    // belongs to. A tilt of 0.5 becomes 45.
    if (!lastPenTilt_ || *lastPenTilt_ != tilt) {
      AppendEvent({InputRecordType::penTilt, 0, static_cast<uint16_t>(tilt.first),
                   static_cast<uint16_t>(tilt.second), 0});
      lastPenTilt_ = tilt;
    }
    AppendEvent({InputRecordType::pen, flags, lastMouseX_, lastMouseY_, pressure});
  }
  FlushEvents();
}

void InputHandler::ReleaseHeldButtons() {
  if (forwardedButtons_.empty())
    return;
  Log("[InputHandler] releasing " + std::to_string(forwardedButtons_.size()) +
      " held mouse button(s) on focus loss");
  // Neither QueueButton nor a flush changes forwardedButtons_, so the loop may queue records while
  // walking it. Once the set is cleared, the user's real release finds no entry and is not sent a
  // second time.
  for (int b : forwardedButtons_) { // ascending
    if (penContacts_.contains(b)) {
      // The machine saw pen contact, not a button: lift the pen where it is.
      uint8_t flags =
          static_cast<uint8_t>(PenFlags::inRange | (penIsEraser_ ? PenFlags::eraser : 0));
      AppendEvent({InputRecordType::pen, flags, lastMouseX_, lastMouseY_, 0});
    } else {
      QueueButton(b, false);
    }
  }
  forwardedButtons_.clear();
  penContacts_.clear();
  FlushEvents();
}

} // namespace Quorvane::Channels
